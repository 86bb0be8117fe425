#pragma once
// Number helpers: rounding and fixed formatting on the exact binary value.
#include <string>

namespace sonotrim::common {

// Round half to even on the exact binary value to `digits` decimals (2.675 → 2.67).
double round_to(double value, int digits);
// "%.*f" formatting.
std::string format_fixed(double value, int digits);
// True when the value is finite.
bool is_finite(double value);

}  // namespace sonotrim::common
