#pragma once
// The cleaner's way of reading its option map. Most keys treat an absent value, null, false, 0
// and empty texts or lists as "use the default", so a zero cannot be configured for them; flags
// are read by truthiness (any non-empty text, "false" included, is true).
#include <optional>
#include <string>

#include "common/json.hpp"

namespace sonotrim::cleaner {

// The member, or null when the options are not a map or lack the key.
const Json& option_value(const Json& options, const std::string& key);

// Number with the default rule: unset or non-numeric values give the fallback.
double setting_float(const Json& options, const std::string& key, double fallback);
// Whole number (fractions truncated) with the default rule.
long long setting_int(const Json& options, const std::string& key, long long fallback);
// Flag by truthiness; an absent key gives the fallback (a present null is false).
bool setting_flag(const Json& options, const std::string& key, bool fallback);

// Number taken as it is when present and numeric (0 included); otherwise the fallback.
double setting_float_exact(const Json& options, const std::string& key, double fallback);
long long setting_int_exact(const Json& options, const std::string& key, long long fallback);

}  // namespace sonotrim::cleaner
