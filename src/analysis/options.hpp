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

// Reads options[key] (null when absent).
const Json& option(const Json& options, const std::string& key);

// {sampleLimit, debugChecksLimit, debugMode}.
Json build_retake_diagnostics_budget(const Json& options, bool max_logging, bool retake_debug,
                                     bool retake_debug_report);

}  // namespace sonotrim::analysis
