#pragma once
// Complements of range lists and the conversion of silent ranges into response segments.
#include <optional>

#include "analysis/analysis_types.hpp"
#include "analysis/ranges.hpp"
#include "common/json.hpp"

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

// The chunk plan of pass-1 recognition: chunks of `chunk_length` that start `chunk_length -
// overlap` apart (at least 0.1 s). A tail shorter than `min_length` is not planned on its own:
// the last chunk is extended to the total instead, so the end of the audio is always covered.
// No total, or a total of 0 or less, gives no chunks (and so does a total shorter than
// `min_length`); a chunk length of 0 or less gives the one chunk [0, total].
Ranges build_chunk_ranges(std::optional<double> total, double chunk_length, double overlap,
                          double min_length);

// Segments sorted by start (stable) with the repeats of a chunk overlap removed: a segment whose
// start is within `tolerance` of the last kept one's and whose trimmed, lower-cased text is the
// same (and not empty) is dropped, and the kept segment takes over its end when that is later.
Segments dedupe_segments(const Segments& segments, double tolerance);

}  // namespace sonotrim::analysis
