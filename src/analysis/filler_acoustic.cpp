/*
 * Finds hesitation sounds as short stretches of sound between silences, and offers two further
 * filters for filler ranges. run_filler_acoustic_candidates has FFmpeg list the silences, inverts
 * them and keeps the stretches of fitting length. acoustic_filler_ranges takes that result with
 * the word spans: stretches over ordinary words go, those over a filler word stay, and the rest
 * must pass keep_filled_pauses, which checks the pauses around them and, when audio is usable,
 * their sound. The silences must therefore travel with the candidates. filter_ranges_by_frequency
 * and segment_ellipsis_range work on their own, from range density and from transcript text.
 */
#include "analysis/filler_acoustic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/segmentation.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// Short enough to split a hesitation from the words around it.
constexpr double kAcousticMinSilenceSec = 0.06;

bool overlaps(const Range& a, const Range& b) {
  return a.start < b.end && b.start < a.end;
}

bool overlaps_any(const Range& range, const Ranges& others) {
  return std::any_of(others.begin(), others.end(),
                     [&](const Range& other) { return overlaps(range, other); });
}

bool has_ellipsis(const std::string& text) {
  // The ellipsis may be written as three dots or as the single character, so both are searched
  // for.
  return text.find("...") != std::string::npos || text.find("…") != std::string::npos;
}

bool ends_with_ellipsis(const std::string& text) {
  return common::ends_with(text, "...") || common::ends_with(text, "…");
}

std::optional<double> positive_duration(std::optional<double> value) {
  // Zero, negative, infinite and NaN lengths all count as no duration.
  if (value && std::isfinite(*value) && *value > 0.0) return value;
  return std::nullopt;
}

// Slack for comparing edges, so that a silence and a stretch whose times differ by rounding still
// count as adjoining.
constexpr double kEdgeTolSec = 1e-6;
constexpr double kFrameSec = 0.02;
constexpr double kHighPassHz = 3000.0;
// Frames within this many dB of the loudest frame of a stretch are its sound; the rest is its
// fade in and out.
constexpr double kLoudRangeDb = 20.0;

// The silence that ends where the stretch starts (before) or starts where it ends (after), as a
// length; unbounded at the file's ends, where the recording itself is the pause.
double pause_before(const Range& stretch, const Ranges& silences) {
  if (stretch.start <= kEdgeTolSec) return std::numeric_limits<double>::infinity();
  double longest = 0.0;
  for (const Range& s : silences) {
    // The whole silence is measured: for a stretch starting at 2.0, a silence from 1.7 to 2.0
    // gives 0.3. With no adjoining silence the result is 0.
    if (s.end >= stretch.start - kEdgeTolSec && s.start < stretch.start)
      longest = std::max(longest, s.end - s.start);
  }
  return longest;
}

double pause_after(const Range& stretch, const Ranges& silences, double end_of_audio) {
  if (stretch.end >= end_of_audio - kEdgeTolSec) return std::numeric_limits<double>::infinity();
  double longest = 0.0;
  for (const Range& s : silences) {
    if (s.start <= stretch.end + kEdgeTolSec && s.end > stretch.end)
      longest = std::max(longest, s.end - s.start);
  }
  return longest;
}

// The value below which `share` of the values lie, interpolated between neighbours.
double percentile(std::vector<double> values, double share) {
  // Needs at least one value, since size() - 1 would wrap on an empty list. For 10, 20, 30, 40, 50
  // and a share of 0.9, the position is 3.6, which gives 40 + 10 * 0.6 = 46.
  std::sort(values.begin(), values.end());
  const double at = share * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  // Capped at the last index, so a share of 1 does not read past the end.
  const std::size_t high = std::min(values.size() - 1, low + 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

struct StretchSound {
  double high_share = 0.0;       // 90th percentile of the frames' energy share above 3 kHz
  double level_spread_db = 0.0;  // 90th - 10th percentile of the loud frames' level
};

// A second-order high-pass at 3 kHz (Butterworth) over the samples.
std::vector<double> high_passed(const std::vector<float>& x, double rate) {
  const double w0 = 2.0 * std::numbers::pi * kHighPassHz / rate;
  // Dividing by the square root of 2 sets the Butterworth damping. At a rate of 12000, w0 is a
  // quarter turn, so alpha is about 0.707 and a0 about 1.707.
  const double alpha = std::sin(w0) / std::sqrt(2.0);
  const double c = std::cos(w0);
  const double a0 = 1.0 + alpha;
  // All coefficients are divided by a0 here, so the loop needs no division. b0, b1 and b2 add up
  // to zero, which blocks a constant offset in the samples.
  const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0;
  const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> y(x.size());
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // The older value must be shifted before the newer one is overwritten, or both delays would
    // hold the same sample.
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = out;
    y[i] = out;
  }
  return y;
}

// How the stretch sounds, from its 20 ms frames; nothing when it has fewer than three frames.
std::optional<StretchSound> measure_stretch(common::PcmWavReader& audio, const Range& stretch) {
  const double rate = audio.format().frame_rate;
  const auto first = static_cast<std::uint64_t>(std::floor(std::max(0.0, stretch.start) * rate));
  const auto count = static_cast<std::uint64_t>(std::floor((stretch.end - stretch.start) * rate));
  const std::vector<float> samples = common::read_mono_samples(audio, first, count);
  const auto frame = static_cast<std::size_t>(std::lround(kFrameSec * rate));
  // At 16 kHz a frame is 320 samples, so a stretch needs 960, or 60 ms. The test for zero also
  // keeps the frame loop below from standing still at a very low rate.
  if (frame == 0 || samples.size() < 3 * frame) return std::nullopt;
  // The stretch is filtered as a whole, so the filter's state runs on across frame borders instead
  // of restarting in each frame.
  const std::vector<double> high = high_passed(samples, rate);
  std::vector<double> level_db, share;
  for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
    double energy = 0.0, high_energy = 0.0;
    for (std::size_t i = at; i < at + frame; ++i) {
      energy += double(samples[i]) * samples[i];
      high_energy += high[i] * high[i];
    }
    // The small addend keeps the logarithm and the division below finite for digital silence,
    // which reads as -120 dB.
    energy = energy / static_cast<double>(frame) + 1e-12;
    level_db.push_back(10.0 * std::log10(energy));
    share.push_back(high_energy / static_cast<double>(frame) / energy);
  }
  const double loudest = *std::max_element(level_db.begin(), level_db.end());
  std::vector<double> loud_levels, loud_shares;
  for (std::size_t i = 0; i < level_db.size(); ++i) {
    // With a loudest frame at -18 dB, frames at -38 dB or lower are left out. The loudest frame
    // itself stays, so percentile gets a non-empty list.
    if (level_db[i] <= loudest - kLoudRangeDb) continue;
    loud_levels.push_back(level_db[i]);
    loud_shares.push_back(share[i]);
  }
  return StretchSound{percentile(loud_shares, 0.9),
                      percentile(loud_levels, 0.9) - percentile(loud_levels, 0.1)};
}

}  // namespace

// True once the text holds a Latin letter, a digit or a Russian letter. Punctuation alone, such as
// "...", is not meaningful, and neither are accented Latin letters or other scripts.
bool is_meaningful_text(const std::string& text) {
  for (char32_t cp : common::to_u32(text)) {
    // Ё and ё are tested separately because they lie outside the continuous block from А to я.
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
        (cp >= 0x0410 && cp <= 0x044F) || cp == 0x0401 || cp == 0x0451) {
      return true;
    }
  }
  return false;
}

AcousticCandidates run_filler_acoustic_candidates(const std::string& ffmpeg_path,
                                                  const std::string& input_file, double threshold_db,
                                                  double min_dur_sec, double max_dur_sec,
                                                  std::optional<double> total_duration_hint) {
  // The log is read from proc.err, as silencedetect reports its findings on standard error.
  const auto proc = run_silencedetect(ffmpeg_path, input_file, threshold_db, kAcousticMinSilenceSec);
  if (proc.exit_code != 0) {
    throw std::runtime_error("filler acoustic silencedetect failed: exit code " +
                             std::to_string(proc.exit_code));
  }
  // A hint that is not a usable length does not hide the duration FFmpeg reports.
  std::optional<double> duration = positive_duration(total_duration_hint);
  if (!duration) duration = positive_duration(parse_duration_seconds(proc.err));
  AcousticCandidates result;
  // Without a duration the silences cannot be inverted, so the result is empty and its metadata
  // holds a null duration.
  if (!duration) {
    result.metadata = {{"durationSeconds", nullptr}, {"candidateCount", 0}, {"keptCount", 0}};
    return result;
  }
  Ranges silences = parse_silence_ranges(proc.err, duration);
  const Ranges stretches = invert_to_speech(silences, duration);
  Ranges kept;
  for (const Range& stretch : stretches) {
    const double length = stretch.end - stretch.start;
    // Both limits are inclusive, and a maximum of zero or less means no upper limit.
    if (length < min_dur_sec) continue;
    if (max_dur_sec > 0.0 && length > max_dur_sec) continue;
    kept.push_back(stretch);
  }
  result.ranges = aggregate_ranges(kept, 0.0, std::nullopt, std::nullopt);
  result.silences = std::move(silences);
  // candidateCount is taken before the length limits, keptCount after them and after
  // aggregate_ranges.
  result.metadata = {{"durationSeconds", common::round_to(*duration, 6)},
                     {"candidateCount", stretches.size()},
                     {"keptCount", result.ranges.size()}};
  return result;
}

Ranges filter_acoustic_ranges_by_words(const Ranges& acoustic_ranges, const Ranges& all_word_ranges,
                                       const Ranges& filler_word_ranges) {
  if (acoustic_ranges.empty()) return {};
  // With no word spans there is nothing to judge by, so each stretch passes.
  if (all_word_ranges.empty()) return acoustic_ranges;
  Ranges out;
  for (const Range& range : acoustic_ranges) {
    // A filler word outweighs ordinary ones: a stretch that overlaps both is kept.
    if (!overlaps_any(range, all_word_ranges) || overlaps_any(range, filler_word_ranges))
      out.push_back(range);
  }
  return out;
}

Ranges keep_filled_pauses(const Ranges& candidates, const Ranges& silences, common::PcmWavReader* audio,
                          const FilledPauseRules& rules) {
  // No length is passed in, so the latest end among candidates and silences stands for it. A last
  // stretch with no silence after it then counts as running to the end, where the pause is
  // unbounded.
  double end_of_audio = 0.0;
  for (const Range& r : candidates) end_of_audio = std::max(end_of_audio, r.end);
  for (const Range& s : silences) end_of_audio = std::max(end_of_audio, s.end);
  // A 3 kHz high-pass needs a rate well above 6 kHz to mean anything.
  const bool can_listen = audio && audio->format().frame_rate >= 4.0 * kHighPassHz;
  Ranges out;
  for (const Range& stretch : candidates) {
    if (pause_before(stretch, silences) < rules.min_pause_sec) continue;
    if (pause_after(stretch, silences, end_of_audio) < rules.min_pause_sec) continue;
    // Without audio, or at a rate below 12 kHz, the pauses alone decide.
    if (can_listen) {
      const auto sound = measure_stretch(*audio, stretch);
      // A held vowel has little energy above 3 kHz and a steady level, so exceeding either limit
      // drops the stretch. One too short to measure is dropped as well.
      if (!sound || sound->high_share > rules.max_high_share ||
          sound->level_spread_db > rules.max_level_spread_db)
        continue;
    }
    out.push_back(stretch);
  }
  return out;
}

Ranges acoustic_filler_ranges(const AcousticCandidates& found, const Ranges& all_word_ranges,
                              const Ranges& filler_word_ranges, common::PcmWavReader* audio) {
  // Stretches over a filler word already have the transcript's support and skip the pause and
  // sound checks; the others have to earn their place.
  Ranges vetted, unvetted;
  for (const Range& range :
       filter_acoustic_ranges_by_words(found.ranges, all_word_ranges, filler_word_ranges))
    (overlaps_any(range, filler_word_ranges) ? vetted : unvetted).push_back(range);
  const Ranges heard = keep_filled_pauses(unvetted, found.silences, audio);
  vetted.insert(vetted.end(), heard.begin(), heard.end());
  return aggregate_ranges(vetted, 0.0, std::nullopt, std::nullopt);
}

// Keeps ranges that occur in clusters, meaning that some window of window_sec, opened at a range's
// start, holds at least threshold starts. With starts 0, 2, 4 and 30, a window of 5 and a
// threshold of 3, the first three stay and the one at 30 goes.
Ranges filter_ranges_by_frequency(const Ranges& ranges, double window_sec, long long threshold) {
  if (ranges.empty()) return {};
  // A window or threshold of zero or less turns the filter off, and the ranges come back in the
  // order given.
  if (window_sec <= 0.0 || threshold <= 0) return ranges;
  Ranges sorted = ranges;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<bool> marked(sorted.size(), false);
  std::size_t window_end = 0;    // first range past the window of range i
  std::size_t marked_until = 0;  // ranges before this index are already marked
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    window_end = std::max(window_end, i);
    // Starts are sorted, so the window's end only moves forward and the whole pass stays linear
    // after the sort.
    while (window_end < sorted.size() && sorted[window_end].start <= sorted[i].start + window_sec)
      ++window_end;
    if (static_cast<long long>(window_end - i) >= threshold) {
      // Overlapping windows share ranges; starting from marked_until avoids marking them again.
      for (std::size_t k = std::max(i, marked_until); k < window_end; ++k) marked[k] = true;
      marked_until = std::max(marked_until, window_end);
    }
  }
  Ranges out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (marked[i]) out.push_back(sorted[i]);
  }
  return out;
}

// Gives the span of a segment that is just one or two words trailing off. "well, um..." yields the
// time from the start of "well" to the end of "um", while "um... right" yields nothing, because
// the ellipsis is not at its end.
std::optional<Range> segment_ellipsis_range(const Json& segment) {
  if (!segment.is_object()) return std::nullopt;
  const Json& text_value = common::member(segment, "text");
  const Json& words = common::member(segment, "words");
  if (!text_value.is_string() || !words.is_array() || words.empty()) return std::nullopt;
  const std::string& text = text_value.get_ref<const std::string&>();
  if (!has_ellipsis(text)) return std::nullopt;

  // Pointers into the segment's own word list, so nothing is copied. Tokens of bare punctuation
  // are left out and do not count towards the limit of two.
  std::vector<const Json*> meaningful;
  for (const Json& word : words) {
    const Json& value = common::member(word, "word");
    if (value.is_null()) continue;
    if (is_meaningful_text(common::plain_text(value))) meaningful.push_back(&word);
  }
  if (meaningful.empty() || meaningful.size() > 2) return std::nullopt;
  // The last word is checked too, because a closing quote after the dots would hide them from the
  // test on the whole text.
  const bool trails_off = ends_with_ellipsis(common::trim(text)) ||
                          has_ellipsis(common::plain_text(common::member(*meaningful.back(), "word")));
  if (!trails_off) return std::nullopt;
  const Json& start = common::member(*meaningful.front(), "start");
  const Json& end = common::member(*meaningful.back(), "end");
  if (!start.is_number() || !end.is_number()) return std::nullopt;
  const Range range{start.get<double>(), end.get<double>()};
  // Written as a negation so that NaN times are refused along with empty and reversed spans.
  if (!(range.end > range.start)) return std::nullopt;
  return range;
}

}  // namespace sonotrim::analysis
