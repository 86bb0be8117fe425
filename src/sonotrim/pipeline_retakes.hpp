#pragma once
// The retake stage: the semantic cleaner over the pass-1 transcript and the checks of its cuts.
#include "sonotrim/pipeline_orchestrator.hpp"

namespace sonotrim::analysis {

StageResult run_retake_stage(AnalysisContext& ctx);

}  // namespace sonotrim::analysis
