#pragma once
// The retake stage: the semantic cleaner over the pass-1 transcript and the checks of its cuts.
#include <functional>
#include <string>

#include "analysis/analysis_types.hpp"
#include "analysis/ranges.hpp"
#include "common/json.hpp"
#include "embedding/embedding.hpp"

namespace sonotrim::analysis {

// Runs the cleaner over the pass-1 transcript when retakes are still on and post-processes its
// cuts; adds its warnings to `state`.
StageOutcome<RetakeResult> run_retake_stage(const AnalysisSettings& settings, const SilenceResult& silence,
                                            const Pass1Result& pass1, RunState& state);

// The components the stage calls. An empty function is a component that cannot be obtained.
struct RetakeComponents {
  // (pass-1 segments, options) -> {ranges, summary}; throws on failure.
  std::function<Json(const Segments& segments, const Json& options)> cleaner;
  std::string cleaner_error;  // why the cleaner cannot be obtained (when `cleaner` is empty)
  std::function<semantic_embed::BackendPtr(const Json& options)> load_backend;
  std::function<Json()> backend_diagnostics;
};
// The cleaner and the embedding backend of this runtime.
RetakeComponents retake_components();

// The stage with its components given (tests).
StageOutcome<RetakeResult> run_retake_stage_with(const AnalysisSettings& settings,
                                                 const SilenceResult& silence, const Pass1Result& pass1,
                                                 RunState& state, const RetakeComponents& components);

// "Retakes semantic backend unavailable ({attempted}): {error}" with " | hint: {hint}" when
// there is a hint.
std::string backend_unavailable_message(const std::string& attempted, const std::string& error,
                                        const Json& hint);

struct CoverResult {
  Ranges cuts;
  Json expanded = Json::array();  // records of cuts widened to a removed phrase
  Json appended = Json::array();  // records of removed phrases added as cuts
};
// Makes every removed phrase of the decisions lie inside a cut: the cut overlapping it most is
// widened to it, or the phrase becomes a cut of its own. The cuts come back sorted.
CoverResult cover_removed_phrases(const Ranges& cuts, const Json& phrase_decisions);

}  // namespace sonotrim::analysis
