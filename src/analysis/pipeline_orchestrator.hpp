#pragma once
// The pipeline driver: normalises the retake switches, reads the run's settings once and runs the
// stages (silence, pass 1, censor and filler, retakes), each on the results before it, before the
// response is built.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis_types.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

// `warnings` start the run's warning list (such as a payload that could not be read).
Json run_pipeline(const std::string& input_path, const Json& payload, const Json& options,
                  const std::vector<std::string>& warnings = {});

// Normalises the retake options (a copy of the run's map) and reads every parameter of the run.
AnalysisSettings read_analysis_settings(const std::string& input_path, const Json& payload, Json options);
// The option keys the settings reader reads with a default from the options table, and those whose
// default it gives itself.
std::span<const char* const> analysis_setting_keys();
std::span<const char* const> analysis_setting_keys_outside_table();

// The retake switches after normalisation.
struct RetakeSwitches {
  bool retake_enabled = false;
  bool strict_mode = true;
  bool disfluency_enabled = false;
  std::string cleanup_mode;
  Json activation;  // the feature activation record
};

// Normalises the retake options in place and gives the switches and the activation record.
RetakeSwitches normalize_retake_runtime_options(Json& options);
// The helper-pack policy applied to the six retake feature flags; reads the options only.
Json resolve_retake_feature_activation(const Json& options, bool retake_enabled, bool strict_mode);
// Writes the runtime guard's forced values into the options and gives the runtime profile. The
// activation record of the normalisation, when given, is the one reported (with the values it
// forced); without it the policy is resolved over the options as they are.
Json build_runtime_profile(Json& options, bool retake_enabled, bool max_logging,
                           const Json& first_activation = Json());

}  // namespace sonotrim::analysis
