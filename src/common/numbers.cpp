#include "common/numbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sonotrim::common {

std::string format_fixed(double value, int digits) {
  if (digits < 0) digits = 0;
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", digits, value);
  if (n >= 0 && n < static_cast<int>(sizeof small)) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), "%.*f", digits, value);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value half to even, which is the rounding wanted here.
  const double rounded = std::strtod(format_fixed(value, digits).c_str(), nullptr);
  return rounded == 0.0 ? std::copysign(0.0, value) : rounded;
}

bool is_finite(double value) {
  return std::isfinite(value);
}

}  // namespace sonotrim::common
