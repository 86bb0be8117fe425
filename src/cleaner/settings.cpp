/*
 * Reads single options out of a JSON map under two rules: the plain readers swap unset values for
 * the fallback before converting, the exact ones convert directly.
 */
#include "cleaner/settings.hpp"

#include "common/loose.hpp"

namespace sonotrim::cleaner {

const Json& option_value(const Json& options, const std::string& key) {
  return common::member(options, key);
}

double setting_float(const Json& options, const std::string& key, double fallback) {
  const Json& value = option_value(options, key);
  if (common::is_unset(value)) return fallback;
  return common::to_float(value, fallback);
}

long long setting_int(const Json& options, const std::string& key, long long fallback) {
  const Json& value = option_value(options, key);
  if (common::is_unset(value)) return fallback;
  return common::to_int(value, fallback);
}

bool setting_flag(const Json& options, const std::string& key, bool fallback) {
  // Tests for the key itself because option_value gives null both for an absent key and for a
  // stored null, which must differ here.
  if (!options.is_object() || !options.contains(key)) return fallback;
  return common::truthy(options.at(key));
}

double setting_float_exact(const Json& options, const std::string& key, double fallback) {
  // Without the is_unset test, a configured 0 reaches the conversion.
  return common::to_float(option_value(options, key), fallback);
}

long long setting_int_exact(const Json& options, const std::string& key, long long fallback) {
  return common::to_int(option_value(options, key), fallback);
}

}  // namespace sonotrim::cleaner
