// Speech islands, island fitting and neighbour corridors, and the local realign pass that moves
// each censor hit onto a better-fitting speech island nearby.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/audio_detect.hpp"
#include "analysis/censor/censor_refine.hpp"
#include "analysis/censor/passes.hpp"
#include "analysis/options.hpp"
#include "analysis/segmentation.hpp"

namespace sonotrim::analysis::censor_refine {
namespace {

// Passed to search_islands_around as an argument, since that function takes its error cap from the
// caller.
constexpr std::size_t kErrorCap = 6;
constexpr std::size_t kSampleCap = 16;

// The usable transcript word `span` usable words away from `index` in direction `step`.
std::optional<long long> neighbor_word(const Json& words, long long index, int step, long long span) {
  long long found = 0;
  for (long long i = index + step; i >= 0 && i < static_cast<long long>(words.size()); i += step) {
    // Unusable words are stepped over without counting. From index 5 to the left with a span of 2
    // and word 4 unusable, word 3 is the first and word 2 the result.
    if (!usable_transcript_word(words, Json(i))) continue;
    if (++found == span) return i;
  }
  // Also the outcome when some usable words were found but fewer than `span`; the nearest ones are
  // not offered instead.
  return std::nullopt;
}

// The word must have passed usable_transcript_word, as start and end are read as numbers without a
// check.
Json word_range_json(const Json& word) {
  return range_json(word["start"].get<double>(), word["end"].get<double>());
}

// Times are in seconds. read_local_realign_settings sets every field and repeats these numbers as
// its fallbacks, so a default has to be changed in both places to take effect.
struct LocalRealignSettings {
  // 0 means no limit.
  long long max_checks = 16;
  double search_pad = 3.2;
  double max_shift = 3.6;
  double min_shift = 0.08;
  double silence_threshold_db = -34.0;
  double min_silence = 0.045;
  double min_island = 0.04;
  bool skip_suspicious_long = true;
  bool require_current_island = true;
  // Off, local_max_shift ties the reach to the hit's own length, and max_shift is just the outer
  // bound.
  bool allow_large_shifts = false;
  double score_margin = 0.14;
  double switch_penalty_per_sec = 0.3;
};

// The options as the host sent them: absent keys take these fallbacks, which for the search pad,
// the largest and the smallest move differ from the defaults table.
LocalRealignSettings read_local_realign_settings(const Json& options) {
  auto num = [&](const char* key, double fallback) {
    return common::to_float(option(options, key), fallback);
  };
  auto flag = [&](const char* key, bool fallback) { return common::to_bool(option(options, key), fallback); };
  LocalRealignSettings s;
  s.max_checks = std::max(0LL, common::to_int(option(options, "censorLocalRealignMaxChecks"), 16));
  // Here and below, values are raised to a floor that keeps the later steps workable, for instance
  // a silence length FFmpeg can be asked for, in place of being rejected.
  s.search_pad = std::max(0.1, num("censorLocalRealignSearchPadMs", 3200.0) / 1000.0);
  s.max_shift = std::max(0.04, num("censorLocalRealignMaxShiftMs", 3600.0) / 1000.0);
  s.min_shift = std::max(0.0, num("censorLocalRealignMinShiftMs", 80.0) / 1000.0);
  s.silence_threshold_db = num("censorLocalRealignSilenceThresholdDb", -34.0);
  s.min_silence = std::max(0.02, num("censorLocalRealignMinSilenceMs", 45.0) / 1000.0);
  s.min_island = std::max(0.02, num("censorLocalRealignMinIslandMs", 40.0) / 1000.0);
  s.skip_suspicious_long = flag("censorLocalRealignSkipSuspiciousLong", true);
  s.require_current_island = flag("censorLocalRealignRequireCurrentIsland", true);
  s.allow_large_shifts = flag("censorLocalRealignAllowLargeShifts", false);
  s.score_margin = std::max(0.0, num("censorLocalRealignScoreMarginMs", 140.0) / 1000.0);
  s.switch_penalty_per_sec = std::max(0.0, num("censorLocalRealignSwitchPenaltyPerSec", 0.3));
  return s;
}

// Lower is better: near, about as long as the range, and overlapping it.
double local_island_score(const Range& range, const Range& island, double min_island) {
  const double range_len = range.end - range.start;
  const double island_len = island.end - island.start;
  // Distance counts in full and a difference in length at 0.55. Example: range 1.0-1.4, island
  // 1.2-2.0: 0.4 + 0.55 * 0.4 = 0.62 so far.
  double score = std::abs(center_of(island.start, island.end) - center_of(range.start, range.end)) +
                 0.55 * std::abs(island_len - range_len);
  // Islands may run over by 35 % of the range, or 80 ms for short ranges, before the extra charge.
  // In the example the slack is 0.14, so 0.8 - 0.54 = 0.26 s over adds 0.156.
  const double slack = std::max(0.08, range_len * 0.35);
  if (island_len > range_len + slack) score += 0.6 * (island_len - (range_len + slack));
  // An island under half the range's length is probably a fragment and pays extra as well: for a
  // 0.4 s range the floor is 0.2, and a 0.1 s island pays 0.06 more.
  const double floor = std::max(min_island, range_len * 0.5);
  if (island_len < floor) score += 0.6 * (floor - island_len);
  // Overlap lowers the score a little, so it mainly decides between close calls. The example ends
  // at 0.776 - 0.024 = 0.752. A score can be negative.
  return score - 0.12 * overlap_of(range.start, range.end, island.start, island.end);
}

// Set to 0 before the first hit. range_to_check reads "checksRun" back as a number, so that key
// has to be there.
const char* kLocalCounters[] = {"checksRun",
                                "checksSkippedOverBudget",
                                "shiftedCount",
                                "shiftedLeftCount",
                                "shiftedRightCount",
                                "skippedNoSpeechIslands",
                                "skippedNoCurrentIsland",
                                "skippedOutsideCorridor",
                                "skippedNoBetterIsland",
                                "skippedWeakImprovement",
                                "skippedSmallShift",
                                "skippedOverMaxShift",
                                "skippedSuspiciousLong"};

}  // namespace

// Throws when FFmpeg fails, which keeps a failed probe apart from a window without speech; the
// latter is an empty result. Times in the result are audio time, not window time.
Ranges speech_islands(const std::string& ffmpeg_path, const std::string& input_file, double window_start,
                      double window_dur, double silence_threshold_db, double min_silence_sec,
                      std::optional<double> total_duration) {
  const common::ProcessResult proc = run_silencedetect_window(
      ffmpeg_path, input_file, window_start, window_dur, silence_threshold_db, min_silence_sec);
  if (proc.exit_code != 0) {
    throw std::runtime_error("FFmpeg silencedetect(window) failed with code " +
                             std::to_string(proc.exit_code));
  }
  // The silences count from the start of the window, so they are inverted against its duration
  // first and moved into audio time afterwards.
  const Ranges silences = parse_silence_ranges(proc.err, window_dur);
  Ranges islands;
  for (const Range& speech : invert_to_speech(silences, window_dur)) {
    const auto [start, end] =
        clamp_range_to_audio(speech.start + window_start, speech.end + window_start, total_duration);
    // Clamping can leave nothing of an island that lies past the end of the audio.
    if (end > start) islands.push_back({start, end});
  }
  return islands;
}

// The island holding the range's centre wins even if another overlaps the range more; overlap
// decides when the centre falls in a silence. The index belongs to the list passed in, so it must
// not be used with a differently filtered one.
std::optional<std::size_t> current_island(const Range& range, const Ranges& islands) {
  const double center = center_of(range.start, range.end);
  std::optional<std::size_t> holding;
  for (std::size_t i = 0; i < islands.size(); ++i) {
    // No early exit, so if two islands touch exactly at the centre the later one is taken.
    if (islands[i].start <= center && center <= islands[i].end) holding = i;
  }
  if (holding) return holding;
  std::optional<std::size_t> best;
  double best_overlap = 0.0;
  for (std::size_t i = 0; i < islands.size(); ++i) {
    const double overlap = overlap_of(range.start, range.end, islands[i].start, islands[i].end);
    // Starting from 0 with a strict comparison means that an island without overlap is not chosen,
    // and that the first of equals stays.
    if (overlap > best_overlap) {
      best_overlap = overlap;
      best = i;
    }
  }
  return best;
}

// Gives the range a hit should have on an island: the whole island when it is about the hit's
// length, else a piece of the hit's length from its middle. Clamping can leave the result empty,
// so callers must check it.
Range fit_range_to_island(const Range& range, const Range& island, std::optional<double> total_duration) {
  const double range_len = range.end - range.start;
  const double island_len = island.end - island.start;
  if (!(island_len > 0.0)) return range;
  if (!(range_len > 0.0)) return island;
  // The limit is 35 % or 60 ms over the range, whichever allows more: 0.54 s for a 0.4 s range,
  // 0.16 s for a 0.1 s one. Shorter islands are taken whole too, so the hit can shrink.
  if (island_len <= std::max(range_len * 1.35, range_len + 0.06)) {
    const auto [start, end] = clamp_range_to_audio(island.start, island.end, total_duration);
    return {start, end};
  }
  // Keeps the hit's length: 0.4 s on an island at 2.0-3.0 becomes 2.3-2.7. The island is longer
  // than the range on this branch, so the centred piece already fits and the clamp below just
  // absorbs rounding.
  double start = center_of(island.start, island.end) - range_len / 2.0;
  start = std::clamp(start, island.start, std::max(island.start, island.end - range_len));
  const auto [s, e] = clamp_range_to_audio(start, start + range_len, total_duration);
  return {s, e};
}

// The stretch from the previous to the next word around the hit's source word, padded on both
// sides. Nothing is returned when there is no usable source word or the stretch is empty, and
// range_fits_corridor takes that as no limit.
std::optional<Json> neighbor_corridor(const Json& candidate, const Json& transcript_words,
                                      const Json& corridor_options, std::optional<double> total_duration) {
  const Json& index_value = common::member(candidate, "sourceIndex");
  const Json* source = usable_transcript_word(transcript_words, index_value);
  if (!source) return std::nullopt;
  const long long index = index_value.get<long long>();
  // A span of 0 or less becomes 1, as neighbor_word counts from 1 and would not stop at any word
  // otherwise.
  const long long span =
      std::max(1LL, common::to_int(option(corridor_options, "censorLocalRealignNeighborSpan"), 1));
  const double pad = std::max(
      0.0,
      common::to_float(option(corridor_options, "censorLocalRealignNeighborCorridorMs"), 180.0) / 1000.0);

  const auto prev = neighbor_word(transcript_words, index, -1, span);
  const auto next = neighbor_word(transcript_words, index, +1, span);
  const Json* prev_word = prev ? &transcript_words[static_cast<std::size_t>(*prev)] : nullptr;
  const Json* next_word = next ? &transcript_words[static_cast<std::size_t>(*next)] : nullptr;
  // Starting from the source word's own bounds covers a missing neighbour, and taking the min and
  // max below keeps the corridor from getting narrower than that word when transcript times are
  // out of order.
  double left = (*source)["start"].get<double>();
  double right = (*source)["end"].get<double>();
  if (prev_word) left = std::min(left, (*prev_word)["start"].get<double>());
  if (next_word) right = std::max(right, (*next_word)["end"].get<double>());

  // The neighbours are included whole. With words at 4.0-4.3, 4.4-4.8 and 4.9-5.2 and the default
  // pad of 0.18, the corridor is 3.82 to 5.38.
  const auto [start, end] = clamp_range_to_audio(left - pad, right + pad, total_duration);
  if (!(end > start)) return std::nullopt;
  // range_fits_corridor needs just start and end; the word details are there for the diagnostics,
  // where realign_candidate stores the whole object.
  return Json{{"start", r6(start)},
              {"end", r6(end)},
              {"sourceIndex", index},
              {"sourceWord", common::member(*source, "word")},
              {"sourceWordRange", word_range_json(*source)},
              {"prevWord", prev_word ? common::member(*prev_word, "word") : Json(nullptr)},
              {"prevWordRange", prev_word ? word_range_json(*prev_word) : Json(nullptr)},
              {"nextWord", next_word ? common::member(*next_word, "word") : Json(nullptr)},
              {"nextWordRange", next_word ? word_range_json(*next_word) : Json(nullptr)}};
}

// Tests the centre alone, so the ends of a range may stick out of the corridor.
bool range_fits_corridor(double start, double end, const std::optional<Json>& corridor) {
  if (!corridor) return true;
  const auto low = number_of(*corridor, "start");
  const auto high = number_of(*corridor, "end");
  // A corridor that cannot be read sets no limit. The negated comparison also catches a NaN bound.
  if (!low || !high || !(*low <= *high)) return true;
  const double center = center_of(start, end);
  return *low <= center && center <= *high;
}

std::optional<Range> range_to_check(const Json& candidate, long long max_checks, bool skip_suspicious_long,
                                    Json& record) {
  // checksRun rises in search_islands_around, so hits turned away here do not use up budget.
  if (max_checks > 0 && record["checksRun"].get<long long>() >= max_checks) {
    count(record, "checksSkippedOverBudget");
    return std::nullopt;
  }
  if (skip_suspicious_long && is_flagged(candidate)) {
    count(record, "skippedSuspiciousLong");
    return std::nullopt;
  }
  const Range range{range_start(candidate), range_end(candidate)};
  // An empty or reversed range has nothing to move and is dropped without a count.
  if (!(range.end - range.start > 0.0)) return std::nullopt;
  return range;
}

std::optional<Ranges> search_islands_around(const Range& range, double search_pad,
                                            double silence_threshold_db, double min_silence,
                                            const AudioContext& audio, Json& record, std::size_t error_cap) {
  // The pad goes on both sides and is cut to the audio. A hit far enough past the known end leaves
  // no window, which is not counted.
  const double window_start = std::max(0.0, range.start - search_pad);
  double window_end = range.end + search_pad;
  if (audio.total_duration) window_end = std::min(window_end, *audio.total_duration);
  if (!(window_end > window_start)) return std::nullopt;
  Ranges islands;
  try {
    islands = speech_islands(audio.ffmpeg_path, audio.input_file, window_start,
                             std::max(0.02, window_end - window_start), silence_threshold_db, min_silence,
                             audio.total_duration);
  } catch (const std::exception& error) {
    // A failed probe is recorded but does not reach the checksRun count below, so it uses no
    // budget and the next hit is still tried.
    push_capped(record["errors"], error_cap, error.what());
    return std::nullopt;
  }
  count(record, "checksRun");
  return islands;
}

// Keeps the order of the input. Too short or too distant islands go without a count, while a
// corridor refusal is counted per island, so "skippedOutsideCorridor" can exceed the number of
// hits.
Ranges reachable_islands(const Ranges& islands, const Range& range, double min_island, double max_shift,
                         const std::optional<Json>& corridor, Json& record) {
  const double range_center = center_of(range.start, range.end);
  Ranges kept;
  for (const Range& island : islands) {
    if (island.end - island.start < min_island - kTolerance) continue;
    // Measured to the island's centre. move_onto_island tests the distance again on the fitted
    // range, whose centre can differ after clamping.
    if (std::abs(center_of(island.start, island.end) - range_center) > max_shift + kTolerance) continue;
    if (!range_fits_corridor(island.start, island.end, corridor)) {
      count(record, "skippedOutsideCorridor");
      continue;
    }
    kept.push_back(island);
  }
  return kept;
}

// Runs the last checks on the fitted range and writes the candidate after they have all passed, so
// a refusal leaves it as it was. `no_island_counter` names the counter for an island that gives no
// valid range.
std::optional<IslandMove> move_onto_island(Json& candidate, const Range& range, const Range& island,
                                           std::optional<double> total_duration,
                                           const std::optional<Json>& corridor, double min_shift,
                                           double max_shift, Json& record, const char* no_island_counter) {
  const Range fitted = fit_range_to_island(range, island, total_duration);
  if (!fitted.valid()) {
    count(record, no_island_counter);
    return std::nullopt;
  }
  // The island passed this test before, but the range now to be set may have another centre.
  if (!range_fits_corridor(fitted.start, fitted.end, corridor)) {
    count(record, "skippedOutsideCorridor");
    return std::nullopt;
  }
  const double shift = center_of(fitted.start, fitted.end) - center_of(range.start, range.end);
  if (std::abs(shift) < min_shift - kTolerance) {
    count(record, "skippedSmallShift");
    return std::nullopt;
  }
  // Both limits have kTolerance on the generous side, so a move exactly at a limit is not lost to
  // floating-point rounding.
  if (std::abs(shift) > max_shift + kTolerance) {
    count(record, "skippedOverMaxShift");
    return std::nullopt;
  }
  set_range(candidate, fitted.start, fitted.end);
  count(record, "shiftedCount");
  count(record, shift < 0.0 ? "shiftedLeftCount" : "shiftedRightCount");
  return IslandMove{fitted, shift};
}

// An empty range or a failed probe gives unknown loudness instead of an exception; the caller
// decides what unknown means for its pass.
Loudness range_loudness(const AudioContext& audio, double start, double end) {
  if (!(end > start)) return {};
  try {
    // The probe is 0.04 to 0.9 s long: a shorter range is measured a little past its end, a longer
    // one by its first 0.9 s.
    const Json stats = analyze_loudness_window(audio.ffmpeg_path, audio.input_file, start,
                                               std::clamp(end - start, 0.04, 0.9));
    return {number_of(stats, "mean"), number_of(stats, "max")};
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// The farthest a hit may move: the pass's maximum, held to about the hit's own length unless
// large shifts are allowed (a little more room for exact matches).
double local_max_shift(const Json& c, double range_len, const LocalRealignSettings& s) {
  if (s.allow_large_shifts) return s.max_shift;
  // With the default maximum of 3.6 s the hit's own cap normally decides: a 0.3 s exact match may
  // move 0.58 s, any other kind 0.52 s.
  const double own_cap = common::member(c, "matchType") == "exact" ? std::max(0.18, range_len + 0.28)
                                                                   : std::max(0.18, range_len + 0.22);
  return std::min(s.max_shift, own_cap);
}

// The best-scoring island when it is not the current one and beats it by the margin plus a
// penalty for distance. A refusal is counted under its reason and gives nothing.
std::optional<IslandChoice> choose_local_island(const Range& range, const Ranges& kept,
                                                std::optional<std::size_t> current,
                                                const LocalRealignSettings& s, Json& record) {
  IslandChoice choice;
  // Scores stand at the same positions as `kept`, so `best` and `current` index both lists.
  for (const Range& island : kept) choice.scores.push_back(local_island_score(range, island, s.min_island));
  const std::vector<double>& scores = choice.scores;
  // Needs at least one island, which realign_candidate ensures by leaving early on an empty list.
  // The first of equal scores wins.
  choice.best = static_cast<std::size_t>(std::min_element(scores.begin(), scores.end()) - scores.begin());
  if (current && choice.best == *current) {
    count(record, "skippedNoBetterIsland");
    return std::nullopt;
  }
  // Without a current island there is no score to beat, and the best one is taken as it is.
  if (current) {
    const Range& best_island = kept[choice.best];
    const double best_move =
        std::abs(center_of(best_island.start, best_island.end) - center_of(range.start, range.end));
    // The first 0.12 s of the move are free of the distance penalty. With the defaults a 0.62 s
    // move has to gain 0.14 + 0.5 * 0.3 = 0.29, a 0.1 s move just 0.14.
    const double required_gain =
        s.score_margin + std::max(0.0, (best_move - 0.12) * s.switch_penalty_per_sec);
    if (scores[*current] - scores[choice.best] < required_gain) {
      count(record, "skippedWeakImprovement");
      return std::nullopt;
    }
  }
  return choice;
}

// Examines one hit and moves it onto a better-fitting speech island nearby when there is one.
// Every outcome is counted in the pass record.
void realign_candidate(Json& c, const LocalRealignSettings& s, const Json& options, const AudioContext& audio,
                       Json& record) {
  // Comes before any audio work, so a refused hit costs no FFmpeg run.
  const std::optional<Range> checked = range_to_check(c, s.max_checks, s.skip_suspicious_long, record);
  if (!checked) return;
  const Range range = *checked;
  const double range_len = range.end - range.start;
  const double max_shift = local_max_shift(c, range_len, s);
  // Works from the host's options directly, as the corridor keys are not part of
  // LocalRealignSettings.
  const std::optional<Json> corridor =
      neighbor_corridor(c, audio.transcript_words, options, audio.total_duration);

  const std::optional<Ranges> islands = search_islands_around(range, s.search_pad, s.silence_threshold_db,
                                                              s.min_silence, audio, record, kErrorCap);
  if (!islands) return;

  const Ranges kept = reachable_islands(*islands, range, s.min_island, max_shift, corridor, record);
  if (kept.empty()) {
    // Stands for a window without speech as well as for islands that were all filtered out.
    count(record, "skippedNoSpeechIslands");
    return;
  }
  // Looked up among the kept islands, so the index fits the scores. An island around the hit that
  // was filtered out, say for a centre too far off, cannot be the current one.
  const std::optional<std::size_t> current = current_island(range, kept);
  if (!current && s.require_current_island) {
    count(record, "skippedNoCurrentIsland");
    return;
  }
  const std::optional<IslandChoice> choice = choose_local_island(range, kept, current, s, record);
  if (!choice) return;
  const Range& best_island = kept[choice->best];
  const std::optional<IslandMove> move =
      move_onto_island(c, range, best_island, audio.total_duration, corridor, s.min_shift, max_shift, record,
                       "skippedNoBetterIsland");
  if (!move) return;
  const std::vector<double>& scores = choice->scores;
  // The candidate already holds its new range here, so "input" has to come from the copy taken at
  // the start.
  push_capped(record["samples"], kSampleCap,
              {{"word", common::member(c, "word")},
               {"matchType", common::member(c, "matchType")},
               {"input", range_json(range.start, range.end)},
               {"output", range_json(move->fitted.start, move->fitted.end)},
               {"shiftSec", r6(move->shift)},
               {"candidateDurSec", r6(range_len)},
               {"bestIsland", range_json(best_island.start, best_island.end)},
               {"bestIslandDurSec", r6(best_island.end - best_island.start)},
               {"bestScore", r6(scores[choice->best])},
               {"currentScore", current ? Json(r6(scores[*current])) : Json(nullptr)},
               {"effectiveMaxShiftSec", r6(max_shift)},
               {"corridor", corridor ? *corridor : Json(nullptr)}});
}

void record_local_settings(Json& record, const LocalRealignSettings& s) {
  record_island_search_settings(record, s);
  record["skipSuspiciousLong"] = s.skip_suspicious_long;
  record["requireCurrentIsland"] = s.require_current_island;
  record["allowLargeShifts"] = s.allow_large_shifts;
  record["scoreMarginSec"] = r6(s.score_margin);
  record["switchPenaltyPerSec"] = r6(s.switch_penalty_per_sec);
}

}  // namespace

// Returns the same hits in the same order, some with a new range. The pass record goes into `diag`
// on the early exits too, so the diagnostics show whether it was off or had no audio.
std::vector<Json> apply_local_realign(std::vector<Json> candidates, const Json& options,
                                      const AudioContext& audio, Json& diag) {
  const bool enabled = common::to_bool(option(options, "censorLocalRealignEnabled"), false);
  const LocalRealignSettings s = read_local_realign_settings(options);
  Json record = {{"version", "local_realign_v2"},
                 {"enabled", enabled},
                 {"available", false},
                 {"maxChecks", s.max_checks}};
  for (const char* key : kLocalCounters) record[key] = 0;
  record["errors"] = Json::array();
  record["samples"] = Json::array();
  if (!enabled) {
    diag["localRealign"] = record;
    return candidates;
  }
  if (!audio.audio_available()) {
    record["errors"].push_back(kFfmpegOrInputMissing);
    diag["localRealign"] = record;
    return candidates;
  }
  record["available"] = true;
  // Hits share one record and so one budget: with a limit, earlier hits in the list are served
  // first.
  for (Json& c : candidates) realign_candidate(c, s, options, audio, record);
  // Reached after a real run alone; a record from an early exit lacks these settings apart from
  // maxChecks.
  record_local_settings(record, s);
  diag["localRealign"] = record;
  return candidates;
}

}  // namespace sonotrim::analysis::censor_refine
