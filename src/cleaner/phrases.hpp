#pragma once
// The cleaner's word stream: flattening of recogniser segments, repair of word timings with
// their counters, the word boundary index, and snapping of cut ranges to whole words.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {

// Merge tolerances: cleanup merges cuts less than 0.1 s apart (cutting the audio between them);
// the word-aligned merge after snapping only joins cuts that touch.
inline constexpr double kCleanupMergeGapSec = 0.1;
inline constexpr double kPhraseMergeGapSec = 1e-6;
// Sorted by start (stable); a range starting at most gap_sec after the last merged end joins it.
RangeList merge_ranges(const RangeList& ranges, double gap_sec = kCleanupMergeGapSec);

// Cleaner words {word, start, end, segment_index} in segment order. Words without text or
// without any time are skipped; words far before their segment's start are taken as relative
// to it.
Json flatten_words(const Json& segments);

// {total, valid, tooLong, maxDuration}: valid words have both times and a positive duration.
Json collect_word_duration_stats(const Json& words, double max_word_sec);

// Time-ordered copies of the words with repaired times: missing starts recovered from ends,
// overlaps with the previous word removed, missing or invalid ends given the fallback duration,
// every word at least the minimum long, overlong words and words running into the next word cut
// back. A limit of 0 (or NaN) takes its default. The counters and samples go into `diagnostics`
// when given.
Json normalize_word_timings(const Json& words, double max_word_sec, double fallback_dur_sec,
                            double min_dur_sec, Json* diagnostics = nullptr);

// Appends the item unless the list is absent or already holds `limit` items.
void append_limited_sample(Json* samples, const Json& item, std::size_t limit = 10);

// Element-wise mean of the vectors with the first vector's dimension; empty when none counts.
semantic_embed::EmbeddingVector mean_vector(const std::vector<semantic_embed::EmbeddingVector>& vectors);
// The vector scaled to unit length (unchanged when its length is zero).
semantic_embed::EmbeddingVector normalize_vector(const semantic_embed::EmbeddingVector& vector);

// ---- word boundaries ------------------------------------------------------------------------

// A word with valid times (end > start), as seen by the boundary checks.
struct BoundaryWord {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};
struct WordBoundaryIndex {
  std::vector<BoundaryWord> words;  // sorted by (start, end)
  std::vector<double> starts;
};
WordBoundaryIndex prepare_word_boundary_index(const Json& words);
// The word strictly containing the time (more than 1e-6 s inside both edges), or null.
const BoundaryWord* find_word_containing_boundary(double time, const WordBoundaryIndex& index);
// end - start, at least 0.
double word_duration(const BoundaryWord& word);
// Positive duration of at most max_word_sec + max(1e-6, eps); without a positive maximum every
// word of positive duration is sane.
bool is_sane_word(const BoundaryWord& word, std::optional<double> max_word_sec, double eps = 0.001);
// Appends a boundary-inside sample while the list holds fewer than `limit` items. `reason` may
// be empty (written as null).
void append_boundary_inside_sample(Json& samples, const std::string& boundary_type, double range_start,
                                   double range_end, double boundary, const BoundaryWord& word,
                                   const std::string& action, bool sane, const std::string& reason,
                                   std::size_t limit = 10);

// Moves cut boundaries that fall inside words out to the word edges (widening the cut), under
// the settings of the harsh-cuts record (`forceSnapInsideWord`, `forceSnapMaxSec`, `maxWordSec`),
// and counts into it; the result is merged with the touch tolerance.
RangeList snap_ranges_to_words(const RangeList& ranges, const Json& words, double max_snap_ms,
                               Json& harsh_cuts);

}  // namespace sonotrim::cleaner
