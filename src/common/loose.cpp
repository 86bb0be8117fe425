/*
 * Reads loosely typed option values as numbers, booleans, texts and lists under fixed conversion
 * rules. The read_ functions return nothing when a value does not fit, and the to_ and clamped_
 * functions build on them by putting a fallback in that place. Texts are trimmed and checked
 * against a strict spelling before the C library converts them. member and is_unset let callers
 * look up options without first testing that they exist.
 */
#include "common/loose.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_write.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace sonotrim::common {
namespace {

// One static null lets member return a reference that stays valid when there is nothing to point
// at.
const Json& null_value() {
  static const Json kNull = nullptr;
  return kNull;
}

// Accepts "1_000.5", "1.", ".5" and "1e3"; refuses the empty text, "1__0", "_1" and "nan".
bool spells_decimal(const std::string& text) {
  static const Regex kDecimal(
      R"(^[+-]?(?:[0-9](?:_?[0-9])*(?:\.(?:[0-9](?:_?[0-9])*)?)?|\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$)");
  return kDecimal.full_match(text);
}

bool spells_whole(const std::string& text) {
  static const Regex kWhole(R"(^[+-]?[0-9](?:_?[0-9])*$)");
  return kWhole.full_match(text);
}

// strtod and strtoll stop at an underscore, so "1_000" would otherwise read as 1.
std::string without_underscores(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0 and therefore counts as true.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return true;
  }
  return false;
}

std::optional<double> read_fraction(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    // The spelling test keeps out forms that strtod itself would take, such as "inf", "nan" and
    // hexadecimal.
    if (!spells_decimal(text)) return std::nullopt;
    const std::string clean = without_underscores(text);
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(clean.c_str(), &end);
    if (end == clean.c_str()) return std::nullopt;
    // The result can be infinite: "1e999" passes the spelling test and overflows. Callers that
    // need a finite number must check, as clamped_fraction does.
    return parsed;
  }
  return std::nullopt;
}

double to_float(const Json& value, double fallback) {
  return read_fraction(value).value_or(fallback);
}

std::optional<long long> read_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // is_number_integer also holds for unsigned values, so they are separated here and refused
    // when above the long long maximum.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just below 2^63, about 9.223e18; casting a double outside the long long range
    // is undefined. Within it, -2.7 becomes -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = trim(value.get_ref<const std::string&>());
    // A text must be spelled as a whole number: "12.0" gives nothing, although the number 12.0
    // gives 12.
    if (!spells_whole(text)) return std::nullopt;
    errno = 0;
    const long long parsed = std::strtoll(without_underscores(text).c_str(), nullptr, 10);
    // On overflow strtoll returns the nearest limit, so only errno tells that apart from a real
    // reading.
    if (errno == ERANGE) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

long long to_int(const Json& value, long long fallback) {
  return read_int(value).value_or(fallback);
}

bool to_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string text = lower(trim(value.get_ref<const std::string&>()));
    // An unknown text is false whatever the fallback: "maybe" with a fallback of true still gives
    // false.
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  return fallback;
}

bool to_bool_truthy(const Json& value, bool fallback) {
  if (value.is_boolean() || value.is_string()) return to_bool(value, fallback);
  if (value.is_null() || value.is_discarded()) return fallback;
  return truthy(value);
}

std::vector<std::string> to_str_list(const Json& value, const std::vector<std::string>& fallback) {
  std::vector<std::string> out;
  if (value.is_null() || value.is_discarded()) return fallback;
  if (value.is_array()) {
    for (const auto& item : value) {
      // Nulls are skipped before plain_text can turn them into the item "None".
      if (item.is_null()) continue;
      std::string text = trim(plain_text(item));
      if (!text.empty()) out.push_back(std::move(text));
    }
  } else if (value.is_string()) {
    // Blank parts vanish, so "a, ,b" gives "a" and "b".
    for (const auto& part : split(value.get_ref<const std::string&>(), ",")) {
      std::string text = trim(part);
      if (!text.empty()) out.push_back(std::move(text));
    }
  } else {
    std::string text = trim(plain_text(value));
    if (!text.empty()) out.push_back(std::move(text));
  }
  // An explicit empty list also ends up here, so a caller cannot use [] to override a non-empty
  // fallback.
  return out.empty() ? fallback : out;
}

std::string plain_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return format_fraction(d);
    }
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return dump_compact(value);
  }
}

std::optional<double> read_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double clamped_fraction(const Json& value, double fallback, double low, double high) {
  const auto v = read_fraction(value);
  // The fallback is clamped too, and low must not exceed high. An overflowing "1e999" gives the
  // fallback, not high.
  return std::clamp(v && std::isfinite(*v) ? *v : fallback, low, high);
}

long long clamped_int(const Json& value, long long fallback, long long low, long long high) {
  // With a range of 1 to 100, a reading of 500 gives 100 and an unreadable value gives the clamped
  // fallback.
  return std::clamp(read_int(value).value_or(fallback), low, high);
}

std::string text_or_empty(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : plain_text(value);
}

Json overlay(Json defaults, const Json& overrides) {
  if (overrides.is_object()) {
    // Members are replaced whole, not merged: {"a":{"x":1,"y":2}} overlaid with {"a":{"x":5}}
    // loses "y". A null override also replaces its default.
    for (const auto& [key, value] : overrides.items()) defaults[key] = value;
  }
  return defaults;
}

// The reference may point into the object, so the object must outlive it; do not pass a temporary
// and keep the result.
const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

// An explicit 0 or false counts as unset as well, so this cannot tell them from a missing option.
bool is_unset(const Json& value) {
  return !truthy(value);
}

}  // namespace sonotrim::common
