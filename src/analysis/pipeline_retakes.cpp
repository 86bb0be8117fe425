/*
 * Turns the pass-1 segments into the final retake cuts of a run, along with a JSON summary
 * explaining them. The cleaner proposes cuts and phrase decisions. One cut list then goes by
 * reference through shaping, coverage of removed phrases, word snapping, the invariants and edge
 * placement, so each step sees the edges left by the one before. Most later steps catch their own
 * exceptions and record them in a shared diagnostics object instead of ending the run. Only an
 * unavailable semantic backend with fail-fast on produces a failure response; other cleaner errors
 * become warnings with no cuts.
 */
#include "analysis/pipeline_retakes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/edge_placement.hpp"
#include "analysis/options.hpp"
#include "analysis/retake_invariants.hpp"
#include "analysis/snapping.hpp"
#include "analysis/timebase_mapping.hpp"
#include "analysis/transcript.hpp"
#include "cleaner/cleaner.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// Written under "pipeline" both in error summaries and in the summary of a normal run.
constexpr const char* kPipeline = "semantic_cleaner";
// Stands in when neither the diagnostics nor the cleaner's summary gives an error text.
constexpr const char* kUnknownBackendError = "semantic backend initialization failed";
// A removed phrase counts as covered by a cut that reaches it within this margin.
constexpr double kCoverMargin = 0.001;

// Rounds to milliseconds for reports only; the cuts themselves keep their full precision. Gives at
// most `limit` pairs, taken from the front of the list, and an empty array for a limit of 0.
Json rounded_ranges(const Ranges& ranges, std::size_t limit) {
  Json out = Json::array();
  for (std::size_t i = 0; i < ranges.size() && i < limit; ++i) {
    out.push_back(Json::array({common::round_to(ranges[i].start, 3), common::round_to(ranges[i].end, 3)}));
  }
  return out;
}

// Looks for the markers as plain substrings of the lowered text, so "CUDA Out Of Memory" matches
// the first one.
bool contains_oom_marker(const std::string& text) {
  const std::string lowered = common::lower(text);
  for (const char* marker : {"out of memory", "oom", "cublas", "mkl_malloc"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The distinct backends tried by the last load, else what the diagnostics name, else "auto".
std::string attempted_backends(const Json& diagnostics) {
  // Keeps the order of first appearance: attempts on cuda, cpu and cuda again give "cuda,cpu". The
  // list is short, so a linear search is enough to find duplicates.
  std::vector<std::string> names;
  const Json& attempts = common::member(diagnostics, "attempts");
  if (attempts.is_array()) {
    for (const Json& attempt : attempts) {
      const Json& backend = common::member(attempt, "backend");
      if (common::is_unset(backend)) continue;
      std::string name = common::text_or_empty(backend);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  if (!names.empty()) return common::join(names, ",");
  // Reached only when no attempt named a backend. The selected backend takes precedence over the
  // requested one.
  for (const char* key : {"selectedBackend", "requestedBackend"}) {
    const Json& value = common::member(diagnostics, key);
    if (!common::is_unset(value)) return common::text_or_empty(value);
  }
  return "auto";
}

std::string text_or(const Json& value, const std::string& fallback) {
  return common::is_unset(value) ? fallback : common::text_or_empty(value);
}

// The pass-1 words with a token and a positive length, sorted by start.
Json snap_words(const Segments& segments) {
  // Holds the start beside the JSON word so that sorting compares plain doubles and needs no
  // member lookup.
  struct Timed {
    double start;
    Json word;
  };
  std::vector<Timed> timed;
  for (const retakes::Segment& segment : segments) {
    for (const retakes::Word& word : segment.words) {
      const std::string token = common::trim(word.word);
      // The negated comparison also rejects a word whose start or end is NaN, which `end <= start`
      // would let through and which would then upset the sort.
      if (token.empty() || !(word.end > word.start)) continue;
      timed.push_back({word.start, Json{{"word", token}, {"start", word.start}, {"end", word.end}}});
    }
  }
  // A stable sort, so words with the same start stay in transcript order.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.start < b.start; });
  Json out = Json::array();
  for (Timed& t : timed) out.push_back(std::move(t.word));
  return out;
}

// Reads `timebase.fps` from the options. A missing or non-finite rate counts as unknown, but zero
// or a negative value passes, so code that divides by the rate has to check its sign first.
std::optional<double> frame_rate(const Json& options) {
  const auto fps = common::read_fraction(common::member(common::member(options, "timebase"), "fps"));
  if (fps && std::isfinite(*fps)) return fps;
  return std::nullopt;
}

// The response that ends the run. The summary goes with it so that the backend diagnostics
// gathered so far are not lost.
Json failure_response(const std::string& message, const Json& summary) {
  return Json{{"ok", false},
              {"code", "retake_backend_unavailable"},
              {"message", message},
              {"retakeSummary", summary}};
}

}  // namespace

// Used by both the preflight and the cleaner's own report, so the two read alike: attempted
// "cuda,cpu", error "no device" and hint "check driver" give "Retakes semantic backend unavailable
// (cuda,cpu): no device | hint: check driver". An unset hint drops the last part.
std::string backend_unavailable_message(const std::string& attempted, const std::string& error,
                                        const Json& hint) {
  std::string message = "Retakes semantic backend unavailable (" + attempted + "): " + error;
  if (!common::is_unset(hint)) message += " | hint: " + common::text_or_empty(hint);
  return message;
}

// Works on a copy of the cuts, widening the cut that overlaps an uncovered phrase most or adding a
// new cut when none overlaps. With a cut 1.0-2.0, a removed phrase 1.5-2.5 widens it to 1.0-2.5,
// while a phrase 5.0-6.0 becomes a cut of its own. Each change leaves a record in `expanded` or
// `appended`.
CoverResult cover_removed_phrases(const Ranges& cuts, const Json& phrase_decisions) {
  CoverResult result;
  result.cuts = cuts;
  if (!phrase_decisions.is_array()) return result;
  for (const Json& decision : phrase_decisions) {
    if (!decision.is_object() || !common::truthy(common::member(decision, "removed"))) continue;
    const auto start = common::read_fraction(common::member(decision, "start"));
    const auto end = common::read_fraction(common::member(decision, "end"));
    // A phrase with an unreadable bound or no positive length cannot be covered, so it is passed
    // over without a record.
    if (!start || !end || !(*end > *start)) continue;
    // Searches the cuts as changed so far, so a phrase already taken in by an earlier widening is
    // not handled twice. The whole phrase must lie in one cut: two cuts that cover half each do
    // not count. With the margin, a cut from 1.0005 still covers a phrase that starts at 1.0.
    const bool covered = std::any_of(result.cuts.begin(), result.cuts.end(), [&](const Range& c) {
      return c.start <= *start + kCoverMargin && c.end >= *end - kCoverMargin;
    });
    if (covered) continue;
    std::optional<std::size_t> best;
    double best_overlap = 0.0;
    for (std::size_t i = 0; i < result.cuts.size(); ++i) {
      const double overlap = std::min(*end, result.cuts[i].end) - std::max(*start, result.cuts[i].start);
      // A cut that merely touches the phrase has an overlap of 0 and does not qualify. At equal
      // overlap the earlier cut in the list wins.
      if (overlap > 0.0 && (!best || overlap > best_overlap)) {
        best = i;
        best_overlap = overlap;
      }
    }
    Json record = {{"index", common::member(decision, "index")},
                   {"start", *start},
                   {"end", *end},
                   {"text", common::text_or_empty(common::member(decision, "text"))}};
    if (best) {
      Range& cut = result.cuts[*best];
      // The union of cut and phrase, so a cut can only grow here. Neighbours are not merged, so a
      // widened cut may overlap the next one.
      const Range widened{std::min(cut.start, *start), std::max(cut.end, *end)};
      record["action"] = "expanded";
      // Must be recorded before `cut` is assigned, because `cut` refers to the list element and
      // would already hold the new bounds.
      record["from"] = Json::array({cut.start, cut.end});
      record["to"] = Json::array({widened.start, widened.end});
      cut = widened;
      result.expanded.push_back(std::move(record));
    } else {
      record["action"] = "appended";
      result.cuts.push_back({*start, *end});
      result.appended.push_back(std::move(record));
    }
  }
  // Appended cuts sit at the end and widened ones may start earlier, so the order by start has to
  // be restored. An unchanged list keeps the order it came in.
  if (!result.expanded.empty() || !result.appended.empty()) {
    std::stable_sort(result.cuts.begin(), result.cuts.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
  }
  return result;
}

namespace {

// The smallest summary of a failed cleaner or backend; callers add their own details to it.
Json error_summary(const std::string& error, std::size_t segment_count) {
  return Json{{"error", error}, {"pipeline", kPipeline}, {"pass1Segments", segment_count}};
}

// What the cleaner made of the pass-1 segments: its cuts and summary, or the error that stopped
// it with a summary of the error; `stop` when the run fails on that error.
struct CleanerOutcome {
  Ranges cuts;
  Json summary;
  std::optional<std::string> error;
  bool stop = false;
};

// Backend preflight: the cleaner loads the backend again and is served from the backend cache.
// Gives false, with the error in `out`, when the backend does not load.
bool backend_loads(const Json& options, const RetakeComponents& components, std::size_t segment_count,
                   std::vector<std::string>& warnings, CleanerOutcome& out) {
  const semantic_embed::BackendPtr backend = components.load_backend(options);
  if (backend) return true;
  // Read straight after the failed load, since these diagnostics describe the most recent load and
  // not a particular one.
  const Json diagnostics = components.backend_diagnostics();
  const std::string attempted = attempted_backends(diagnostics);
  const std::string error = text_or(common::member(diagnostics, "error"), kUnknownBackendError);
  const Json hint = common::member(diagnostics, "traceHint");
  out.error = backend_unavailable_message(attempted, error, hint);
  warnings.push_back(*out.error);
  out.cuts.clear();
  out.summary = error_summary(*out.error, segment_count);
  out.summary["backendAvailable"] = false;
  out.summary["backendTypeAttempted"] = attempted;
  out.summary["backendError"] = error;
  out.summary["backendTraceHint"] = hint;
  // Besides informing the reader, this key tells `reported_backend_error` that the failure is
  // already known. Without it, a run that continues with fail-fast off would warn about the same
  // backend twice, as `backendAvailable` is false here too.
  out.summary["backendPreflightFailed"] = true;
  out.summary["diagnostics"] = {{"preflight", diagnostics}};
  return false;
}

// Runs the cleaner; its failure becomes the outcome's error, with an out-of-memory mark.
void call_cleaner(const Segments& segments, const Json& options, const RetakeComponents& components,
                  std::vector<std::string>& warnings, CleanerOutcome& out) {
  try {
    Json result = components.cleaner(segments, options);
    // A result that is not an object leaves the cuts empty and the summary null; the stage later
    // replaces that null with an empty object.
    if (result.is_object()) {
      out.cuts = ranges_from_json(common::member(result, "ranges"));
      out.summary = common::member(result, "summary");
    }
  } catch (const std::exception& failure) {
    const std::string text = failure.what();
    out.error = "Retakes semantic failed: " + text;
    warnings.push_back(*out.error);
    // The ranges may already have been stored when the exception came, so they are dropped: an
    // outcome with an error from here carries no cuts.
    out.cuts.clear();
    out.summary = error_summary(*out.error, segments.size());
    Json diagnostics = {{"oomDetected", contains_oom_marker(text)}};
    if (contains_oom_marker(text)) diagnostics["oomMessage"] = text;
    out.summary["diagnostics"] = std::move(diagnostics);
  }
}

CleanerOutcome run_cleaner(const Segments& segments, const Json& options, const RetakeComponents& components,
                           std::vector<std::string>& warnings) {
  CleanerOutcome out;
  // A missing cleaner does not return at once. The preflight below still runs when semantic mode
  // is on, and a backend failure then replaces this error and can stop the run.
  if (!components.cleaner) {
    out.error = "Retakes semantic failed: " + components.cleaner_error;
    warnings.push_back(*out.error);
    out.summary = error_summary(*out.error, segments.size());
  }
  const bool semantic_requested = common::to_bool(option(options, "retakeSemanticEnabled"), false);
  // Both backend functions must be set before the preflight is tried, because it calls the second
  // one to explain a failure of the first. Without them the cleaner runs unchecked.
  if (semantic_requested && components.load_backend && components.backend_diagnostics &&
      !backend_loads(options, components, segments.size(), warnings, out)) {
    // Stops by default. With the option off, the stage continues without cuts and reports the
    // error in its result.
    out.stop = common::to_bool(option(options, "retakeFailFastOnBackendUnavailable"), true);
    return out;
  }
  if (components.cleaner) call_cleaner(segments, options, components, warnings, out);
  return out;
}

// The cleaner itself may report that it ran without its backend (unless the preflight found it).
std::optional<std::string> reported_backend_error(const Json& summary, const Json& options) {
  const bool semantic_requested = common::to_bool(option(options, "retakeSemanticEnabled"), false);
  // Only an explicit boolean false counts as a report; a summary without the flag, or with another
  // type there, is taken as no complaint.
  const Json& backend_available = common::member(summary, "backendAvailable");
  if (!semantic_requested || !backend_available.is_boolean() || backend_available.get<bool>() ||
      summary.contains("backendPreflightFailed"))
    return std::nullopt;
  return backend_unavailable_message(text_or(common::member(summary, "backendTypeAttempted"), "auto"),
                                     text_or(common::member(summary, "backendError"), kUnknownBackendError),
                                     common::member(summary, "backendTraceHint"));
}

// The cuts after each step of the post-processing chain, and the steps' records. Each snapshot
// keeps the raw cuts until its step runs.
struct CutChain {
  Ranges raw, after_max_cut, after_pad, after_min_keep, after_dense, after_clamp;
  Json max_cut_stats = nullptr;
  Json max_cut_samples = Json::array();
  Json pad_stats;
  double edge_shrink = 0.0;
  Json min_keep_stats;
  std::size_t before_min_keep = 0;
  std::size_t after_min_keep_count = 0;
  Json dense_stats = nullptr;
};

// The longest cuts first, as {start, end, len} records.
Json longest_cut_samples(const Ranges& cuts, std::size_t sample_limit) {
  Json samples = Json::array();
  // Sorted as a copy, because the caller's cuts must stay in their own order for the following
  // steps.
  Ranges longest = cuts;
  std::stable_sort(longest.begin(), longest.end(),
                   [](const Range& a, const Range& b) { return a.end - a.start > b.end - b.start; });
  for (std::size_t i = 0; i < longest.size() && i < sample_limit; ++i) {
    samples.push_back({{"start", common::round_to(longest[i].start, 3)},
                       {"end", common::round_to(longest[i].end, 3)},
                       {"len", common::round_to(longest[i].end - longest[i].start, 3)}});
  }
  return samples;
}

// Splits cuts longer than the maximum at silences, pads the keeps, and holds the minimum keep.
CutChain shape_cuts(Ranges& cuts, const AnalysisSettings& settings, const SilenceResult& silence, bool heavy,
                    std::size_t sample_limit) {
  const std::optional<double> total = silence.total_duration;
  const Ranges& silences = silence.silences;
  CutChain chain;
  // Seeds the snapshots, so a step that is skipped shows the raw cuts in the diagnostics and not
  // an empty list.
  chain.raw = cuts;
  chain.after_max_cut = chain.after_pad = chain.after_min_keep = chain.raw;

  const double max_cut_len = settings.retake_max_cut_len_sec;
  // A maximum of zero or less switches splitting off, and the split statistics then stay null.
  if (!cuts.empty() && max_cut_len > 0.0) {
    RangesWithStats split = split_ranges_by_silence(cuts, silences, max_cut_len, total);
    cuts = std::move(split.ranges);
    chain.max_cut_stats = std::move(split.stats);
    chain.after_max_cut = cuts;
    if (heavy) chain.max_cut_samples = longest_cut_samples(cuts, sample_limit);
  }

  // A negative edge pad widens both keep pads by its size.
  chain.edge_shrink = std::max(0.0, -settings.retake_edge_pad);
  // With an edge pad of -0.05 and a left keep pad of 0.10, the left pad becomes 0.15. A positive
  // edge pad gives a shrink of 0 and has no effect here.
  const double left_pad = settings.retake_keep_left_pad + chain.edge_shrink;
  const double right_pad = settings.retake_keep_right_pad + chain.edge_shrink;
  RangesWithStats padded = shrink_ranges_by_padding(cuts, left_pad, right_pad, total);
  cuts = std::move(padded.ranges);
  chain.pad_stats = std::move(padded.stats);
  chain.after_pad = cuts;

  chain.before_min_keep = cuts.size();
  // Called even without cuts or a known duration, so that its statistics are always there for the
  // record. Its ranges are adopted only when both are present.
  RangesWithStats min_kept = apply_min_keep_to_cut_ranges(cuts, settings.retake_keep_min_sec,
                                                          settings.retake_keep_hard_min_sec, total);
  if (!cuts.empty() && total) {
    cuts = std::move(min_kept.ranges);
    chain.after_min_keep = cuts;
  }
  chain.min_keep_stats = std::move(min_kept.stats);
  chain.after_min_keep_count = cuts.size();
  // No dense or clamp step changes the cuts here. These snapshots only fill their places in the
  // report, the dense one showing the raw cuts when there are no silences.
  chain.after_dense = silences.empty() ? chain.raw : chain.after_min_keep;
  chain.after_clamp = chain.after_min_keep;
  if (!cuts.empty() && !silences.empty()) {
    chain.dense_stats = {{"enabled", false}, {"skipped", cuts.size()}, {"reason", "disabled"}};
  }
  return chain;
}

// Every phrase the cleaner removed must end up inside a cut.
void cover_removed(Ranges& cuts, const Json& summary, Json& diagnostics, bool heavy,
                   std::size_t sample_limit) {
  // The helper works on a copy, so an exception inside it leaves the cuts as they were and only
  // adds an error entry.
  try {
    CoverResult covered = cover_removed_phrases(cuts, common::member(summary, "phraseDecisions"));
    cuts = std::move(covered.cuts);
    diagnostics["missingRemovedRangesAddedCount"] = covered.appended.size();
    diagnostics["missingRemovedRangesExpandedCount"] = covered.expanded.size();
    // The counts above are always written, but the records themselves are included only in debug
    // mode and up to the sample limit; otherwise the arrays are empty.
    auto capped = [&](const Json& records) {
      Json out = Json::array();
      for (std::size_t i = 0; heavy && i < records.size() && i < sample_limit; ++i) out.push_back(records[i]);
      return out;
    };
    diagnostics["missingRemovedRangesAddedSamples"] = capped(covered.appended);
    diagnostics["missingRemovedRangesExpandedSamples"] = capped(covered.expanded);
  } catch (const std::exception& failure) {
    diagnostics["missingRemovedRangesAddedError"] = failure.what();
  }
}

// Moves the cut edges so that the keeps between them start and end at word boundaries.
void snap_cuts_to_keeps(Ranges& cuts, const Json& options, const Segments& segments,
                        std::optional<double> total, std::optional<double> fps, Json& diagnostics) {
  const bool snap_enabled = common::to_bool(option(options, "retakeKeepSnapEnabled"), true);
  // Snapping works through the keeps between the cuts, so it needs the total duration to know
  // where the last keep ends.
  if (!snap_enabled || cuts.empty() || segments.empty() || !total) return;
  try {
    const Json words = snap_words(segments);
    if (words.empty()) return;
    // An unknown frame rate is passed as null. Unless the options say otherwise, the window is 0.2
    // s, the pad 60 ms and the smallest keep one frame.
    auto [snapped, report] = snap_retake_ranges_via_keep(
        ranges_to_json(cuts), words, *total, fps ? Json(*fps) : Json(),
        common::to_float(option(options, "retakeKeepSnapWindowSec"), 0.2),
        common::to_float(option(options, "retakeKeepSnapPadMs"), 60.0),
        static_cast<double>(common::to_int(option(options, "retakeKeepSnapMinKeepFrames"), 1)));
    cuts = ranges_from_json(snapped);
    diagnostics["keepSnap"] = std::move(report);
  } catch (const std::exception& failure) {
    diagnostics["keepSnapError"] = failure.what();
  }
}

// Enforces the retake invariants on the cuts; gives the validation counts (null when the
// invariants could not be checked) and the keeps they protect.
Json enforce_invariants(Ranges& cuts, const Json& summary, const Json& options, std::optional<double> fps,
                        std::optional<double> total, const Segments& segments, Json& diagnostics,
                        Ranges& protected_keep) {
  // Starts as nulls so that a failed check reads as "unknown" and cannot be mistaken for a count
  // of zero.
  Json validation = {{"keptOverlapCount", nullptr},
                     {"droppedLowEvidenceCount", nullptr},
                     {"postInvariantRangesCount", nullptr}};
  try {
    RetakeInvariants invariants = enforce_retake_invariants(cuts, summary, options, fps, total, segments);
    cuts = std::move(invariants.cuts);
    protected_keep = std::move(invariants.protected_keep_ranges);
    // The counts have to be copied out before the report is moved into the diagnostics below.
    for (const char* key : {"keptOverlapCount", "droppedLowEvidenceCount", "postInvariantRangesCount"}) {
      validation[key] = invariants.report[key];
    }
    diagnostics["strictInvariants"] = std::move(invariants.report);
    for (const auto& [key, value] : validation.items()) diagnostics[key] = value;
  } catch (const std::exception& failure) {
    diagnostics["strictInvariantsError"] = failure.what();
  }
  return validation;
}

// Cut edges move into the pauses around what they remove, clear of every kept phrase's guard.
void place_edges_in_pauses(Ranges& cuts, const AnalysisSettings& settings, const SilenceResult& silence,
                           const Segments& segments, const Json& summary, std::optional<double> fps,
                           Json& diagnostics) {
  // With nothing to place, the audio file need not be opened.
  if (cuts.empty()) return;
  try {
    std::optional<common::PcmWavReader> audio = open_edge_audio(silence.ffmpeg_path, settings.input_file);
    EdgePlacementInputs edges;
    // Points into the local `audio`, which must therefore outlive the placement call. A null
    // pointer means that placement works without samples.
    edges.audio = audio ? &*audio : nullptr;
    edges.silences = silence.silences;
    edges.words = word_spans(snap_words(segments));
    // One frame on either side of a kept phrase: at 25 fps the guard is 0.04 s, so a phrase
    // 2.00-3.00 blocks 1.96-3.04. An unknown or non-positive rate falls back to a frame of 1/30 s,
    // which also avoids dividing by zero.
    const double guard = fps && *fps > 0.0 ? 1.0 / *fps : 1.0 / 30.0;
    for (const Range& kept : extract_phrase_ranges(common::member(summary, "phraseDecisions"), false))
      edges.keep_blocks.push_back({kept.start - guard, kept.end + guard});
    edges.fps = fps;
    edges.total = silence.total_duration;
    EdgePlacement placed = place_cut_edges_in_pauses(cuts, edges);
    cuts = std::move(placed.cuts);
    diagnostics["edgePlacement"] = std::move(placed.report);
  } catch (const std::exception& failure) {
    diagnostics["edgePlacementError"] = failure.what();
  }
}

void add_chain_samples(Json& diagnostics, const CutChain& chain, const Ranges& cuts,
                       std::size_t sample_limit) {
  // These samples are capped at five per snapshot, even when the diagnostics budget allows more.
  const std::size_t limit = std::min<std::size_t>(5, sample_limit);
  diagnostics["rangesRawSample"] = rounded_ranges(chain.raw, limit);
  diagnostics["rangesMaxCutSample"] = rounded_ranges(chain.after_max_cut, limit);
  diagnostics["rangesPadSample"] = rounded_ranges(chain.after_pad, limit);
  diagnostics["rangesMinKeepSample"] = rounded_ranges(chain.after_min_keep, limit);
  diagnostics["rangesDenseSample"] = rounded_ranges(chain.after_dense, limit);
  diagnostics["rangesClampSample"] = rounded_ranges(chain.after_clamp, limit);
  diagnostics["rangesPostSample"] = rounded_ranges(cuts, limit);
  diagnostics["rangesCounts"] = {{"raw", chain.raw.size()},
                                 {"afterMaxCut", chain.after_max_cut.size()},
                                 {"afterPad", chain.after_pad.size()},
                                 {"afterMinKeep", chain.after_min_keep.size()},
                                 {"afterDense", chain.after_dense.size()},
                                 {"afterClamp", chain.after_clamp.size()},
                                 {"final", cuts.size()}};
}

// Moves the statistics out of the chain, so it can be used only once per chain. The range
// snapshots and counts stay intact.
Json post_process_record(CutChain& chain) {
  return {{"maxCutLenStats", std::move(chain.max_cut_stats)},
          {"maxCutLenSamples", std::move(chain.max_cut_samples)},
          {"padStats", std::move(chain.pad_stats)},
          {"edgePadShrinkSec", common::round_to(chain.edge_shrink, 3)},
          {"minKeepStats", std::move(chain.min_keep_stats)},
          {"rangesBeforeMinKeep", chain.before_min_keep},
          {"rangesAfterMinKeep", chain.after_min_keep_count},
          {"denseStats", std::move(chain.dense_stats)},
          {"overcutGuard", {{"enabled", false}, {"reason", "disabled"}}}};
}

// Which removed phrases the final cuts miss; unknown counts when the check fails.
Json removed_ranges_check(const Json& summary, const Ranges& cuts, const Ranges& silences) {
  try {
    // "pre" matches the timebase the stage reports for its ranges; the last argument is a fixed
    // sample limit, independent of the diagnostics budget.
    return validate_removed_ranges_post(summary, cuts, "pre", silences, 5);
  } catch (const std::exception&) {
    return {{"removedNoRangeAfterPostCount", nullptr},
            {"removedNoRangeAfterPostSamples", Json::array()},
            {"removedNoPostOverlapCount", nullptr},
            {"removedNoPostOverlapSamples", Json::array()}};
  }
}

}  // namespace

// The stage runs the cleaner on the pass-1 segments, then shapes its cuts (split, pad, minimum
// keep), covers every removed phrase, snaps to words, enforces the invariants and places the cut
// edges in pauses.
StageOutcome<RetakeResult> run_retake_stage_with(const AnalysisSettings& settings,
                                                 const SilenceResult& silence, const Pass1Result& pass1,
                                                 RunState& state, const RetakeComponents& components) {
  StageOutcome<RetakeResult> outcome;
  // With retakes off, the outcome is left at its defaults and neither the backend nor the cleaner
  // is touched.
  if (!state.retake_enabled) return outcome;
  RetakeResult& out = outcome.result;

  // The cleaner gets every default, the run's own values and the speech blocks.
  out.cleaner_options = settings.options.is_object() ? settings.options : Json::object();
  // Refers to the copy kept in the result, so the defaults and speech blocks added below reach the
  // caller without altering `settings`.
  Json& options = out.cleaner_options;
  std::vector<std::string>& warnings = state.warnings;
  // Fills gaps only. A key the user set is kept as it is, even when its value is null.
  for (const auto& [key, value] : default_options().items()) {
    if (!options.contains(key)) options[key] = value;
  }
  if (!silence.speech_segments.empty())
    options["retakeSpeechBlocks"] = ranges_to_json(silence.speech_segments);

  const bool fail_fast = common::to_bool(option(options, "retakeFailFastOnBackendUnavailable"), true);
  const Segments& segments = pass1.segments;
  const std::optional<double> total = silence.total_duration;
  const std::optional<double> fps = frame_rate(options);
  const Json& budget = settings.retake_diag_budget;
  // A missing limit means 10, and a negative one is raised to 0 before the cast, which would
  // otherwise turn it into a huge unsigned number.
  const std::size_t sample_limit =
      static_cast<std::size_t>(std::max(0LL, common::to_int(common::member(budget, "sampleLimit"), 10)));
  // Two separate switches: `heavy` adds sample records inside the individual steps, while
  // `debug_samples` adds the snapshots of the whole chain at the end.
  const bool heavy = common::truthy(common::member(budget, "debugMode"));
  const bool debug_samples = settings.retake_debug || settings.retake_debug_report || settings.max_logging;
  // Returns a copy of the outcome whose result already holds the cleaner options, with the failure
  // set.
  auto fail = [&](const std::string& message, const Json& summary) {
    outcome.failure = failure_response(message, summary);
    return outcome;
  };

  CleanerOutcome cleaned = run_cleaner(segments, options, components, warnings);
  // `stop` is set only after the preflight has stored an error, so the dereference has a value.
  if (cleaned.stop) return fail(*cleaned.error, cleaned.summary);
  Ranges cuts = std::move(cleaned.cuts);
  Json summary = std::move(cleaned.summary);
  std::optional<std::string> error_text = std::move(cleaned.error);

  if (!summary.is_object()) summary = Json::object();
  summary["pipeline"] = kPipeline;
  summary["pass1Segments"] = segments.size();
  const Json& chunk_debug = pass1.chunk_debug;
  summary["chunks"] =
      chunk_debug.is_object() && chunk_debug.contains("chunks") ? chunk_debug["chunks"] : Json(0);
  summary["runtimeProfile"] = settings.runtime_profile;
  summary["diagnosticsBudget"] = budget;
  // Covers a cleaner that returned normally but lost its backend on the way. With fail-fast off,
  // its cuts are still used and only the error and warning are added.
  if (std::optional<std::string> error = reported_backend_error(summary, options)) {
    error_text = std::move(error);
    warnings.push_back(*error_text);
    summary["error"] = *error_text;
    if (fail_fast) return fail(*error_text, summary);
  }

  // Worked on apart from the summary and put back in its place at the end.
  Json diagnostics = std::move(summary["diagnostics"]);
  if (!diagnostics.is_object()) diagnostics = Json::object();

  // The order of these steps matters. Padding can pull a cut back from a phrase it covered, so
  // coverage is restored afterwards; the invariants then check the snapped edges, and the move
  // into pauses comes last.
  CutChain chain = shape_cuts(cuts, settings, silence, heavy, sample_limit);
  cover_removed(cuts, summary, diagnostics, heavy, sample_limit);
  snap_cuts_to_keeps(cuts, options, segments, total, fps, diagnostics);
  // Stays empty when the invariants cannot be checked.
  Ranges protected_keep;
  Json validation =
      enforce_invariants(cuts, summary, options, fps, total, segments, diagnostics, protected_keep);

  place_edges_in_pauses(cuts, settings, silence, segments, summary, fps, diagnostics);

  // Whatever the cleaner stored under this key is replaced by the number of final cuts; the cuts
  // themselves are returned in the result.
  summary.erase("ranges");
  summary["ranges"] = cuts.size();
  summary["rangesTimebase"] = "pre";
  summary["retakeValidation"] = validation;
  if (debug_samples) add_chain_samples(diagnostics, chain, cuts, sample_limit);
  summary["diagnostics"] = std::move(diagnostics);
  summary["postProcess"] = post_process_record(chain);
  // Checks the cuts after the last step that can move them, and must run before they are moved
  // into the result below.
  const Json post_check = removed_ranges_check(summary, cuts, silence.silences);
  for (const auto& [key, value] : post_check.items()) summary[key] = value;

  out.ranges = std::move(cuts);
  out.ranges_timebase = "pre";
  out.summary = std::move(summary);
  // May be set on an outcome without a failure: the run then continues, and the caller finds the
  // reason here.
  out.error = std::move(error_text);
  out.validation = std::move(validation);
  out.protected_keep_ranges = std::move(protected_keep);
  return outcome;
}

// Connects the stage to the real cleaner and embedding backend. The preflight and the cleaner use
// the same backend module, which lets the second load come from its cache.
RetakeComponents retake_components() {
  RetakeComponents components;
  components.cleaner = [](const Segments& segments, const Json& options) {
    return cleaner::clean_segments_semantically(segments, options);
  };
  components.load_backend = [](const Json& options) {
    return semantic_embed::load_semantic_backend(options);
  };
  components.backend_diagnostics = [] { return semantic_embed::get_last_semantic_backend_diagnostics(); };
  return components;
}

// The entry for normal runs; `run_retake_stage_with` takes the same inputs with components chosen
// by the caller.
StageOutcome<RetakeResult> run_retake_stage(const AnalysisSettings& settings, const SilenceResult& silence,
                                            const Pass1Result& pass1, RunState& state) {
  return run_retake_stage_with(settings, silence, pass1, state, retake_components());
}

}  // namespace sonotrim::analysis
