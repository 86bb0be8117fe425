#include "analysis/filler_acoustic.hpp"

#include <algorithm>
#include <cmath>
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
  return text.find("...") != std::string::npos || text.find("…") != std::string::npos;
}

bool ends_with_ellipsis(const std::string& text) {
  return common::ends_with(text, "...") || common::ends_with(text, "…");
}

std::optional<double> positive_duration(std::optional<double> value) {
  if (value && std::isfinite(*value) && *value > 0.0) return value;
  return std::nullopt;
}

}  // namespace

bool is_meaningful_text(const std::string& text) {
  for (char32_t cp : common::to_u32(text)) {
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
  const auto proc = run_silencedetect(ffmpeg_path, input_file, threshold_db, kAcousticMinSilenceSec);
  if (proc.exit_code != 0) {
    throw std::runtime_error("filler acoustic silencedetect failed: exit code " +
                             std::to_string(proc.exit_code));
  }
  // A hint that is not a usable length does not hide the duration FFmpeg reports.
  std::optional<double> duration = positive_duration(total_duration_hint);
  if (!duration) duration = positive_duration(parse_duration_seconds(proc.err));
  AcousticCandidates result;
  if (!duration) {
    result.metadata = {{"durationSeconds", nullptr}, {"candidateCount", 0}, {"keptCount", 0}};
    return result;
  }
  const Ranges stretches = invert_to_speech(parse_silence_ranges(proc.err, duration), duration);
  Ranges kept;
  for (const Range& stretch : stretches) {
    const double length = stretch.end - stretch.start;
    if (length < min_dur_sec) continue;
    if (max_dur_sec > 0.0 && length > max_dur_sec) continue;
    kept.push_back(stretch);
  }
  result.ranges = aggregate_ranges(kept, 0.0, std::nullopt, std::nullopt);
  result.metadata = {{"durationSeconds", common::round_to(*duration, 6)},
                     {"candidateCount", stretches.size()},
                     {"keptCount", result.ranges.size()}};
  return result;
}

Ranges filter_acoustic_ranges_by_words(const Ranges& acoustic_ranges, const Ranges& all_word_ranges,
                                       const Ranges& filler_word_ranges) {
  if (acoustic_ranges.empty()) return {};
  if (all_word_ranges.empty()) return acoustic_ranges;
  Ranges out;
  for (const Range& range : acoustic_ranges) {
    if (!overlaps_any(range, all_word_ranges) || overlaps_any(range, filler_word_ranges))
      out.push_back(range);
  }
  return out;
}

Ranges filter_ranges_by_frequency(const Ranges& ranges, double window_sec, long long threshold) {
  if (ranges.empty()) return {};
  if (window_sec <= 0.0 || threshold <= 0) return ranges;
  Ranges sorted = ranges;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<bool> marked(sorted.size(), false);
  std::size_t window_end = 0;    // first range past the window of range i
  std::size_t marked_until = 0;  // ranges before this index are already marked
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    window_end = std::max(window_end, i);
    while (window_end < sorted.size() && sorted[window_end].start <= sorted[i].start + window_sec)
      ++window_end;
    if (static_cast<long long>(window_end - i) >= threshold) {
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

std::optional<Range> segment_ellipsis_range(const Json& segment) {
  if (!segment.is_object()) return std::nullopt;
  const Json& text_value = common::member(segment, "text");
  const Json& words = common::member(segment, "words");
  if (!text_value.is_string() || !words.is_array() || words.empty()) return std::nullopt;
  const std::string& text = text_value.get_ref<const std::string&>();
  if (!has_ellipsis(text)) return std::nullopt;

  std::vector<const Json*> meaningful;
  for (const Json& word : words) {
    const Json& value = common::member(word, "word");
    if (value.is_null()) continue;
    if (is_meaningful_text(common::plain_text(value))) meaningful.push_back(&word);
  }
  if (meaningful.empty() || meaningful.size() > 2) return std::nullopt;
  const bool trails_off = ends_with_ellipsis(common::trim(text)) ||
                          has_ellipsis(common::plain_text(common::member(*meaningful.back(), "word")));
  if (!trails_off) return std::nullopt;
  const Json& start = common::member(*meaningful.front(), "start");
  const Json& end = common::member(*meaningful.back(), "end");
  if (!start.is_number() || !end.is_number()) return std::nullopt;
  const Range range{start.get<double>(), end.get<double>()};
  if (!(range.end > range.start)) return std::nullopt;
  return range;
}

}  // namespace sonotrim::analysis
