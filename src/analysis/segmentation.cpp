/*
 * Turns range lists into their gaps, into JSON segments and into chunk plans, and removes repeated
 * segments. Both inversions share one helper that walks its input once with a cursor, so that
 * input has to be sorted by start, though overlapping ranges are fine. No function keeps state
 * between calls or changes its input.
 */
#include "analysis/segmentation.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// With [2, 3] and [5, 6] and a total of 8 this gives [0, 2], [3, 5] and [6, 8]. The cursor holds
// the furthest end so far, so a range nested in an earlier one cannot move it back.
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

std::string segment_text_key(const retakes::Segment& segment) {
  return common::lower(common::trim(segment.text));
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
    if (!shifted.valid()) continue;
    double start = common::round_to(shifted.start, 6);
    double end = common::round_to(shifted.end, 6);
    result.ranges.push_back(Json::array({start, end}));
    Json segment = Json::object();
    segment["id"] = next_id++;
    segment["startSeconds"] = start;
    segment["endSeconds"] = end;
    // Taken from the unrounded ends, so it can differ in the last decimal from endSeconds minus
    // startSeconds.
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

Ranges build_chunk_ranges(std::optional<double> total, double chunk_length, double overlap,
                          double min_length) {
  Ranges chunks;
  if (!total || !(*total > 0.0)) return chunks;
  if (!(chunk_length > 0.0)) return {{0.0, *total}};
  // The floor keeps the loop moving when the overlap reaches the chunk length. With length 30,
  // overlap 5 and minimum 10 the step is 25: a total of 62 gives [0, 30], [25, 55], [50, 62],
  // while 58 leaves a tail of 8 and gives [0, 30], [25, 58].
  const double step = std::max(0.1, chunk_length - std::max(0.0, overlap));
  for (double cursor = 0.0; cursor < *total; cursor += step) {
    const double end = std::min(*total, cursor + chunk_length);
    if (end - cursor < min_length) {
      // The tail is too short for a chunk of its own: the chunk before it covers it.
      if (!chunks.empty()) chunks.back().end = *total;
      break;
    }
    chunks.push_back({cursor, end});
  }
  return chunks;
}

Segments dedupe_segments(const Segments& segments, double tolerance) {
  std::vector<const retakes::Segment*> order;
  for (const retakes::Segment& segment : segments) order.push_back(&segment);
  std::stable_sort(order.begin(), order.end(),
                   [](const retakes::Segment* a, const retakes::Segment* b) { return a->start < b->start; });
  Segments out;
  for (const retakes::Segment* segment : order) {
    if (!out.empty()) {
      retakes::Segment& last = out.back();
      const std::string text = segment_text_key(*segment);
      // The start of the kept segment never moves, so repeats cannot drift: with tolerance 0.3 and
      // equal texts at 10.0, 10.2 and 10.4, the second is dropped and the third is kept.
      if (std::abs(segment->start - last.start) <= tolerance && !text.empty() &&
          text == segment_text_key(last)) {
        if (segment->end > last.end) last.end = segment->end;
        continue;
      }
    }
    out.push_back(*segment);
  }
  return out;
}

}  // namespace sonotrim::analysis
