#pragma once
// The pipeline driver: normalises the retake switches, builds the analysis context and runs the
// stages (silence, pass 1, censor and filler, retakes) before the response is built.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::analysis {

// The analysis context `ctx`: one JSON object per run whose members (input_file, options,
// warnings, silences, ...) are written and read by the stages in stage order. All times in it
// are seconds of the mixdown.
using AnalysisContext = Json;

// What a stage gives: nothing to go on, or a finished failure response that ends the run.
using StageResult = std::optional<Json>;

// `warnings` start the run's warning list (such as a payload that could not be read).
Json run_pipeline(const std::string& input_path, const Json& payload, const Json& options,
                  const std::vector<std::string>& warnings = {});

// The retake switches after normalisation.
struct RetakeSwitches {
  bool retake_enabled = false;
  bool strict_mode = true;
  bool disfluency_enabled = false;
  std::string cleanup_mode;
  Json activation;  // the feature activation record
};

// Normalises the retake options in place and gives the switches and the activation record.
RetakeSwitches _normalize_retake_runtime_options(Json& options);
// The helper-pack policy applied to the six retake feature flags; reads the options only.
Json _resolve_retake_feature_activation(const Json& options, bool retake_enabled, bool strict_mode);
// Writes the runtime guard's forced values into the options and gives the runtime profile.
Json _build_runtime_profile(Json& options, bool retake_enabled, bool max_logging);

}  // namespace sonotrim::analysis
