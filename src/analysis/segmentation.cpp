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

std::string segment_text_key(const Json& segment) {
  const Json& text = common::member(segment, "text");
  if (text.is_null()) return {};
  return common::lower(common::trim(common::plain_text(text)));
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

Json dedupe_segments(const Json& segments, double tolerance) {
  Json out = Json::array();
  if (!segments.is_array()) return out;
  std::vector<const Json*> order;
  for (const Json& segment : segments) order.push_back(&segment);
  auto start_of = [](const Json& segment) { return common::read_fraction(common::member(segment, "start")); };
  std::stable_sort(order.begin(), order.end(), [&](const Json* a, const Json* b) {
    return start_of(*a).value_or(0.0) < start_of(*b).value_or(0.0);
  });
  for (const Json* segment : order) {
    if (!out.empty()) {
      Json& last = out.back();
      const auto last_start = start_of(last);
      const auto this_start = start_of(*segment);
      const std::string text = segment_text_key(*segment);
      if (last_start && this_start && std::abs(*this_start - *last_start) <= tolerance && !text.empty() &&
          text == segment_text_key(last)) {
        const auto last_end = common::read_fraction(common::member(last, "end"));
        const auto this_end = common::read_fraction(common::member(*segment, "end"));
        if (last_end && this_end && *this_end > *last_end) last["end"] = (*segment)["end"];
        continue;
      }
    }
    out.push_back(*segment);
  }
  return out;
}

}  // namespace sonotrim::analysis
