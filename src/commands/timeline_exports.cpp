/*
 * Turns a finished markers or topics answer into timeline and chapter files that the payload asks
 * for. The entry point rereads the payload, locates the mixdown, then builds a cut list for the
 * OTIO file and a chapter list for the WebVTT and FFmpeg metadata files. Two clocks are in play:
 * the answer's times include the mixdown's offset on the host timeline, which cut list markers
 * keep and chapters subtract. Exceptions raised while building or writing end up as warnings in
 * the answer, so its result stands without the files.
 */
#include "commands/timeline_exports.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "commands/mixdown_request.hpp"
#include "common/ffmpeg.hpp"
#include "common/files.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "outputs/outputs.hpp"

namespace sonotrim::timeline_exports {
namespace {

namespace fs = std::filesystem;

// OpenTimelineIO's marker colours, in the order the host's topic palette indexes are mapped to.
constexpr const char* kTopicColors[] = {"RED",  "ORANGE", "YELLOW",  "GREEN", "CYAN",
                                        "BLUE", "PURPLE", "MAGENTA", "PINK"};
constexpr std::size_t kChapterSampleChars = 60;

// A missing or unreadable number counts as 0.0, so an item without times lands at the start
// instead of stopping the export.
double seconds_of(const Json& item, const char* key) {
  return common::read_number(common::member(item, key)).value_or(0.0);
}

// The mixdown's length as FFmpeg reports it; nothing when FFmpeg cannot say.
std::optional<double> probe_duration(const Json& payload, const std::string& path) {
  const Json& named = common::member(payload, "ffmpegPath");
  const auto ffmpeg = common::find_ffmpeg(
      named.is_string() ? std::optional<std::string>(named.get<std::string>()) : std::nullopt);
  if (!ffmpeg) return std::nullopt;
  try {
    // With an input and no output file FFmpeg prints the input's details to stderr and exits with
    // an error, so only the stderr text is parsed and the exit status is not consulted.
    const auto probe = common::run_ffmpeg(*ffmpeg, {"-hide_banner", "-nostdin", "-i", common::file_arg(path)},
                                          common::ffmpeg_whole_input_limits());
    return common::parse_duration_seconds(probe.err);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

outputs::CutListMarker marker_of(const Json& item, TimelineKind kind) {
  outputs::CutListMarker m;
  m.start = seconds_of(item, "startSeconds");
  // An end that is missing or before the start gives a zero-length marker: start 12, end 10 yields
  // 0, not -2.
  m.duration = std::max(0.0, seconds_of(item, "endSeconds") - m.start);
  if (kind == TimelineKind::markers) {
    m.name = common::plain_text(common::member(item, "title"));
    m.comment = common::plain_text(common::member(item, "comment"));
    m.color = "GREEN";
    m.metadata = Json{{"score", common::member(item, "score")}, {"text", common::member(item, "text")}};
  } else {
    m.name = common::plain_text(common::member(item, "markerTitle"));
    m.comment = common::plain_text(common::member(item, "markerComment"));
    const long long index = common::read_int(common::member(item, "colorIndex")).value_or(0);
    // Clamping comes before the cast, since a negative index would become a huge unsigned value.
    // The modulo wraps over the nine colours: -1 gives RED, 8 gives PINK, 10 gives ORANGE.
    m.color = kTopicColors[static_cast<std::size_t>(std::max(0LL, index)) % std::size(kTopicColors)];
    m.metadata = Json{{"topicId", common::member(item, "topicId")},
                      {"confidence", common::member(item, "confidence")},
                      {"colorIndex", common::member(item, "colorIndex")}};
  }
  return m;
}

// The whole mixdown as one clip after a gap as long as its start on the host's timeline, so the
// markers keep the answer's times.
outputs::CutList timeline_of(const Json& payload, const mixdown_request::MixdownSource& source,
                             const Json& items, TimelineKind kind) {
  outputs::CutList list;
  list.media = common::absolute_path(source.audio_path);
  list.name = list.media.stem().string();
  list.timing = outputs::read_cut_list_timing(payload, common::member(payload, "options"));
  list.lead_in = std::max(0.0, source.offset);
  list.media_duration = probe_duration(payload, source.audio_path);
  double last = 0.0;
  for (const Json& item : items) {
    list.markers.push_back(marker_of(item, kind));
    // Latest item end in the media's own time, kept as the clip length for when the probe gives no
    // duration. With offset 30 and a last end of 95, the clip runs 65 seconds.
    last = std::max(last, seconds_of(item, "endSeconds") - source.offset);
  }
  outputs::CutListClip clip;
  clip.source = {0.0, list.media_duration.value_or(last)};
  clip.name = list.name;
  list.clips.push_back(std::move(clip));
  return list;
}

// Chapters in mixdown seconds (the media's own time, as subtitles are), titled by topic and sample.
std::vector<Chapter> chapters_of(const Json& topics, double offset) {
  std::vector<Chapter> chapters;
  for (const Json& topic : topics) {
    Chapter c;
    // A topic that begins before the mixdown is cut at its start, and the end never precedes the
    // start: with offset 30, 25 to 50 becomes 0 to 20, and 10 to 20 becomes 0 to 0.
    c.start = std::max(0.0, seconds_of(topic, "startSeconds") - offset);
    c.end = std::max(c.start, seconds_of(topic, "endSeconds") - offset);
    c.title = common::plain_text(common::member(topic, "markerTitle"));
    std::string sample = common::collapse_ws(common::plain_text(common::member(topic, "sampleText")));
    if (common::char_length(sample) > kChapterSampleChars) {
      // Three characters are reserved for the dots, so a sample of 61 becomes at most 57 plus
      // "..." and stays within 60. Trimming avoids a blank before the dots.
      sample = common::rtrim(common::substr_chars(sample, 0, kChapterSampleChars - 3)) + "...";
    }
    if (!sample.empty()) c.title += ": " + sample;
    chapters.push_back(std::move(c));
  }
  return chapters;
}

std::string format_vtt_chapters(const std::vector<Chapter>& chapters) {
  std::vector<subtitles::Cue> cues;
  for (const Chapter& c : chapters) cues.push_back({c.start, c.end, c.title});
  return subtitles::format_vtt(cues);
}

// FFmpeg metadata escapes '=', ';', '#', '\' and line ends with a backslash.
std::string ffmetadata_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash goes out before the character itself, so a newline stays in the title as an
    // escaped one. Carriage returns are dropped, which turns CR LF into a single escaped newline.
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string format_ffmetadata_chapters(const std::vector<Chapter>& chapters) {
  std::string out = ";FFMETADATA1\n";
  for (const Chapter& c : chapters) {
    out += "\n[CHAPTER]\nTIMEBASE=1/1000\n";
    // Times are whole milliseconds to match the 1/1000 timebase: 12.3456 seconds is written as
    // 12346.
    out += "START=" + std::to_string(std::llround(c.start * 1000.0)) + "\n";
    out += "END=" + std::to_string(std::llround(c.end * 1000.0)) + "\n";
    out += "title=" + ffmetadata_escape(c.title) + "\n";
  }
  return out;
}

void attach_timeline_files(const std::string* payload_text, const std::string& label, TimelineKind kind,
                           Json& answer) {
  // Only a successful answer gets files; any other is left untouched.
  if (!answer.is_object() || answer.value("ok", false) != true) return;
  const mixdown_request::PayloadRead read = mixdown_request::read_payload(payload_text, label);
  if (read.failure) return;
  const Json& payload = read.payload;
  const char* items_key = kind == TimelineKind::markers ? "markers" : "topics";
  // Keys this kind may produce, not those the payload has set. Markers have no chapter files, so
  // chapter paths in a markers payload are ignored.
  std::vector<std::string> keys = {"otioPath"};
  if (kind == TimelineKind::topics) keys.insert(keys.end(), {"chaptersVttPath", "chaptersFfmetadataPath"});
  const bool asked = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
    return !common::is_unset(common::member(payload, key));
  });
  if (!asked) return;

  Json& warnings = answer["warnings"];
  // Indexing creates a null entry when the key is absent, so this also covers an answer that had
  // no warnings yet.
  if (!warnings.is_array()) warnings = Json::array();
  try {
    const mixdown_request::MixdownSource source = mixdown_request::read_mixdown_source(payload, label);
    const Json& items = common::member(answer, items_key);
    const Json listed = items.is_array() ? items : Json::array();
    const outputs::CutList list = timeline_of(payload, source, listed, kind);
    const std::vector<Chapter> chapters = chapters_of(listed, source.offset);
    // The renderers capture the lists by reference and run only when called, so both lists must
    // outlive the write below.
    const std::vector<outputs::RequestedFile> files = {
        {"otioPath", "timeline.otio", [&] { return outputs::render_otio(list); }},
        {"chaptersVttPath", "chapters.vtt", [&] { return format_vtt_chapters(chapters); }},
        {"chaptersFfmetadataPath", "chapters.txt", [&] { return format_ffmetadata_chapters(chapters); }}};
    std::vector<outputs::RequestedFile> wanted;
    for (const auto& file : files) {
      if (std::find(keys.begin(), keys.end(), file.key) != keys.end()) wanted.push_back(file);
    }
    const Json written = outputs::write_requested_files(payload, wanted, "timeline_file", warnings);
    if (!written.empty()) answer["timelineFiles"] = written;
  } catch (const std::exception& error) {
    warnings.push_back(std::string("timeline_file_failed: ") + error.what());
  }
}

}  // namespace sonotrim::timeline_exports
