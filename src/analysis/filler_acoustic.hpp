#pragma once
// The acoustic side of the filler pass and its range rules: short sound stretches between
// silences as filler candidates, the filter against recognised words, the frequency rule for
// filler words and the trailing-ellipsis range of a segment.
#include <optional>
#include <string>

#include "analysis/ranges.hpp"
#include "common/json.hpp"
#include "common/pcm_wav.hpp"

namespace sonotrim::analysis {

struct AcousticCandidates {
  Ranges ranges;
  Json metadata;    // {durationSeconds, candidateCount, keptCount}
  Ranges silences;  // the silences the stretches lie between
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

// What a candidate must sound like to be cut where no transcript can vet it. A hesitation ("um",
// "uh", "э-э") is one sustained voiced sound said in a pause: a real pause on each side, at an
// even level, without the hiss of a fricative or the burst of a stop. A short word, or the piece
// of a word between two stop closures, fails at least one of these.
struct FilledPauseRules {
  double min_pause_sec = 0.2;         // silence on each side (the file's ends count as pauses)
  double max_high_share = 0.1;        // energy above 3 kHz (90th percentile of its 20 ms frames)
  double max_level_spread_db = 15.0;  // level range of its loud frames (90th - 10th percentile)
};

// The candidates that pass the filled-pause rules. `silences` are the silences of the candidate
// search; without audio (or at a rate too low to see 3 kHz) only the pause rule applies.
Ranges keep_filled_pauses(const Ranges& candidates, const Ranges& silences, common::PcmWavReader* audio,
                          const FilledPauseRules& rules = {});

// The acoustic filler ranges of a run with a transcript: the candidates that pass the word
// filter, where one under a recognised filler word is vouched for by the transcript and one under
// no word (often a word the recogniser missed, or a word's sound past its recognised end) must
// also pass the filled-pause rules.
Ranges acoustic_filler_ranges(const AcousticCandidates& found, const Ranges& all_word_ranges,
                              const Ranges& filler_word_ranges, common::PcmWavReader* audio);

// The ranges that belong to a run of at least `threshold` ranges starting within `window_sec`
// of the run's first one, in start order. A window or threshold <= 0 returns the input as it is.
Ranges filter_ranges_by_frequency(const Ranges& ranges, double window_sec = 90.0, long long threshold = 5);

// The range of a segment of one or two meaningful words that trails off with an ellipsis.
std::optional<Range> segment_ellipsis_range(const Json& segment);

// True when the text has a Latin or basic Cyrillic letter (А-Я, а-я, Ё, ё) or a digit.
bool is_meaningful_text(const std::string& text);

}  // namespace sonotrim::analysis
