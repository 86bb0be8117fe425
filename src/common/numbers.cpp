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
  // Fast path: away from a tie, the scaled product's rounding error (below 1.2e-8 for products
  // under 1e8) cannot change the rounding direction, and k / 10^n is the double nearest to the
  // decimal k·10^-n, which is what parsing the printed digits gives.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (digits >= 0 && digits <= 8) {
    const double scale = kPow10[digits];
    const double scaled = value * scale;
    if (std::fabs(scaled) < 1e8) {
      const double whole = std::floor(scaled);
      const double frac = scaled - whole;
      if (std::fabs(frac - 0.5) > 1e-7) {
        const double rounded = (frac > 0.5 ? whole + 1.0 : whole) / scale;
        return rounded == 0.0 ? std::copysign(0.0, value) : rounded;
      }
    }
  }
  // printf rounds the exact binary value half to even, which is the rounding wanted here.
  const double rounded = std::strtod(format_fixed(value, digits).c_str(), nullptr);
  return rounded == 0.0 ? std::copysign(0.0, value) : rounded;
}

bool is_finite(double value) {
  return std::isfinite(value);
}

}  // namespace sonotrim::common
