#pragma once
// Complements of range lists and the conversion of silent ranges into response segments.
#include <optional>

#include "common/json.hpp"
#include "sonotrim/ranges.hpp"

namespace sonotrim::analysis {

// The complement of ranges sorted by start, from 0 to the total (the tail only when the total
// is known).
Ranges invert_to_speech(const Ranges& silences, std::optional<double> total_duration);
Ranges invert_to_silence(const Ranges& speech, std::optional<double> total_duration);
// Ranges at least min_keep long; min_keep <= 0 keeps everything.
Ranges filter_short_speech(const Ranges& speech, double min_keep);

struct SegmentsResult {
  Json ranges;                 // [[start, end], ...] shifted and rounded to 6 decimals
  Json segments;               // [{id, startSeconds, endSeconds, durationSeconds}, ...]
  double total_seconds = 0.0;  // sum of the unrounded silent lengths
};
SegmentsResult build_segments(const Ranges& silences, double offset);
// Each range shifted by offset, both ends rounded to 6 decimals; a JSON list of pairs.
Json offset_ranges(const Ranges& ranges, double offset);

}  // namespace sonotrim::analysis
