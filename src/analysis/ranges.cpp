/*
 * Turns lists of time ranges into cleaned lists: padded, merged, clamped, stripped of duplicates,
 * closed over short gaps, shrunk or split. merge_by_gap and clamp_ranges are the building blocks,
 * and aggregate_ranges chains them around a sort and a pass that drops contained ranges. The
 * functions that return RangesWithStats hand the cuts back untouched, with enabled false, when the
 * list is empty or the governing limit or padding comes to 0. Inputs are not modified and no state
 * is shared, so calls may come in any order.
 */
#include "analysis/ranges.hpp"

#include <algorithm>
#include <cmath>

#include "common/loose.hpp"

namespace sonotrim::analysis {
namespace {

// NaN and both infinities become 0, which for min_keep, max_length and the two pads means switched
// off; an infinite max_length therefore disables splitting.
double non_negative(double value) {
  return std::isfinite(value) ? std::max(0.0, value) : 0.0;
}

bool by_start_then_end(const Range& a, const Range& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.end < b.end;
}

}  // namespace

// Padding shortens a silence from both ends: with out_pad 0.22 and in_pad 0.12, [1.0, 3.0] becomes
// [1.22, 2.88], while [5.0, 5.3] would become [5.22, 5.18], whose ends have crossed.
Ranges apply_padding(const Ranges& silences, double out_pad, double in_pad) {
  Ranges out;
  for (const Range& s : silences) {
    Range padded{s.start + out_pad, s.end - in_pad};
    if (padded.valid()) out.push_back(padded);
  }
  return out;
}

Ranges merge_by_gap(const Ranges& ranges, double gap) {
  Ranges out;
  if (ranges.empty()) return out;
  Ranges sorted = ranges;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  Range current = sorted.front();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Range& next = sorted[i];
    // The difference is negative for overlapping ranges, so a gap of 0 still joins overlapping and
    // touching ranges.
    if (next.start - current.end <= gap) {
      // A contained range can end earlier than the current one: [0, 10] followed by [2, 5] must
      // stay [0, 10].
      current.end = std::max(current.end, next.end);
    } else {
      out.push_back(current);
      current = next;
    }
  }
  // The loop stores a group only when the next one begins, so the last group is stored here.
  out.push_back(current);
  return out;
}

Ranges clamp_ranges(const Ranges& ranges, std::optional<double> min, std::optional<double> max) {
  // One bound alone limits nothing: the list comes back as it is, with any invalid ranges still in
  // it.
  if (!min || !max) return ranges;
  Ranges out;
  for (const Range& r : ranges) {
    Range c{std::max(*min, r.start), std::min(*max, r.end)};
    if (c.valid()) out.push_back(c);
  }
  return out;
}

Ranges aggregate_ranges(const Ranges& ranges, double merge_gap, std::optional<double> min,
                        std::optional<double> max) {
  if (ranges.empty()) return {};
  Ranges cleaned;
  for (const Range& r : clamp_ranges(ranges, min, max)) {
    // Needed when a bound is absent, because clamp_ranges then returns its input unfiltered.
    if (r.valid()) cleaned.push_back(r);
  }
  std::stable_sort(cleaned.begin(), cleaned.end(), by_start_then_end);
  Ranges unique;
  for (const Range& r : cleaned) {
    if (!unique.empty()) {
      // Starts ascend and contained ranges are skipped, so the last stored range also reaches
      // furthest and is the only one to compare with.
      Range& last = unique.back();
      bool same = std::fabs(r.start - last.start) <= kRangeTolerance &&
                  std::fabs(r.end - last.end) <= kRangeTolerance;
      if (same) continue;
      if (r.start >= last.start && r.end <= last.end) continue;
      // With equal starts the shorter range sorts first, so the longer one replaces it: [1, 2]
      // then [1, 3] leaves [1, 3].
      if (r.start <= last.start && r.end >= last.end) {
        last = r;
        continue;
      }
    }
    unique.push_back(r);
  }
  return merge_by_gap(unique, merge_gap);
}

// With min_keep 0.3, hard_min 0.1 and a total of 5.06, the cuts [0.05, 1], [1.08, 2], [2.25, 3],
// [4, 5] become [0, 3] and [4, 5.06]: the gap of 0.08 is a hard merge, 0.25 a soft one, 1.0 stays,
// and both outer edges are extended.
RangesWithStats apply_min_keep_to_cut_ranges(const Ranges& cuts, double min_keep, double hard_min,
                                             std::optional<double> total_duration) {
  RangesWithStats result;
  if (cuts.empty() || !total_duration) {
    result.ranges = cuts;
    result.stats = {{"enabled", false}, {"mergedGaps", 0}, {"extendedStart", false}, {"extendedEnd", false}};
    return result;
  }
  const double total = *total_duration;
  min_keep = non_negative(min_keep);
  hard_min = non_negative(hard_min);
  // A min_keep of 0 turns the whole step off, even when hard_min is above 0.
  if (min_keep == 0.0) {
    result.ranges = cuts;
    result.stats = {{"enabled", false}, {"mergedGaps", 0},        {"hardMerged", 0},
                    {"softMerged", 0},  {"extendedStart", false}, {"extendedEnd", false}};
    return result;
  }
  Ranges cleaned;
  for (const Range& c : cuts) {
    Range r{std::max(0.0, c.start), std::min(total, c.end)};
    if (r.valid()) cleaned.push_back(r);
  }
  if (cleaned.empty()) {
    result.stats = {{"enabled", true}, {"mergedGaps", 0}, {"extendedStart", false}, {"extendedEnd", false}};
    return result;
  }
  std::stable_sort(cleaned.begin(), cleaned.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  bool extended_start = false;
  bool extended_end = false;
  // The keep before the first cut is swallowed only up to hard_min; min_keep does not apply at the
  // two ends of the timeline.
  if (cleaned.front().start <= hard_min) {
    extended_start = cleaned.front().start != 0.0;
    cleaned.front().start = 0.0;
  }
  long long merged_gaps = 0, hard_merged = 0, soft_merged = 0;
  Ranges merged;
  Range current = cleaned.front();
  for (std::size_t i = 1; i < cleaned.size(); ++i) {
    const Range& next = cleaned[i];
    double gap = next.start - current.end;
    if (gap <= hard_min) {
      // Overlapping or touching cuts are joined as well, but no keep was closed, so they are not
      // counted.
      if (gap > 0.0) {
        ++merged_gaps;
        ++hard_merged;
      }
      current.end = std::max(current.end, next.end);
    } else if (gap <= min_keep) {
      ++merged_gaps;
      ++soft_merged;
      current.end = std::max(current.end, next.end);
    } else {
      merged.push_back(current);
      current = next;
    }
  }
  merged.push_back(current);
  if (total - merged.back().end <= hard_min) {
    extended_end = merged.back().end < total;
    merged.back().end = total;
  }
  for (const Range& r : merged) {
    Range c{std::max(0.0, r.start), std::min(total, r.end)};
    if (c.valid()) result.ranges.push_back(c);
  }
  result.stats = {
      {"enabled", true},           {"mergedGaps", merged_gaps},       {"hardMerged", hard_merged},
      {"softMerged", soft_merged}, {"extendedStart", extended_start}, {"extendedEnd", extended_end}};
  return result;
}

RangesWithStats shrink_ranges_by_padding(const Ranges& cuts, double left_pad, double right_pad,
                                         std::optional<double> total_duration) {
  RangesWithStats result;
  left_pad = non_negative(left_pad);
  right_pad = non_negative(right_pad);
  if (cuts.empty() || (left_pad == 0.0 && right_pad == 0.0)) {
    result.ranges = cuts;
    result.stats = {{"enabled", false}, {"removed", 0}, {"adjusted", 0}};
    return result;
  }
  long long removed = 0, adjusted = 0;
  for (const Range& c : cuts) {
    Range r{std::max(0.0, c.start), total_duration ? std::min(*total_duration, c.end) : c.end};
    if (!r.valid()) {
      ++removed;
      continue;
    }
    // With pads of 0.2 on both sides, [2.0, 2.5] shrinks to [2.2, 2.3], while the ends of [3.0,
    // 3.3] cross and the cut counts as removed.
    Range shrunk{r.start + left_pad, r.end - right_pad};
    if (total_duration) {
      // std::clamp requires its upper bound not to be below the lower one, hence the max with 0
      // for a negative duration.
      shrunk.start = std::clamp(shrunk.start, 0.0, std::max(0.0, *total_duration));
      shrunk.end = std::clamp(shrunk.end, 0.0, std::max(0.0, *total_duration));
    }
    if (!shrunk.valid()) {
      ++removed;
      continue;
    }
    if (!(shrunk == r)) ++adjusted;
    result.ranges.push_back(shrunk);
  }
  result.stats = {{"enabled", true}, {"removed", removed}, {"adjusted", adjusted}};
  return result;
}

// Each pass takes one piece off the front of a cut. With max_length 10, the cut [0, 25] and
// silence midpoints 9.2 and 18, target 10 picks 9.2, the next target 19.2 picks 18, and [18, 25]
// ends the loop. The nearest midpoint may lie beyond the target, so a piece can be longer than
// max_length.
RangesWithStats split_ranges_by_silence(const Ranges& cuts, const Ranges& silences, double max_length,
                                        std::optional<double> total_duration) {
  RangesWithStats result;
  max_length = non_negative(max_length);
  if (cuts.empty() || max_length == 0.0) {
    result.ranges = cuts;
    result.stats = {{"enabled", false}, {"splits", 0}, {"silenceSplits", 0}, {"fallbackSplits", 0}};
    return result;
  }
  struct Silence {
    Range range;
    double mid;
  };
  std::vector<Silence> prepared;
  for (const Range& s : silences) {
    if (std::isfinite(s.start) && std::isfinite(s.end) && s.valid())
      prepared.push_back({s, (s.start + s.end) / 2.0});
  }
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const Silence& a, const Silence& b) { return by_start_then_end(a.range, b.range); });

  long long splits = 0, silence_splits = 0, fallback_splits = 0;
  for (const Range& c : cuts) {
    double start = std::max(0.0, c.start);
    double end = total_duration ? std::min(*total_duration, c.end) : c.end;
    if (!(end > start)) continue;
    // The tolerance keeps rounding error from splitting off a tiny last piece.
    while (end - start > max_length + kRangeTolerance) {
      const double target = start + max_length;
      std::optional<double> best;
      double best_distance = 0.0;
      for (const Silence& s : prepared) {
        if (s.range.start >= end) break;  // sorted by start: none later can overlap
        if (!(s.range.end > start)) continue;
        // A silence can reach past the cut, so its midpoint is pulled to the nearer end; if such a
        // point is chosen, it fails the margin test below and the fixed-length split is used.
        double point = std::clamp(s.mid, start, end);
        double distance = std::fabs(point - target);
        // The strict comparison lets the earlier silence win when two are equally near.
        if (!best || distance < best_distance) {
          best = point;
          best_distance = distance;
        }
      }
      double split;
      if (!best || !(*best > start + kSplitMargin) || !(*best < end - kSplitMargin)) {
        split = std::min(start + max_length, end - kSplitMargin);
        ++fallback_splits;
      } else {
        split = *best;
        ++silence_splits;
      }
      result.ranges.push_back({start, split});
      ++splits;
      start = split;
    }
    if (end > start) result.ranges.push_back({start, end});
  }
  result.stats = {{"enabled", true},
                  {"splits", splits},
                  {"silenceSplits", silence_splits},
                  {"fallbackSplits", fallback_splits}};
  return result;
}

}  // namespace sonotrim::analysis
