/*
 * Assembles the JSON object returned for a successful run out of the finished silence, retake and
 * feature results. The stage results hold times relative to the start of the analysed audio, and
 * build_response adds the analysis start as an offset when it writes each list. Members for
 * retakes, censoring, fillers and tuning are added only when their flag or result is present.
 * build_options_echo, build_transcript_object and kept_ranges supply the nested parts, and the run
 * itself is only read.
 */
#include "analysis/response_builder.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/options.hpp"
#include "analysis/ranges.hpp"
#include "analysis/segmentation.hpp"
#include "analysis/transcript.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis {
namespace {

Json shifted(const Ranges& ranges, double offset) {
  return offset_ranges(ranges, offset);
}

// Reads the given options directly, so the echo carries an explicit null for a key the run did not
// set, even where the defaults hold a value.
Json given_or_null(const Json& options, const char* key) {
  return options.is_object() && options.contains(key) ? options.at(key) : Json();
}

}  // namespace

Json build_transcript_object(const Json& words, const Json& language) {
  Json transcript = Json::object();
  // Anything other than an array is replaced by an empty one, so the member can be iterated
  // without a type check.
  transcript["words"] = words.is_array() ? words : Json::array();
  transcript["text"] = build_transcript_text(words, "all");
  transcript["censoredText"] = build_transcript_text(words, "censored");
  transcript["cleanText"] = build_transcript_text(words, "uncensored");
  transcript["language"] = language;
  return transcript;
}

// Three layers are written in order and the later one wins: the defaults, the options of the run,
// then the values the stages worked with. Moving the overlay below the assignments would let a
// requested value hide the one in use.
Json build_options_echo(const FinishedRun& run) {
  const AnalysisSettings& s = run.settings;
  const SilenceResult& silence = run.silence;
  const Json& options = final_options(run);
  Json echo = default_options();
  if (options.is_object()) {
    // Keys that the defaults do not know are copied too, so extra options show up in the echo.
    for (const auto& [key, value] : options.items()) echo[key] = value;
  }
  // These four come from the silence result, not from the settings, so the echo shows what that
  // stage reports having used.
  echo["thresholdDb"] = silence.threshold_db;
  echo["minSilenceMs"] = silence.min_silence_ms;
  echo["inPaddingMs"] = silence.in_padding_ms;
  echo["outPaddingMs"] = silence.out_padding_ms;
  echo["mergeGapMs"] = s.merge_gap_ms;
  echo["minKeepMs"] = s.min_keep_ms;
  echo["detectorMode"] = s.detector_mode;
  echo["maxLogging"] = s.max_logging;
  echo["useWorkArea"] = common::to_bool(option(options, "useWorkArea"), false);
  echo["autoTune"] = s.auto_tune;
  // Read through a loose boolean conversion with a fallback, so the echo holds a real boolean
  // whatever form the option was given in.
  echo["removeRetakes"] = run.state.retake_enabled;
  echo["censor"] = run.state.censor_enabled;
  echo["fillerKiller"] = run.state.filler_enabled;
  echo["fillerFailFastOnPass1Failure"] = s.filler_fail_fast;
  echo["fillerWordWindowSec"] = s.filler_word_window_sec;
  echo["fillerWordFrequencyThreshold"] = s.filler_word_frequency_threshold;
  echo["fillerAcousticEnabled"] = s.filler_acoustic_enabled;
  echo["fillerAcousticThresholdDb"] = s.filler_acoustic_threshold_db;
  echo["fillerAcousticMinDurMs"] = s.filler_acoustic_min_dur_ms;
  echo["fillerAcousticMaxDurMs"] = s.filler_acoustic_max_dur_ms;
  echo["retakeSimilarity"] = s.retake_similarity;
  echo["retakeStrictMode"] = common::to_bool(option(options, "retakeStrictMode"), true);
  echo["retakeDisfluencyEnabled"] = common::to_bool(option(options, "retakeDisfluencyEnabled"), false);
  echo["retakeCleanupMode"] = given_or_null(options, "retakeCleanupMode");
  echo["retakeMemoryProfile"] = given_or_null(options, "retakeMemoryProfile");
  echo["retakeMemoryProfileReasons"] = given_or_null(options, "retakeMemoryProfileReasons");
  echo["retakeLowMemoryMode"] = common::to_bool(option(options, "retakeLowMemoryMode"), false);
  echo["retakeLowMemoryFallback"] = common::to_bool(option(options, "retakeLowMemoryFallback"), false);
  return echo;
}

// Works on unshifted times from 0 to the duration; the caller adds the offset afterwards. Shifting
// the cuts first would make the clamp to the duration trim them wrongly.
Ranges kept_ranges(const FinishedRun& run) {
  Ranges cuts = run.silence.silences;
  cuts.insert(cuts.end(), run.retakes.ranges.begin(), run.retakes.ranges.end());
  cuts.insert(cuts.end(), run.features.filler_ranges.begin(), run.features.filler_ranges.end());
  std::optional<double> total = run.silence.analysis_duration;
  if (!total) total = run.silence.total_duration;
  if (!total) {
    // With no known duration the end of the last cut stands in for it, so no kept range can follow
    // that cut, and without cuts the total is 0.
    double end = 0.0;
    for (const Range& r : cuts) end = std::max(end, r.end);
    total = end;
  }
  // Cuts from the three sources may overlap, so they are fused before the inversion: silence [2,
  // 4] and retake [3.5, 6] become [2, 6], which in a total of 10 leaves [0, 2] and [6, 10].
  return invert_to_speech(aggregate_ranges(cuts, 0.0, 0.0, *total), total);
}

// The lists are shifted first, and the counts are taken from the shifted lists, so the statistics
// agree with the arrays in the same response.
Json build_response(const FinishedRun& run) {
  const AnalysisSettings& settings = run.settings;
  const SilenceResult& silence = run.silence;
  const FeatureResult& features = run.features;
  const RetakeResult& retakes = run.retakes;
  const double offset = settings.analysis_start;
  // The silences go in unshifted together with the offset; passing the shifted list would apply
  // the offset twice.
  SegmentsResult segments = build_segments(silence.silences, offset);

  bool starts_with_silence = false;
  if (!segments.segments.empty()) {
    double first_start = segments.segments[0]["startSeconds"].get<double>();
    // Segment times already include the offset, so the comparison is with the offset and not with
    // 0: at an offset of 12, a first segment at 12.0005 counts as starting there.
    starts_with_silence = std::fabs(first_start - offset) <= 0.001;
  }

  const bool retake_enabled = run.state.retake_enabled;
  const std::size_t silence_count = silence.silences.size();
  std::string message = silence_count == 0 ? "No silent ranges detected"
                                           : "Silent ranges detected: " + std::to_string(silence_count);

  Json silence_ranges = shifted(silence.silences, offset);
  Json retake_ranges = shifted(retakes.ranges, offset);
  Json censor_ranges = shifted(features.censor_ranges, offset);
  Json filler_ranges = shifted(features.filler_ranges, offset);
  Json protected_keep = shifted(retakes.protected_keep_ranges, offset);
  // With four silences and two retakes the message reads "Silent ranges detected: 4 | Retakes: 2".
  if (retake_enabled) message += " | Retakes: " + std::to_string(retake_ranges.size());

  Json timebase = retakes.ranges_timebase;
  // A timebase given by the retake stage wins; otherwise "post" is stated only when there are
  // ranges it can refer to.
  if (timebase.is_null()) timebase = retake_ranges.empty() ? Json() : Json("post");

  const Json& range_info = silence.analysis_range_info;

  Json response = Json::object();
  response["ok"] = true;
  response["message"] = message;
  response["path"] = settings.input_file;
  response["silenceRanges"] = silence_ranges;
  response["retakeRanges"] = retake_ranges;
  response["censorRanges"] = censor_ranges;
  response["fillerRanges"] = filler_ranges;
  response["retakeRangesTimebase"] = timebase;
  response["debugReportPath"] = nullptr;
  response["startsWithSilence"] = starts_with_silence;
  response["segments"] = segments.segments;
  response["analysisRange"] = range_info;
  response["workArea"] = silence.work_area_info;
  response["summary"] = Json{{"segmentCount", segments.segments.size()},
                             {"totalDurationSeconds", common::round_to(segments.total_seconds, 6)},
                             {"analysisDurationSeconds", common::member(range_info, "durationSeconds")}};
  response["stats"] = Json{{"detectedSilenceCount", silence_ranges.size()},
                           {"detectedRetakeCount", retake_ranges.size()},
                           {"detectedCensorCount", censor_ranges.size()},
                           {"detectedFillerCount", filler_ranges.size()}};
  response["options"] = build_options_echo(run);
  response["warnings"] = run.state.warnings;

  if (!silence.auto_tune_result.is_null()) response["autoTuneResult"] = silence.auto_tune_result;
  if (retake_enabled) {
    // A result that is not an object is replaced by an empty one, so the member keeps its type.
    response["retakeSummary"] = retakes.summary.is_object() ? retakes.summary : Json::object();
    response["retakeProtectedKeepRanges"] = protected_keep;
    const Json& validation = retakes.validation;
    response["retakeValidation"] =
        Json{{"keptOverlapCount", common::member(validation, "keptOverlapCount")},
             {"droppedLowEvidenceCount", common::member(validation, "droppedLowEvidenceCount")},
             {"postInvariantRangesCount", common::member(validation, "postInvariantRangesCount")}};
  }
  const Json& language = settings.retake_language;
  if (run.state.censor_enabled) {
    response["censorTranscript"] = build_transcript_object(features.censor_transcript, language);
    const Json& diagnostics = features.censor_diagnostics;
    response["censorDiagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
  }
  if (run.state.filler_enabled) {
    response["fillerTranscript"] = build_transcript_object(features.filler_transcript, language);
  }
  // The diagnostics follow the setting, while the transcript above follows the run state, so a run
  // whose state flag is off can still report its diagnostics.
  if (settings.filler_enabled) {
    const Json& diagnostics = run.state.filler_diagnostics;
    response["fillerDiagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
  }
  response["keptRanges"] = shifted(kept_ranges(run), offset);
  return response;
}

}  // namespace sonotrim::analysis
