/*
 * Turns a finished run into cut lists for other editors and records the outcome in the response.
 * attach_cut_lists first looks whether the payload asks for a format, and only then has
 * build_cut_list turn the kept ranges into clips and the retake, filler and censor ranges into
 * markers. The list goes to outputs::write_cut_lists, which gets the same request table. Ranges
 * count from the start of the analysed part, so each time shown to a reader has analysis_start
 * added, while clip sources and marker positions do not.
 */
#include "analysis/cut_list_export.hpp"

#include <algorithm>
#include <filesystem>

#include "analysis/ranges.hpp"
#include "analysis/response_builder.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "outputs/outputs.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;

const std::vector<outputs::CutListRequest> kRequests = {{"otioPath", outputs::CutListFormat::otio},
                                                        {"fcpxmlPath", outputs::CutListFormat::fcpxml},
                                                        {"edlPath", outputs::CutListFormat::edl}};

// Borrows its ranges from the run, so it must not outlive the FinishedRun it was built from.
struct KindRanges {
  const char* kind;
  const char* color;
  const Ranges* ranges;
};

bool overlaps(const Range& a, const Range& b) {
  // Both comparisons are strict, so ranges that only touch do not overlap: {1, 2} and {2, 3} give
  // false.
  return a.start < b.end && b.start < a.end;
}

std::string seconds_text(double seconds) {
  return common::format_fixed(seconds, 2) + " s";
}

// The words of the censor transcript inside a range (host seconds), joined by blanks.
std::string censored_words(const Json& transcript, const Range& host_range) {
  std::string words;
  if (!transcript.is_array()) return words;
  for (const Json& w : transcript) {
    const auto start = common::read_number(common::member(w, "start"));
    const auto end = common::read_number(common::member(w, "end"));
    // A word partly inside counts. For a bleep from 10.0 to 10.5, a word from 10.4 to 10.8 is
    // taken and one from 10.5 to 10.9 is not. Words lacking a readable start or end are skipped.
    if (!start || !end || !overlaps({*start, *end}, host_range)) continue;
    if (!words.empty()) words += ' ';
    words += common::plain_text(common::member(w, "word"));
  }
  return words;
}

outputs::CutList build_cut_list(const FinishedRun& run, const Ranges& kept) {
  const double offset = run.settings.analysis_start;
  outputs::CutList list;
  list.media = common::absolute_path(run.settings.input_file);
  list.name = list.media.stem().string();
  list.media_duration = run.silence.total_duration;
  list.timing = outputs::read_cut_list_timing(run.settings.payload, run.settings.options);

  const KindRanges kinds[] = {{"silence", "BLUE", &run.silence.silences},
                              {"retake", "ORANGE", &run.retakes.ranges},
                              {"filler", "PURPLE", &run.features.filler_ranges}};
  // End of the previous kept range. With kept ranges 2 to 5 and 7 to 9, the first clip follows a
  // removal of 0 to 2 and the second one of 5 to 7.
  double cursor = 0.0;
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    // What was removed between the previous kept range and this one, and why.
    const Range removed{cursor, i < kept.size() ? kept[i].start : cursor};
    Json reasons = Json::array();
    for (const KindRanges& k : kinds) {
      for (const Range& r : *k.ranges) {
        if (overlaps(r, removed)) {
          reasons.push_back(k.kind);
          // One overlap is enough, so a kind appears at most once in the reasons however many of
          // its ranges fall into the gap.
          break;
        }
      }
    }
    if (i == kept.size()) break;
    outputs::CutListClip clip;
    clip.source = kept[i];
    clip.name = list.name + " " + std::to_string(i + 1);
    // Metadata carries host times: with an analysis_start of 10, a kept range of 7 to 9 reads 17
    // to 19. cutBefore is null when nothing was removed before the clip.
    clip.metadata = Json{
        {"keptStartSeconds", common::round_to(kept[i].start + offset, 6)},
        {"keptEndSeconds", common::round_to(kept[i].end + offset, 6)},
        {"cutBefore", removed.valid() ? Json{{"startSeconds", common::round_to(removed.start + offset, 6)},
                                             {"endSeconds", common::round_to(removed.end + offset, 6)},
                                             {"reasons", reasons}}
                                      : Json()}};
    list.clips.push_back(std::move(clip));
    cursor = kept[i].end;
  }

  // Markers where retakes and fillers were cut (the cuts an editor reviews) and over bleeps.
  for (const KindRanges& k : kinds) {
    // kind is a C string, so it is wrapped to compare the text and not the pointers.
    if (std::string(k.kind) == "silence") continue;
    for (const Range& r : *k.ranges) {
      outputs::CutListMarker m;
      m.start = outputs::program_time_of(list, r.start);
      m.name = std::string(k.kind) + " cut";
      m.color = k.color;
      m.comment = "removed " + seconds_text(r.start + offset) + " to " + seconds_text(r.end + offset);
      m.metadata = Json{{"kind", k.kind},
                        {"startSeconds", common::round_to(r.start + offset, 6)},
                        {"endSeconds", common::round_to(r.end + offset, 6)}};
      list.markers.push_back(std::move(m));
    }
  }
  for (const Range& r : run.features.censor_ranges) {
    outputs::CutListMarker m;
    m.start = outputs::program_time_of(list, r.start);
    // The length is taken between the two mapped ends, not from the range itself, and is never
    // negative.
    m.duration = std::max(0.0, outputs::program_time_of(list, r.end) - m.start);
    m.name = "bleep";
    m.color = "RED";
    // The transcript is in host seconds, so the range is shifted before its words are looked up.
    m.comment = censored_words(run.features.censor_transcript, {r.start + offset, r.end + offset});
    m.metadata = Json{{"kind", "censor"},
                      {"startSeconds", common::round_to(r.start + offset, 6)},
                      {"endSeconds", common::round_to(r.end + offset, 6)}};
    list.markers.push_back(std::move(m));
  }
  // Markers were added kind by kind. The stable sort puts them in program order and leaves those
  // with equal starts as retake, filler, bleep.
  std::stable_sort(
      list.markers.begin(), list.markers.end(),
      [](const outputs::CutListMarker& a, const outputs::CutListMarker& b) { return a.start < b.start; });
  return list;
}

}  // namespace

void attach_cut_lists(const FinishedRun& run, Json& response) {
  if (!response.is_object()) return;
  bool asked = false;
  for (const auto& request : kRequests)
    asked = asked || !common::is_unset(common::member(run.settings.payload, request.key));
  if (!asked) return;
  // Indexing adds a null member when there are no warnings yet, which is why the handler below
  // checks for an array before it appends.
  Json& warnings = response["warnings"];
  Json written;
  // A failure while collecting the kept ranges, building the list or writing it becomes a warning,
  // so the rest of the response still reaches the caller.
  try {
    written = outputs::write_cut_lists(build_cut_list(run, kept_ranges(run)), run.settings.payload, kRequests,
                                       warnings);
  } catch (const std::exception& error) {
    if (!warnings.is_array()) warnings = Json::array();
    warnings.push_back(std::string("cut_lists_failed: ") + error.what());
    return;
  }
  if (!written.empty()) response["cutListFiles"] = written;
}

}  // namespace sonotrim::analysis
