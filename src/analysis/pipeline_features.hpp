#pragma once
// The censor and filler stage over the pass-1 words.
#include "analysis/analysis_types.hpp"

namespace sonotrim::analysis {

// Finds the censor and filler ranges of the features still on; adds its warnings and counts into
// `state`.
StageOutcome<FeatureResult> run_feature_passes(const AnalysisSettings& settings, const SilenceResult& silence,
                                               const Pass1Result& pass1, RunState& state);

}  // namespace sonotrim::analysis
