#pragma once
// The data of one analysis run: the settings read once from the options and the payload, the
// state the stages share, and one result per stage (silence, pass 1, censor and filler,
// retakes). Times are seconds of the mixdown unless a member says otherwise. Records the host
// receives as they are (diagnostics, summaries, transcripts) stay `Json`.
#include <optional>
#include <string>
#include <vector>

#include "common/content_digest.hpp"
#include "common/json.hpp"
#include "common/timeline.hpp"
#include "speech/speech.hpp"

namespace sonotrim::analysis {

using common::Range;
using common::Ranges;
// The pass-1 transcript as the speech part gives it.
using Segments = std::vector<retakes::Segment>;

// The run's parameters, each with its type and the default of the options table.
struct AnalysisSettings {
  std::string input_file;  // the mixdown
  Json payload = Json::object();
  Json options = Json::object();  // the run's options after the retake normalisation, read by key

  // Silence detection (the silence stage reports the values it actually used).
  double threshold_db = -30.0;
  double min_silence_ms = 300.0;
  double in_padding_ms = 0.0;
  double out_padding_ms = 0.0;
  double merge_gap_ms = 0.0;
  double min_keep_ms = 0.0;
  Json detector_mode = "silence";  // as given; echoed only
  bool auto_tune = false;
  bool max_logging = false;

  // The features as requested.
  bool retake_enabled = false;
  bool censor_enabled = false;
  bool filler_enabled = false;

  // Filler words and sounds.
  bool filler_fail_fast = true;
  double filler_word_window_sec = 90.0;
  long long filler_word_frequency_threshold = 5;
  bool filler_acoustic_enabled = false;
  double filler_acoustic_threshold_db = -36.0;
  double filler_acoustic_min_dur_ms = 120.0;
  double filler_acoustic_max_dur_ms = 900.0;

  double retake_similarity = 0.8;  // echoed only
  Json runtime_profile;            // the runtime guard's record

  // Recognition and chunking.
  Json retake_model = "gigaam-v3-ctc";  // as given
  std::vector<std::string> retake_onnx_providers = {"CPUExecutionProvider"};
  Json retake_language = "ru";  // as given
  bool retake_chunk_enabled = true;
  double retake_chunk_duration = 20.0;
  double retake_chunk_overlap = 0.6;
  double retake_chunk_min = 5.0;

  // Retake cut post-processing and diagnostics.
  double retake_max_cut_len_sec = 60.0;
  double retake_keep_min_sec = 0.01;
  double retake_keep_hard_min_sec = 0.2;
  double retake_keep_left_pad = 0.12;
  double retake_keep_right_pad = 0.24;
  double retake_edge_pad = 0.0;  // may be negative
  bool retake_debug = true;
  bool retake_debug_report = true;
  Json retake_diag_budget;  // sampleLimit, debugChecksLimit, debugMode

  // The payload's analysis range: host time of mixdown second 0, and its end and length when given.
  double analysis_start = 0.0;
  std::optional<double> analysis_end;
  std::optional<double> analysis_duration;
};

// The filler diagnostics record before any stage has counted.
inline Json initial_filler_diagnostics() {
  return Json{{"textRanges", 0}, {"acousticRanges", 0}, {"mergedRanges", 0}, {"pass1WordsCount", 0}};
}

// What the stages share and change in turn.
struct RunState {
  // The features still on: pass 1 switches them off when it fails, filler removal also when the
  // transcript is empty.
  bool retake_enabled = false;
  bool censor_enabled = false;
  bool filler_enabled = false;
  std::vector<std::string> warnings;                       // appended to by every stage
  Json filler_diagnostics = initial_filler_diagnostics();  // counted by pass 1 and the feature stage
  // The mixdown as the run found it; what the stages read must still be that file.
  std::optional<common::FileIdentity> input_identity;
};

// The state a run starts with: the requested features, no warnings.
inline RunState initial_run_state(const AnalysisSettings& settings) {
  RunState state;
  state.retake_enabled = settings.retake_enabled;
  state.censor_enabled = settings.censor_enabled;
  state.filler_enabled = settings.filler_enabled;
  return state;
}

struct SilenceResult {
  // The silence parameters actually used (automatic tuning may replace the given ones).
  double threshold_db = -30.0;
  double min_silence_ms = 300.0;
  double in_padding_ms = 0.0;
  double out_padding_ms = 0.0;
  std::string ffmpeg_path;
  Json work_area_info = Json::object();  // enabled, hasRange, startSeconds, endSeconds, durationSeconds
  std::optional<double> analysis_end;    // completed from the mixdown's duration
  std::optional<double> analysis_duration;
  Json analysis_range_info = Json::object();  // startSeconds, endSeconds, durationSeconds
  Json auto_tune_result;                      // null without automatic tuning
  Ranges silences;                            // the final silent ranges
  Ranges speech_segments;                     // their complement
  std::optional<double> total_duration;
  std::vector<std::string> warnings;  // about the input (several audio streams …)
};

struct Pass1Result {
  Segments segments;           // mixdown seconds, with their words
  Json words = Json::array();  // Word records, de-duplicated across chunk overlaps
  Json word_dedupe;            // enabled, rawCount, dedupedCount, ...; null when nothing was transcribed
  Json chunk_debug;            // how the audio was chunked; null when nothing was transcribed
  std::optional<std::string> error;  // the recognition failure text
};

struct FeatureResult {
  Ranges censor_ranges;
  Json censor_transcript;   // transcript words on the host timeline, or null
  Json censor_diagnostics;  // null when the censor did not run
  Ranges filler_ranges;     // text and acoustic ranges merged
  Ranges text_filler_ranges;
  Ranges acoustic_filler_ranges;
  Json filler_transcript;  // transcript words on the host timeline, or null
};

struct RetakeResult {
  Ranges ranges;
  Json ranges_timebase;  // null, or "pre" once the stage ran
  Json summary;          // the cleaner's summary with the stage's additions, or null
  Json validation;       // keptOverlapCount, droppedLowEvidenceCount, postInvariantRangesCount, or null
  Ranges protected_keep_ranges;
  std::optional<std::string> error;
  Json cleaner_options;  // the options the cleaner got (every default filled in), null when off
};

// What a stage gives: its result, or a finished failure response that ends the run.
template <typename Result>
struct StageOutcome {
  Result result;
  std::optional<Json> failure;
};

// Everything a finished run holds, for the response and the HTML report.
struct FinishedRun {
  AnalysisSettings settings;
  RunState state;
  SilenceResult silence;
  Pass1Result pass1;
  FeatureResult features;
  RetakeResult retakes;
};

// The options as the run ends: the cleaner's copy when the retake stage ran, else the settings'.
inline const Json& final_options(const FinishedRun& run) {
  return run.retakes.cleaner_options.is_object() ? run.retakes.cleaner_options : run.settings.options;
}

}  // namespace sonotrim::analysis
