#include "sonotrim/pipeline_retakes.hpp"

#include "common/loose.hpp"

namespace sonotrim::analysis {

StageResult run_retake_stage(AnalysisContext& ctx) {
  if (!common::truthy(common::member(ctx, "retake_enabled"))) return std::nullopt;
  // Pass 1 stops every retake run while the cleaner is not wired in; should one get here, it
  // fails rather than answering without its cuts.
  return Json{{"ok", false}, {"message", "Retakes failed: retake stage is not available"}};
}

}  // namespace sonotrim::analysis
