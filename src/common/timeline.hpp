#pragma once
// The time range every cut producer and consumer shares: [start, end] in seconds.
#include <vector>

#include "common/json.hpp"

namespace sonotrim::common {

// [start, end] in seconds; valid when end > start.
struct Range {
  double start = 0.0;
  double end = 0.0;
  bool valid() const { return end > start; }
  bool operator==(const Range&) const = default;
};
using Ranges = std::vector<Range>;

// Two ranges within this distance at both ends count as the same; a cut counts as longer than a
// maximum only beyond it.
inline constexpr double kRangeTolerance = 1e-6;

// JSON list of [start, end] pairs (no rounding).
Json ranges_to_json(const Ranges& ranges);
// Items that are lists whose first two members read as fractions; anything else is skipped.
// Validity is not checked here: the operations decide what to do with empty ranges.
Ranges ranges_from_json(const Json& value);

}  // namespace sonotrim::common
