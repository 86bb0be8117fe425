#pragma once
// The censor and filler stage over the pass-1 words.
#include "sonotrim/pipeline_orchestrator.hpp"

namespace sonotrim::analysis {

StageResult run_feature_passes(AnalysisContext& ctx);

}  // namespace sonotrim::analysis
