/*
 * Converts times on a timeline that still has its silences to the timeline without them, and uses
 * this to find removed phrases that no cut reaches. The validator maps cuts and phrases through
 * the same mapper, so the two can be compared directly.
 */
#include "analysis/timebase_mapping.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis {

// The silences must not overlap, because their lengths are summed and the binary search needs the
// ends in ascending order as well. Empty and inverted ranges are dropped first.
std::function<double(double)> build_pre_to_post_mapper(const Ranges& silences) {
  Ranges kept;
  for (const Range& s : silences) {
    if (s.end > s.start) kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  if (kept.empty()) return [](double t) { return t; };

  struct Table {
    std::vector<double> starts, ends, removed;  // removed[i]: silent time up to and including i
  };
  // The returned function and its copies share this table, which keeps it alive after the builder
  // returns.
  auto table = std::make_shared<Table>();
  double sum = 0.0;
  for (const Range& s : kept) {
    sum += s.end - s.start;
    table->starts.push_back(s.start);
    table->ends.push_back(s.end);
    table->removed.push_back(sum);
  }
  return [table](double t) {
    // k: number of silences ending at or before t.
    const auto k = static_cast<std::size_t>(std::upper_bound(table->ends.begin(), table->ends.end(), t) -
                                            table->ends.begin());
    double shift = k == 0 ? 0.0 : table->removed[k - 1];
    // Inside a silence only the part before t is taken off, so the whole silence maps to one
    // point. With [2, 3] and [5, 7], t = 6 has k = 1 and shift 1 + 1, giving 4; t = 8 has shift 3,
    // giving 5.
    if (k < table->starts.size() && t > table->starts[k])
      shift += std::min(t, table->ends[k]) - table->starts[k];
    return t - shift;
  };
}

bool ranges_overlap(double a_start, double a_end, double b_start, double b_end) {
  // Ranges that only touch do not overlap, but a zero-length range strictly inside the other does.
  return !(a_end <= b_start || b_end <= a_start);
}

Json validate_removed_ranges_post(const Json& summary, const Ranges& retake_ranges,
                                  const std::string& timebase, const Ranges& silences,
                                  std::size_t sample_limit) {
  Json result = Json::object();
  result["removedNoRangeAfterPostCount"] = 0;
  result["removedNoRangeAfterPostSamples"] = Json::array();
  result["removedNoPostOverlapCount"] = 0;
  result["removedNoPostOverlapSamples"] = Json::array();

  const Json& decisions = common::member(summary, "phraseDecisions");
  if (!decisions.is_array() || decisions.empty()) return result;
  // Without a "pre" timebase and silences there is nothing to map, so the zero counts are
  // returned.
  if (timebase != "pre" || silences.empty()) return result;

  auto to_post = build_pre_to_post_mapper(silences);
  Ranges post_cuts;
  for (const Range& cut : retake_ranges) {
    Range mapped{to_post(cut.start), to_post(cut.end)};
    // A cut that lies wholly in silence shrinks to a point and can cover nothing.
    if (mapped.end > mapped.start) post_cuts.push_back(mapped);
  }

  long long count = 0;
  Json samples = Json::array();
  for (const Json& decision : decisions) {
    if (!common::truthy(common::member(decision, "removed"))) continue;
    auto start = common::read_fraction(common::member(decision, "start"));
    auto end = common::read_fraction(common::member(decision, "end"));
    if (!start || !end) continue;
    const double post_start = to_post(*start);
    const double post_end = to_post(*end);
    // A phrase inside the silence [5, 7] of the example above becomes the point 4. A cut [4.5,
    // 7.5] maps to [3.5, 4.5] and covers it.
    const bool covered = std::any_of(post_cuts.begin(), post_cuts.end(), [&](const Range& cut) {
      return ranges_overlap(post_start, post_end, cut.start, cut.end);
    });
    if (covered) continue;
    ++count;
    // The limit applies to the samples alone; the count goes on.
    if (samples.size() < sample_limit) {
      const Json& text = common::member(decision, "text");
      samples.push_back(Json{{"index", common::member(decision, "index")},
                             {"start", decision.at("start")},
                             {"end", decision.at("end")},
                             {"postStart", common::round_to(post_start, 6)},
                             {"postEnd", common::round_to(post_end, 6)},
                             {"text", text.is_null() ? Json("") : text}});
    }
  }
  result["removedNoPostOverlapCount"] = count;
  result["removedNoPostOverlapSamples"] = std::move(samples);
  return result;
}

}  // namespace sonotrim::analysis
