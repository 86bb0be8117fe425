#pragma once
// Time-range algebra shared by every cut producer: padding, merging, clamping, aggregation,
// closing of short keeps, keep padding and splitting of overlong cuts. All operations are pure.
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/timeline.hpp"

namespace sonotrim::analysis {

using common::kRangeTolerance;
using common::Range;
using common::Ranges;
using common::ranges_from_json;
using common::ranges_to_json;

// A range list together with the statistics map of the operation that made it.
struct RangesWithStats {
  Ranges ranges;
  Json stats;
};

// Split points stay this far from the ends of a cut.
inline constexpr double kSplitMargin = 0.001;

// Each silence [s, e] becomes [s + out_pad, e - in_pad]; invalid results are dropped.
Ranges apply_padding(const Ranges& silences, double out_pad, double in_pad);
// Sorted by start (stable); a range starting at most `gap` after the current end extends it.
Ranges merge_by_gap(const Ranges& ranges, double gap);
// With both bounds given, each range is limited to [min, max] and kept when valid.
Ranges clamp_ranges(const Ranges& ranges, std::optional<double> min, std::optional<double> max);
// Clamped, invalid dropped, sorted by (start, end), duplicates and contained ranges dropped,
// then merged by gap.
Ranges aggregate_ranges(const Ranges& ranges, double merge_gap, std::optional<double> min,
                        std::optional<double> max);
// Closes keeps shorter than the minimum between cuts. Stats: enabled, mergedGaps, hardMerged,
// softMerged, extendedStart, extendedEnd.
RangesWithStats apply_min_keep_to_cut_ranges(const Ranges& cuts, double min_keep, double hard_min,
                                             std::optional<double> total_duration);
// Shrinks each cut by keep padding on both sides. Stats: enabled, removed, adjusted.
RangesWithStats shrink_ranges_by_padding(const Ranges& cuts, double left_pad, double right_pad,
                                         std::optional<double> total_duration);
// Splits cuts longer than max_length, preferring silence midpoints near the target.
// Stats: enabled, splits, silenceSplits, fallbackSplits.
RangesWithStats split_ranges_by_silence(const Ranges& cuts, const Ranges& silences, double max_length,
                                        std::optional<double> total_duration);

}  // namespace sonotrim::analysis
