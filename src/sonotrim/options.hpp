#pragma once
// Analysis options: the default table, payload parsing and the diagnostics budget.
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/loose.hpp"

namespace sonotrim::analysis {

// DEFAULT_OPTIONS: all 441 keys in table order, whole numbers and fractions kept apart.
const Json& default_options();

// (payload, options); never fails: unreadable text gives two empty objects, and then
// `unreadable_reason`, when given, receives why the text could not be read.
std::pair<Json, Json> parse_payload(const std::string* payload_text,
                                    std::string* unreadable_reason = nullptr);
// The run's warning for a payload text that could not be read.
std::string unreadable_payload_warning(const std::string& reason);

// The option readers of the analysis (fallback when the value cannot be converted).
inline double _to_float(const Json& value, double fallback) {
  return common::to_float(value, fallback);
}
inline long long _to_int(const Json& value, long long fallback) {
  return common::to_int(value, fallback);
}
inline bool _to_bool(const Json& value, bool fallback = false) {
  return common::to_bool(value, fallback);
}
inline std::vector<std::string> _to_str_list(const Json& value, const std::vector<std::string>& fallback) {
  return common::to_str_list(value, fallback);
}

// Reads options[key] (null when absent).
const Json& option(const Json& options, const std::string& key);

// {sampleLimit, debugChecksLimit, debugMode}.
Json _build_retake_diagnostics_budget(const Json& options, bool max_logging, bool retake_debug,
                                      bool retake_debug_report);

}  // namespace sonotrim::analysis
