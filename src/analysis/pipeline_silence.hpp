#pragma once
// The silence stage: FFmpeg silence detection over the mixdown, optional automatic tuning,
// padding, merging and the minimum keep.
#include <string>

#include "analysis/analysis_types.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

StageOutcome<SilenceResult> run_silence_stage(const AnalysisSettings& settings);

// The automatic tuning record and the four silence parameters it chose.
struct AutoTuneOutcome {
  Json record;
  double threshold_db = -30.0;
  double min_silence_ms = 350.0;
  double in_padding_ms = 120.0;
  double out_padding_ms = 220.0;
};
// Loudness distribution, then mean and maximum volume, then fixed defaults.
AutoTuneOutcome auto_tune_silence_params(const std::string& ffmpeg, const std::string& input);

}  // namespace sonotrim::analysis
