/*
 * Turns time ranges into JSON pairs and back, with a non-array input giving an empty list.
 */
#include "common/timeline.hpp"

#include "common/loose.hpp"

namespace sonotrim::common {

Json ranges_to_json(const Ranges& ranges) {
  Json out = Json::array();
  for (const Range& r : ranges) out.push_back(Json::array({r.start, r.end}));
  return out;
}

Ranges ranges_from_json(const Json& value) {
  Ranges out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (!item.is_array() || item.size() < 2) continue;
    auto start = read_fraction(item[0]);
    auto end = read_fraction(item[1]);
    // Tests whether both values could be read, not whether they are nonzero, so a start of 0 is
    // kept.
    if (!start || !end) continue;
    out.push_back({*start, *end});
  }
  return out;
}

}  // namespace sonotrim::common
