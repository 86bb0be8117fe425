#include "sonotrim/pipeline_features.hpp"

#include "common/loose.hpp"

namespace sonotrim::analysis {

StageResult run_feature_passes(AnalysisContext& ctx) {
  const bool censor_enabled = common::truthy(common::member(ctx, "censor_enabled"));
  const bool filler_enabled = common::truthy(common::member(ctx, "filler_enabled"));
  if (!censor_enabled && !filler_enabled) return std::nullopt;
  // The censor and filler passes are not part of this runtime yet: a run that still has one of
  // them on at this point gets the stage's own failure answer rather than a silent success.
  if (censor_enabled) return Json{{"ok", false}, {"message", "Censor failed: censor pass is not available"}};
  return Json{{"ok", false}, {"message", "Filler Killer failed: filler pass is not available"}};
}

}  // namespace sonotrim::analysis
