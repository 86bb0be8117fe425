#pragma once
// The acoustic side of the filler pass and its range rules: short sound stretches between
// silences as filler candidates, the filter against recognised words, the frequency rule for
// filler words and the trailing-ellipsis range of a segment.
#include <optional>
#include <string>

#include "analysis/ranges.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

struct AcousticCandidates {
  Ranges ranges;
  Json metadata;  // {durationSeconds, candidateCount, keptCount}
};

// Sound stretches of the whole input between silences (threshold dB, minimum silence 0.06 s)
// that are at least `min_dur_sec` long and, when `max_dur_sec` > 0, at most that long.
// Throws "filler acoustic silencedetect failed: exit code {0}" when FFmpeg fails.
AcousticCandidates run_filler_acoustic_candidates(const std::string& ffmpeg_path,
                                                  const std::string& input_file, double threshold_db,
                                                  double min_dur_sec, double max_dur_sec,
                                                  std::optional<double> total_duration_hint);

// Keeps an acoustic range that overlaps no word range, or that overlaps a filler word range.
Ranges filter_acoustic_ranges_by_words(const Ranges& acoustic_ranges, const Ranges& all_word_ranges,
                                       const Ranges& filler_word_ranges);

// The ranges that belong to a run of at least `threshold` ranges starting within `window_sec`
// of the run's first one, in start order. A window or threshold <= 0 returns the input as it is.
Ranges filter_ranges_by_frequency(const Ranges& ranges, double window_sec = 90.0, long long threshold = 5);

// The range of a segment of one or two meaningful words that trails off with an ellipsis.
std::optional<Range> segment_ellipsis_range(const Json& segment);

// True when the text has a Latin or basic Cyrillic letter (А-Я, а-я, Ё, ё) or a digit.
bool is_meaningful_text(const std::string& text);

}  // namespace sonotrim::analysis
