/*
 * Turns a finished analysis context into the success answer for a run. build_response reads the
 * context without changing it, moves the range lists by the analysis start, and fills in the
 * common members before those that depend on a feature. It takes the settings in force from
 * _build_options_echo and the censor and filler transcripts from _build_transcript_object. Context
 * values pass through tolerant readers, so a number that cannot be converted becomes the caller's
 * fallback instead of ending the run.
 */
#include "sonotrim/response_builder.hpp"

#include <cmath>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "sonotrim/options.hpp"
#include "sonotrim/ranges.hpp"
#include "sonotrim/segmentation.hpp"
#include "sonotrim/transcript.hpp"

namespace sonotrim::analysis {
namespace {

bool flag(const AnalysisContext& ctx, const char* key) {
  return common::truthy(common::member(ctx, key));
}

double number(const AnalysisContext& ctx, const char* key, double fallback) {
  return common::to_float(common::member(ctx, key), fallback);
}

Json shifted(const AnalysisContext& ctx, const char* key, double offset) {
  return offset_ranges(ranges_from_json(common::member(ctx, key)), offset);
}

// Gives null for a key the run did not pass, which keeps "not given" distinct from a value that
// was given.
Json given_or_null(const Json& options, const char* key) {
  return options.is_object() && options.contains(key) ? options.at(key) : Json();
}

}  // namespace

// The same words are rendered three times, with only the mode handed to build_transcript_text
// changing. Words that are not an array are reported as an empty list, so that member is a list
// either way.
Json _build_transcript_object(const Json& words, const Json& language) {
  Json transcript = Json::object();
  transcript["words"] = words.is_array() ? words : Json::array();
  transcript["text"] = build_transcript_text(words, "all");
  transcript["censoredText"] = build_transcript_text(words, "censored");
  transcript["cleanText"] = build_transcript_text(words, "uncensored");
  transcript["language"] = language;
  return transcript;
}

// Three layers are written in turn, each over the one before: the defaults, the run's own options,
// then the context's values. With thresholdDb -40 in the options and threshold_db -35 in the
// context, the echo says -35. Copying the options last would report the requested values in place
// of those used. Option keys that the default table lacks are kept too.
Json _build_options_echo(const AnalysisContext& ctx) {
  const Json& options = common::member(ctx, "options");
  Json echo = default_options();
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) echo[key] = value;
  }
  echo["thresholdDb"] = number(ctx, "threshold_db", -30.0);
  echo["minSilenceMs"] = number(ctx, "min_silence_ms", 300.0);
  echo["inPaddingMs"] = number(ctx, "in_padding_ms", 0.0);
  echo["outPaddingMs"] = number(ctx, "out_padding_ms", 0.0);
  echo["mergeGapMs"] = number(ctx, "merge_gap_ms", 0.0);
  echo["minKeepMs"] = number(ctx, "min_keep_ms", 0.0);
  echo["detectorMode"] = common::member(ctx, "detector_mode");
  echo["maxLogging"] = flag(ctx, "max_logging");
  // Read from the options and not from the context, like the strict, disfluency and low-memory
  // switches below; the conversion turns loose values into real booleans.
  echo["useWorkArea"] = _to_bool(option(options, "useWorkArea"), false);
  echo["autoTune"] = flag(ctx, "auto_tune");
  echo["removeRetakes"] = flag(ctx, "retake_enabled");
  echo["censor"] = flag(ctx, "censor_enabled");
  echo["fillerKiller"] = flag(ctx, "filler_enabled");
  echo["fillerFailFastOnPass1Failure"] = flag(ctx, "filler_fail_fast");
  echo["fillerWordWindowSec"] = number(ctx, "filler_word_window_sec", 90.0);
  echo["fillerWordFrequencyThreshold"] =
      common::to_int(common::member(ctx, "filler_word_frequency_threshold"), 5);
  echo["fillerAcousticEnabled"] = flag(ctx, "filler_acoustic_enabled");
  echo["fillerAcousticThresholdDb"] = number(ctx, "filler_acoustic_threshold_db", -36.0);
  echo["fillerAcousticMinDurMs"] = number(ctx, "filler_acoustic_min_dur_ms", 120.0);
  echo["fillerAcousticMaxDurMs"] = number(ctx, "filler_acoustic_max_dur_ms", 900.0);
  echo["retakeSimilarity"] = number(ctx, "retake_similarity", 0.8);
  echo["retakeStrictMode"] = _to_bool(option(options, "retakeStrictMode"), true);
  echo["retakeDisfluencyEnabled"] = _to_bool(option(options, "retakeDisfluencyEnabled"), false);
  // These three are assigned even when the run did not give them, so null replaces whatever the
  // default table had put there.
  echo["retakeCleanupMode"] = given_or_null(options, "retakeCleanupMode");
  echo["retakeMemoryProfile"] = given_or_null(options, "retakeMemoryProfile");
  echo["retakeMemoryProfileReasons"] = given_or_null(options, "retakeMemoryProfileReasons");
  echo["retakeLowMemoryMode"] = _to_bool(option(options, "retakeLowMemoryMode"), false);
  echo["retakeLowMemoryFallback"] = _to_bool(option(options, "retakeLowMemoryFallback"), false);
  return echo;
}

// Two context lists describe silence and are read separately: `silences` feeds the segments, their
// total and the starts-with-silence flag, while `silence_ranges` feeds the silenceRanges member,
// its count and the message. A change to one does not reach the members built from the other.
Json build_response(const AnalysisContext& ctx) {
  const double offset = number(ctx, "analysis_start", 0.0);
  const Ranges silences = ranges_from_json(common::member(ctx, "silences"));
  SegmentsResult segments = build_segments(silences, offset);

  bool starts_with_silence = false;
  if (!segments.segments.empty()) {
    // Segment starts already carry the offset, so it is taken off again before comparing. With an
    // offset of 12.5, a first segment at 12.5004 is within the 0.001 s tolerance and counts as
    // starting in silence. Only the first entry is looked at, so the flag relies on the silences
    // being in start order.
    double first_start = segments.segments[0]["startSeconds"].get<double>();
    starts_with_silence = std::fabs(first_start - offset) <= 0.001;
  }

  const bool retake_enabled = flag(ctx, "retake_enabled");
  const Json& silence_ranges_ctx = common::member(ctx, "silence_ranges");
  const std::size_t silence_count = silence_ranges_ctx.is_array() ? silence_ranges_ctx.size() : 0;
  std::string message = silence_count == 0 ? "No silent ranges detected"
                                           : "Silent ranges detected: " + std::to_string(silence_count);

  Json silence_ranges = shifted(ctx, "silence_ranges", offset);
  Json retake_ranges = shifted(ctx, "retake_ranges", offset);
  Json censor_ranges = shifted(ctx, "censor_ranges", offset);
  Json filler_ranges = shifted(ctx, "filler_ranges", offset);
  Json protected_keep = shifted(ctx, "retake_protected_keep_ranges", offset);
  if (retake_enabled) message += " | Retakes: " + std::to_string(retake_ranges.size());

  // A timebase set in the context wins; otherwise it is "post" when there are retake ranges and
  // null when there are none.
  Json timebase = common::member(ctx, "retake_ranges_timebase");
  if (timebase.is_null()) timebase = retake_ranges.empty() ? Json() : Json("post");

  const Json& range_info = common::member(ctx, "analysis_range_info");

  Json response = Json::object();
  response["ok"] = true;
  response["message"] = message;
  response["path"] = common::member(ctx, "input_file");
  response["silenceRanges"] = silence_ranges;
  response["retakeRanges"] = retake_ranges;
  response["censorRanges"] = censor_ranges;
  response["fillerRanges"] = filler_ranges;
  response["retakeRangesTimebase"] = timebase;
  response["debugReportPath"] = nullptr;
  response["startsWithSilence"] = starts_with_silence;
  response["segments"] = segments.segments;
  response["analysisRange"] = range_info;
  response["workArea"] = common::member(ctx, "work_area_info");
  // The total is summed from unrounded lengths and rounded once here, so rounding errors do not
  // pile up: three silences of 0.3333334 s give 1.0, where adding rounded lengths would give
  // 0.999999.
  response["summary"] = Json{{"segmentCount", segments.segments.size()},
                             {"totalDurationSeconds", common::round_to(segments.total_seconds, 6)},
                             {"analysisDurationSeconds", common::member(range_info, "durationSeconds")}};
  response["stats"] = Json{{"detectedSilenceCount", silence_ranges.size()},
                           {"detectedRetakeCount", retake_ranges.size()},
                           {"detectedCensorCount", censor_ranges.size()},
                           {"detectedFillerCount", filler_ranges.size()}};
  response["options"] = _build_options_echo(ctx);
  response["warnings"] = common::member(ctx, "warnings").is_array() ? ctx.at("warnings") : Json::array();

  // Left out of the response altogether, not sent as null, when the context holds no result.
  const Json& auto_tune = common::member(ctx, "auto_tune_result");
  if (!auto_tune.is_null()) response["autoTuneResult"] = auto_tune;
  if (retake_enabled) {
    const Json& summary = common::member(ctx, "retake_summary");
    response["retakeSummary"] = summary.is_object() ? summary : Json::object();
    response["retakeProtectedKeepRanges"] = protected_keep;
    const Json& validation = common::member(ctx, "retake_validation");
    response["retakeValidation"] =
        Json{{"keptOverlapCount", common::member(validation, "keptOverlapCount")},
             {"droppedLowEvidenceCount", common::member(validation, "droppedLowEvidenceCount")},
             {"postInvariantRangesCount", common::member(validation, "postInvariantRangesCount")}};
  }
  // Both transcripts below share this one language value, whether or not retakes are on.
  const Json& language = common::member(ctx, "retake_language");
  if (flag(ctx, "censor_enabled")) {
    response["censorTranscript"] =
        _build_transcript_object(common::member(ctx, "censor_transcript"), language);
    const Json& diagnostics = common::member(ctx, "censor_diagnostics");
    response["censorDiagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
  }
  if (flag(ctx, "filler_enabled")) {
    response["fillerTranscript"] =
        _build_transcript_object(common::member(ctx, "filler_transcript"), language);
  }
  // Tested on the request and not on the enabled flag, so a run that asked for filler removal but
  // has it switched off still gets its diagnostics, without a transcript.
  if (flag(ctx, "filler_requested")) {
    const Json& diagnostics = common::member(ctx, "filler_diagnostics");
    response["fillerDiagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
  }
  return response;
}

}  // namespace sonotrim::analysis
