/*
 * Runs FFmpeg's silence detection over one input and turns its log into padded, merged silence
 * ranges and the speech ranges between them. Control runs straight down the stage: find FFmpeg,
 * check the input, optionally tune the parameters from measured loudness, detect, then reshape the
 * ranges. Failures come back in the outcome with a message, and each of those returns happens
 * before the result is filled. Tuning does not fail the stage, because it steps down from one
 * measurement to another and then to defaults.
 */
#include "analysis/pipeline_silence.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "analysis/audio_detect.hpp"
#include "analysis/options.hpp"
#include "analysis/ranges.hpp"
#include "analysis/segmentation.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis {
namespace {

// Returns the caller's own outcome by reference so a check can be written as one return statement;
// the stage returns by value, so the local is copied out before it dies.
StageOutcome<SilenceResult>& fail(StageOutcome<SilenceResult>& outcome, const std::string& message) {
  outcome.failure = Json{{"ok", false}, {"message", message}};
  return outcome;
}

// An absent value becomes JSON null, not 0, so readers can tell unknown from zero.
Json json_or_null(std::optional<double> value, int digits) {
  return value ? Json(common::round_to(*value, digits)) : Json();
}

Json build_work_area_info(const Json& payload) {
  const Json& area = common::member(payload, "workArea");
  auto given = [&](const char* key, Json fallback) {
    // The fallback applies only to a missing key or a non-object area. A key present with null
    // keeps its null, even for durationSeconds, whose fallback is 0.
    return area.is_object() && area.contains(key) ? area.at(key) : fallback;
  };
  Json info = Json::object();
  info["enabled"] = common::to_bool(common::member(area, "enabled"), false);
  info["hasRange"] = common::to_bool(common::member(area, "hasRange"), false);
  info["startSeconds"] = given("startSeconds", Json());
  info["endSeconds"] = given("endSeconds", Json());
  info["durationSeconds"] = given("durationSeconds", 0);
  return info;
}

bool is_regular_file(const std::string& path) {
  // With the error_code overload a path that cannot be queried counts as not a file instead of
  // throwing.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Tries the loudness distribution first, then the simpler volume statistics, then defaults. An
// exception in one attempt moves on to the next, and the method field of the record tells which
// one supplied the values.
AutoTuneOutcome auto_tune_silence_params(const std::string& ffmpeg, const std::string& input) {
  AutoTuneOutcome outcome;
  // Overwrites all four parameters, so the second attempt keeps nothing from a first one that
  // threw after this point.
  auto take = [&](const Json& params) {
    outcome.threshold_db = common::to_float(params["thresholdDb"], -30.0);
    outcome.min_silence_ms = common::to_float(params["minSilenceMs"], 350.0);
    outcome.in_padding_ms = common::to_float(params["inPaddingMs"], 120.0);
    outcome.out_padding_ms = common::to_float(params["outPaddingMs"], 220.0);
  };
  try {
    auto params = calculate_auto_params_from_distribution(analyze_loudness_distribution(ffmpeg, input));
    // Caught just below, so a missing distribution takes the same path as a failed measurement.
    if (!params) throw std::runtime_error("Auto-tune distribution not available");
    take(*params);
    Json record = Json::object();
    record["noiseFloorDb"] = common::round_to((*params)["noiseFloorDb"].get<double>(), 2);
    record["speechLevelDb"] = common::round_to((*params)["speechLevelDb"].get<double>(), 2);
    record["appliedThresholdDb"] = common::round_to(outcome.threshold_db, 2);
    record["logic"] = (*params)["logic"];
    record["method"] = (*params)["method"];
    record["sampleCount"] = (*params)["sampleCount"];
    record["percentiles"] = (*params)["percentiles"];
    outcome.record = std::move(record);
    return outcome;
  } catch (const std::exception&) {
  }
  try {
    Json stats = analyze_loudness(ffmpeg, input);
    Json params = calculate_auto_params(stats);
    take(params);
    auto mean = common::read_fraction(common::member(stats, "mean"));
    Json record = Json::object();
    record["measuredMeanDb"] = json_or_null(mean, 2);
    record["appliedThresholdDb"] = common::round_to(outcome.threshold_db, 2);
    record["logic"] = params["logic"];
    record["method"] = "volumedetect";
    outcome.record = std::move(record);
    return outcome;
  } catch (const std::exception&) {
  }
  // An attempt may have set parameters before it threw. The reset drops them, and must precede the
  // record, which reports the threshold in use.
  outcome = AutoTuneOutcome{};
  Json record = Json::object();
  record["measuredMeanDb"] = nullptr;
  record["appliedThresholdDb"] = common::round_to(outcome.threshold_db, 2);
  record["logic"] = "Auto-tune fallback: loudness analysis failed; using defaults.";
  record["method"] = "fallback";
  outcome.record = std::move(record);
  return outcome;
}

StageOutcome<SilenceResult> run_silence_stage(const AnalysisSettings& settings) {
  StageOutcome<SilenceResult> outcome;
  SilenceResult& out = outcome.result;
  const Json& payload = settings.payload;
  const std::string& input = settings.input_file;
  const double analysis_start = settings.analysis_start;
  std::optional<double> analysis_end = settings.analysis_end;
  std::optional<double> analysis_duration = settings.analysis_duration;
  double threshold_db = settings.threshold_db;
  double min_silence_ms = settings.min_silence_ms;
  double in_padding_ms = settings.in_padding_ms;
  double out_padding_ms = settings.out_padding_ms;
  const double merge_gap_ms = settings.merge_gap_ms;
  const double min_keep_ms = settings.min_keep_ms;

  Json work_area_info = build_work_area_info(payload);

  const Json& explicit_ffmpeg = common::member(payload, "ffmpegPath");
  std::optional<std::string> explicit_path;
  // A value that is not a string is treated as no explicit path.
  if (explicit_ffmpeg.is_string()) explicit_path = explicit_ffmpeg.get<std::string>();
  std::optional<std::string> ffmpeg = find_ffmpeg(explicit_path);
  if (!ffmpeg) return fail(outcome, common::kFfmpegNotFoundMessage);
  if (!is_regular_file(input)) return fail(outcome, "Input file not found");

  Json auto_tune_result;
  if (settings.auto_tune) {
    AutoTuneOutcome tuned = auto_tune_silence_params(*ffmpeg, input);
    threshold_db = tuned.threshold_db;
    min_silence_ms = tuned.min_silence_ms;
    in_padding_ms = tuned.in_padding_ms;
    out_padding_ms = tuned.out_padding_ms;
    auto_tune_result = std::move(tuned.record);
  }

  // The detector takes seconds, so 350 ms is passed as 0.35.
  common::ProcessResult proc = run_silencedetect(*ffmpeg, input, threshold_db, min_silence_ms / 1000.0);
  const common::InputAudio audio = common::parse_input_audio(proc.err);
  if (proc.exit_code != 0 && !audio.input_read) {
    return fail(outcome, "The input is not audio or video that FFmpeg can read");
  }
  // Tested before the general exit code check, so a readable input without audio gets this message
  // even when FFmpeg also exits with an error.
  if (audio.input_read && audio.streams.empty()) return fail(outcome, "The input has no audio stream");
  if (proc.exit_code != 0) return fail(outcome, "FFmpeg error: exit code " + std::to_string(proc.exit_code));
  // Only a warning: the analysis goes on with the one stream, named by the first in the list when
  // the log does not say which was used.
  if (audio.streams.size() > 1) {
    out.warnings.push_back("The input has " + std::to_string(audio.streams.size()) +
                           " audio streams; only stream " +
                           (audio.used.empty() ? audio.streams.front() : audio.used) +
                           " was analysed (mix the tracks into one to analyse them together)");
  }

  const std::optional<double> parsed_duration = parse_duration_seconds(proc.err);
  // Durations and ends from the settings win; the parsed duration only fills gaps. With a start of
  // 10 and a parsed duration of 60, a missing end becomes 70.
  if (!analysis_duration) analysis_duration = parsed_duration;
  if (!analysis_end && parsed_duration) analysis_end = analysis_start + *parsed_duration;
  Json analysis_range_info = Json::object();
  analysis_range_info["startSeconds"] = common::round_to(analysis_start, 6);
  analysis_range_info["endSeconds"] = json_or_null(analysis_end, 6);
  analysis_range_info["durationSeconds"] = json_or_null(analysis_duration, 6);

  Ranges silences = parse_silence_ranges(proc.err, parsed_duration);
  silences = apply_padding(silences, out_padding_ms / 1000.0, in_padding_ms / 1000.0);
  silences = merge_by_gap(silences, merge_gap_ms / 1000.0);

  const std::optional<double> total_duration = analysis_duration ? analysis_duration : parsed_duration;
  Ranges speech;
  // Without a known duration the tail after the last silence has no end, so speech stays empty and
  // the silences remain as padded and merged.
  if (total_duration) {
    speech = filter_short_speech(invert_to_speech(silences, total_duration), min_keep_ms / 1000.0);
    // Rebuilt from the filtered speech so that both lists stay complementary: a dropped fragment
    // becomes silence. With a 200 ms minimum, speech at 4.0 to 4.1 between silences 2 to 4 and 4.1
    // to 6 is dropped, leaving one silence from 2 to 6.
    silences = invert_to_silence(speech, total_duration);
  }

  // These are the values the detection really used, which differ from the settings when auto-tune
  // ran.
  out.threshold_db = threshold_db;
  out.min_silence_ms = min_silence_ms;
  out.in_padding_ms = in_padding_ms;
  out.out_padding_ms = out_padding_ms;
  out.ffmpeg_path = *ffmpeg;
  out.work_area_info = std::move(work_area_info);
  out.analysis_duration = analysis_duration;
  out.analysis_end = analysis_end;
  out.analysis_range_info = std::move(analysis_range_info);
  out.auto_tune_result = std::move(auto_tune_result);
  out.silences = std::move(silences);
  out.speech_segments = std::move(speech);
  out.total_duration = total_duration;
  return outcome;
}

}  // namespace sonotrim::analysis
