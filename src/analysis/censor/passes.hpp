#pragma once
// Internal pieces of the censor hit refinement shared by its pass files: candidate accessors,
// rounding and capped samples, the speech-island and neighbour-corridor geometry that the
// realign passes share, and the realign passes themselves.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "analysis/ranges.hpp"
#include "common/json.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis::censor_refine {

inline constexpr double kTolerance = 1e-6;
inline constexpr const char* kFfmpegOrInputMissing = "ffmpeg_or_input_missing";

inline double r6(double value) {
  return common::round_to(value, 6);
}
inline Json range_json(double start, double end) {
  return Json::array({r6(start), r6(end)});
}
inline void push_capped(Json& list, std::size_t cap, Json item) {
  if (list.size() < cap) list.push_back(std::move(item));
}

inline double range_start(const Json& c) {
  return c["rangeStart"].get<double>();
}
inline double range_end(const Json& c) {
  return c["rangeEnd"].get<double>();
}
inline double range_dur(const Json& c) {
  return range_end(c) - range_start(c);
}
inline void set_range(Json& c, double start, double end) {
  c["rangeStart"] = start;
  c["rangeEnd"] = end;
}
inline bool is_flagged(const Json& c) {
  const Json& flag = common::member(c, "suspiciousLongFlag");
  return flag.is_boolean() && flag.get<bool>();
}
inline bool is_timing_uncertain(const Json& c) {
  const Json& flag = common::member(c, "timingUncertain");
  return flag.is_boolean() && flag.get<bool>();
}
inline std::optional<long long> source_index_of(const Json& c) {
  const Json& index = common::member(c, "sourceIndex");
  if (!index.is_number_integer()) return std::nullopt;
  return index.get<long long>();
}
inline std::optional<double> number_of(const Json& stats, const char* key) {
  const Json& value = common::member(stats, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}
inline Json optional_r6(std::optional<double> value) {
  return value ? Json(r6(*value)) : Json(nullptr);
}
// Adds one to a counter of a pass record.
inline void count(Json& record, const char* key) {
  record[key] = record[key].get<long long>() + 1;
}

inline double center_of(double start, double end) {
  return (start + end) / 2.0;
}
inline double overlap_of(double a_start, double a_end, double b_start, double b_end) {
  return std::max(0.0, std::min(a_end, b_end) - std::max(a_start, b_start));
}

// What the audio passes need besides the candidates and the options.
struct AudioContext {
  const std::string& ffmpeg_path;
  const std::string& input_file;
  std::optional<double> total_duration;
  const Json& transcript_words;
  bool audio_available() const { return !ffmpeg_path.empty() && !input_file.empty(); }
};

// Speech stretches between the silences that FFmpeg finds in [window_start, window_start +
// window_dur), in audio time and clamped to the audio. Throws when FFmpeg fails.
Ranges speech_islands(const std::string& ffmpeg_path, const std::string& input_file, double window_start,
                      double window_dur, double silence_threshold_db, double min_silence_sec,
                      std::optional<double> total_duration);

// The island search's settings that the realign and rescue passes share, echoed at the head of
// either pass's settings record.
template <class Settings>
void record_island_search_settings(Json& record, const Settings& s) {
  record["searchPadSec"] = r6(s.search_pad);
  record["maxShiftSec"] = r6(s.max_shift);
  record["minShiftSec"] = r6(s.min_shift);
  record["silenceThresholdDb"] = r6(s.silence_threshold_db);
  record["minSilenceSec"] = r6(s.min_silence);
  record["minIslandSec"] = r6(s.min_island);
}

// The scores of the speech islands a range may move onto (lower is better) and the best of them.
struct IslandChoice {
  std::vector<double> scores;
  std::size_t best = 0;
};

// The island holding the range's centre (the later one of two), else the one overlapping the
// range most (the first on ties) when that overlap is above 0.
std::optional<std::size_t> current_island(const Range& range, const Ranges& islands);

// The island itself when it is about the range's length; otherwise the range keeps its length,
// centred on the island and pushed inside it. Clamped to the audio.
Range fit_range_to_island(const Range& range, const Range& island, std::optional<double> total_duration);

// The stretch from the previous to the next neighbour word of the candidate's source word,
// widened by a pad; read from censorLocalRealignNeighborCorridorMs (180 ms) and
// censorLocalRealignNeighborSpan (1) of `corridor_options`. Nothing without a usable source word.
std::optional<Json> neighbor_corridor(const Json& candidate, const Json& transcript_words,
                                      const Json& corridor_options, std::optional<double> total_duration);

// Whether the range's centre lies inside the corridor (bounds included); without a usable
// corridor every range fits.
bool range_fits_corridor(double start, double end, const std::optional<Json>& corridor);

// The last checks of a move onto an island, shared by the realign and rescue passes: fit the
// working range to the island, keep it inside the corridor, and move its centre by no less than
// the minimum and no more than the maximum shift. A refused move is counted under its reason
// (`no_island_counter` when the fit is empty); an accepted one sets the candidate's working
// range and counts the shift. Gives the fitted range and its shift when the candidate moved.
struct IslandMove {
  Range fitted;
  double shift = 0.0;
};
std::optional<IslandMove> move_onto_island(Json& candidate, const Range& range, const Range& island,
                                           std::optional<double> total_duration,
                                           const std::optional<Json>& corridor, double min_shift,
                                           double max_shift, Json& record, const char* no_island_counter);

// The working range of a candidate that a pass should examine: nothing once the check budget is
// spent (counted under checksSkippedOverBudget), for a suspicious-long hit when those are skipped
// (counted under skippedSuspiciousLong), or for an empty range.
std::optional<Range> range_to_check(const Json& candidate, long long max_checks, bool skip_suspicious_long,
                                    Json& record);

// The speech islands of the search window around `range` (widened by `search_pad` on both sides,
// limited to the audio). A failed search is recorded in the pass record's errors (at most
// `error_cap` of them) and gives nothing, as does an empty window; a search that ran counts
// under checksRun.
std::optional<Ranges> search_islands_around(const Range& range, double search_pad,
                                            double silence_threshold_db, double min_silence,
                                            const AudioContext& audio, Json& record, std::size_t error_cap);
// The islands a hit may move to: at least `min_island` long, centre within `max_shift` of the
// range's centre, and inside the corridor (a refusal by the corridor is counted).
Ranges reachable_islands(const Ranges& islands, const Range& range, double min_island, double max_shift,
                         const std::optional<Json>& corridor, Json& record);

// Mean and peak loudness of the window starting at `start` and lasting end - start, held
// between 0.04 s and 0.9 s. Unknown for an empty range or a failed probe.
struct Loudness {
  std::optional<double> mean;
  std::optional<double> peak;
  bool known() const { return mean && peak; }
};
Loudness range_loudness(const AudioContext& audio, double start, double end);

// Keyword recheck: transcribes a window around a doubtful hit again and moves the hit onto the
// recognised keyword. The settings are resolved once by the rescue align.
struct KeywordRecheckSettings {
  bool enabled = false;
  bool available = false;
  long long max_checks = 4;
  bool require_uncertain = true;
  bool skip_suspicious_long = true;
  double search_pad = 1.2;
  double min_shift = 0.08;
  double max_shift = 1.8;
  double score_margin = 0.16;
  double second_best_gap = 0.12;
  bool allow_root_contains = true;
  double root_contains_max_shift = 0.12;
  double root_right_shift_max = 0.04;
  bool require_audible = true;
  double low_energy_mean_db = -46.0;
  double low_energy_peak_db = -34.0;
  bool use_corridor = true;
  Json corridor_options = Json::object();
  std::string model = "gigaam-v3-ctc";
  Json language = "ru";
  Json onnx_providers = nullptr;
};
KeywordRecheckSettings read_keyword_recheck_settings(const Json& options, bool audio_available);
// The diagnostics record: with settings, the resolved values and zero counters; without, the
// record of a recheck whose settings were never resolved.
Json keyword_recheck_record(const KeywordRecheckSettings* settings);
// Words recognised in [start, end] of the input, in audio time; on failure the {stage, error}
// record is stored in `error` and the list is empty.
Json transcribe_recheck_window(const KeywordRecheckSettings& settings, const AudioContext& audio,
                               double start, double end, Json& error);
// True when the candidate was moved onto a recognised keyword; counts into `record`.
bool keyword_recheck_candidate(Json& candidate, const KeywordRecheckSettings& settings,
                               const AudioContext& audio, Json& record);

// Third pass: moves each hit onto a better-fitting nearby speech island. Never drops a hit.
std::vector<Json> apply_local_realign(std::vector<Json> candidates, const Json& options,
                                      const AudioContext& audio, Json& diag);
// Fourth pass: relocates hits that look misplaced, by the keyword recheck or by speech islands.
std::vector<Json> apply_rescue_align(std::vector<Json> candidates, const Json& options,
                                     const AudioContext& audio, Json& diag);

}  // namespace sonotrim::analysis::censor_refine
