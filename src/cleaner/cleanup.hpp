#pragma once
// Cut-range cleanup: handles, clamping against phrases, micro-cut and start-artifact drops, the
// final repair of boundaries that fall inside words, the boundary check, and the finishing
// sequence that applies them in their fixed order.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "cleaner/phrases.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

// Each range widened by the handle on both sides (never before 0); empty results dropped.
RangeList apply_handle_ranges(const RangeList& ranges, double handle_sec);
// Keeps every range with end > start (none is shortened) and reports the clamp statistics.
std::pair<RangeList, Json> apply_universal_clamp_with_stats(const RangeList& ranges,
                                                            const std::vector<Phrase>& phrases,
                                                            double safety_buffer = 0.15);
// Drops ranges shorter than min_len_sec; records microCutsDropped / microCutsMinSec into stats.
RangeList drop_micro_cuts(const RangeList& ranges, double min_len_sec, Json* stats = nullptr);
// Moves boundaries inside sane words to the word edges, keeps everything within
// [0, total duration] and merges the result (0.1 s tolerance).
std::pair<RangeList, Json> repair_ranges_boundaries_against_words(
    const RangeList& ranges, const Json& words, std::optional<double> max_word_sec, double eps = 0.001,
    std::optional<double> total_duration = std::nullopt, std::size_t sample_limit = 10);
// Drops cuts that start within the first window of the audio and are shorter than min_cut_sec.
std::pair<RangeList, Json> drop_start_artifact_ranges(const RangeList& ranges, double start_window_sec = 0.1,
                                                      double min_cut_sec = 0.12,
                                                      std::size_t sample_limit = 10);
// Counts the boundaries that still fall inside words.
Json check_boundaries_inside_words(const RangeList& ranges, const Json& words,
                                   std::optional<double> max_word_sec = std::nullopt,
                                   std::size_t sample_limit = 10, bool sane_only = true);

// Takes every kept word out of the ranges: a word is kept when less than half of it lies in the
// cut decisions `decided` (the raw cuts before any widening). A range that reaches into a kept
// word ends at its edge; one that spans a kept word is split around it; trimmed pieces shorter
// than min_piece_sec are dropped. `trimmed` counts the ranges changed.
RangeList keep_kept_words_whole(const RangeList& ranges, const RangeList& decided, const Json& words,
                                double min_piece_sec, long long* trimmed = nullptr);

// Inputs and outputs of the finishing sequence for cut ranges.
struct CutFinishInputs {
  RangeList raw_ranges;
  const std::vector<Phrase>* phrases = nullptr;
  const Json* words = nullptr;  // normalised words
  double handle_sec = 0.1;
  double clamp_guard = 0.0;
  double micro_cut_sec = 0.08;
  Json* harsh_cuts = nullptr;  // settings in, counters and samples out
  std::optional<double> max_word_sec;
  std::optional<double> total_duration_hint;
  double start_artifact_window_sec = 0.1;
  double start_artifact_min_cut_sec = 0.12;
};
struct CutFinishResult {
  RangeList merged_ranges;
  RangeList handled_ranges;
  RangeList final_ranges;
  Json clamp_stats;
  Json repair_stats;
  Json start_artifact_stats;
  Json boundary_samples;
  Json boundary_diagnostics;
};
// merge -> handles -> merge -> clamp -> micro cuts -> (snap -> clamp -> micro cuts) -> repair ->
// kept words whole -> start artifacts -> boundary check. Handles and snapping only widen a cut
// over words the cut decisions remove, never into a kept word.
CutFinishResult finalize_cut_ranges(const CutFinishInputs& inputs);

}  // namespace sonotrim::cleaner
