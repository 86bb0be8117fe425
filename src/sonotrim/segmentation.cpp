/*
 * Works on lists of time ranges: finds the gaps between them, drops the short ones and turns
 * silences into numbered response segments. Rounding to 6 decimals happens only on output, after
 * the offset is added.
 */
#include "sonotrim/segmentation.hpp"

#include <algorithm>

#include "common/numbers.hpp"

namespace sonotrim::analysis {
namespace {

// The cursor marks the end of what is covered so far. Ranges 1-2, 1.5-4 and 6-7 with a total of 10
// give 0-1, 4-6 and 7-10. Taking the maximum keeps a range nested in an earlier one from moving
// the cursor back.
Ranges complement(const Ranges& ranges, std::optional<double> total_duration) {
  Ranges out;
  double cursor = 0.0;
  for (const Range& r : ranges) {
    if (r.start > cursor) out.push_back({cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (total_duration && *total_duration > cursor) out.push_back({cursor, *total_duration});
  return out;
}

}  // namespace

Ranges invert_to_speech(const Ranges& silences, std::optional<double> total_duration) {
  return complement(silences, total_duration);
}

Ranges invert_to_silence(const Ranges& speech, std::optional<double> total_duration) {
  return complement(speech, total_duration);
}

Ranges filter_short_speech(const Ranges& speech, double min_keep) {
  if (!(min_keep > 0.0)) return speech;
  Ranges out;
  for (const Range& r : speech) {
    if (r.end - r.start >= min_keep) out.push_back(r);
  }
  return out;
}

SegmentsResult build_segments(const Ranges& silences, double offset) {
  SegmentsResult result;
  result.ranges = Json::array();
  result.segments = Json::array();
  long long next_id = 1;
  for (const Range& s : silences) {
    Range shifted{s.start + offset, s.end + offset};
    // Skipped before an id is taken, so ids run on from 1 without gaps.
    if (!shifted.valid()) continue;
    double start = common::round_to(shifted.start, 6);
    double end = common::round_to(shifted.end, 6);
    result.ranges.push_back(Json::array({start, end}));
    Json segment = Json::object();
    segment["id"] = next_id++;
    segment["startSeconds"] = start;
    segment["endSeconds"] = end;
    // Rounded from the exact length, so it can differ from endSeconds minus startSeconds in the
    // last decimal.
    segment["durationSeconds"] = common::round_to(shifted.end - shifted.start, 6);
    result.segments.push_back(std::move(segment));
    result.total_seconds += shifted.end - shifted.start;
  }
  return result;
}

Json offset_ranges(const Ranges& ranges, double offset) {
  Json out = Json::array();
  for (const Range& r : ranges) {
    out.push_back(Json::array({common::round_to(r.start + offset, 6), common::round_to(r.end + offset, 6)}));
  }
  return out;
}

}  // namespace sonotrim::analysis
