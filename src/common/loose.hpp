#pragma once
// The reading rules for loose JSON values, used by every module that reads options.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::common {

// Truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truthy(const Json& value);
// Fraction reading: numbers (booleans as 1/0) and texts that spell a decimal number after trim.
std::optional<double> read_fraction(const Json& value);
double to_float(const Json& value, double fallback);
// Whole-number reading: whole numbers as they are, fractions truncated toward zero (booleans
// as 1/0), texts that spell a whole number after trim; anything else gives nothing.
std::optional<long long> read_int(const Json& value);
long long to_int(const Json& value, long long fallback);
// Boolean reading: booleans as they are; a text is true exactly for "1", "true", "yes", "on"
// (trimmed, lower-cased) and false otherwise; numbers, null and others give the fallback.
bool to_bool(const Json& value, bool fallback = false);
// Transport reading: like to_bool for booleans and texts; null gives the fallback; any other
// value by its truthiness.
bool to_bool_truthy(const Json& value, bool fallback = false);
// Text-list reading: a list gives its non-null items as trimmed texts (empty ones dropped); a
// text is split at commas; null gives the fallback; any other value a one-item list of its text
// form. An empty result gives the fallback.
std::vector<std::string> to_str_list(const Json& value, const std::vector<std::string>& fallback);
// The plain text form of a value: texts as they are, True/False/None, whole numbers in decimal,
// fractions with the shortest round-trip digits; lists and objects as compact JSON.
std::string plain_text(const Json& value);
// A JSON number (not a boolean) with a finite value.
std::optional<double> read_number(const Json& value);
// Fraction reading with a fallback (also for non-finite readings), clamped to [low, high].
double clamped_fraction(const Json& value, double fallback, double low, double high);
// Whole-number reading with a fallback, clamped to [low, high].
long long clamped_int(const Json& value, long long fallback, long long low, long long high);
// Texts as they are, null as the empty text, anything else in its plain text form.
std::string text_or_empty(const Json& value);
// The defaults with every member of `overrides` laid over them key by key (overrides that are not
// an object change nothing).
Json overlay(Json defaults, const Json& overrides);
// Member of an object, or null when the value is not an object or lacks the key.
const Json& member(const Json& object, const std::string& key);
// True when the member is absent, null, false, 0 or empty (the "else" rule of option chains).
bool is_unset(const Json& value);

}  // namespace sonotrim::common
