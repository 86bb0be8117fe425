// Rescue align: relocates censor hits that look misplaced (on no speech island, overlapping it
// too little, on near-silent audio, or with doubtful timing), first by the keyword recheck and
// otherwise onto a clearly better speech island of about the hit's length.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/censor/passes.hpp"
#include "analysis/options.hpp"

namespace sonotrim::analysis::censor_refine {
namespace {

// Bounds the errors list of the pass record. A hit whose search fails after that is still left
// where it is, only without another entry.
constexpr std::size_t kErrorCap = 6;
// Further moves still happen and are still counted; they just leave no sample. A hit placed by the
// keyword recheck adds no sample here.
constexpr std::size_t kSampleCap = 16;

// Lengths and shifts are in seconds, although the options give milliseconds. The reader below
// overwrites every field with its own fallback, so a changed default has to be changed in both
// places.
struct RescueAlignSettings {
  long long max_checks = 4;
  double search_pad = 3.2;
  double max_shift = 3.2;
  double min_shift = 0.24;
  double silence_threshold_db = -34.0;
  double min_silence = 0.045;
  double min_island = 0.04;
  double current_overlap_ratio_min = 0.55;
  double current_low_mean_db = -42.0;
  double current_low_peak_db = -32.0;
  double min_loudness_gain_db = 4.0;
  double score_margin = 0.18;
  double second_best_gap = 0.12;
  bool skip_suspicious_long = true;
  double max_candidate_dur = 0.7;
  bool use_corridor = false;
  Json corridor_options = Json::object();
  bool require_keyword_for_exact_risky = true;
};

// The corridor bounds: the local realign's keys when the host set them, else this pass's own
// (700 ms, span 3).
Json rescue_corridor_options(const Json& options) {
  // The result uses the local realign's key names in either case, because those are the keys
  // neighbor_corridor reads. Pad and span are chosen separately, so one may come from the host's
  // local realign options and the other from this pass.
  Json out = Json::object();
  const Json& local_pad = option(options, "censorLocalRealignNeighborCorridorMs");
  out["censorLocalRealignNeighborCorridorMs"] =
      local_pad.is_null()
          ? Json(common::to_float(option(options, "censorRescueAlignNeighborCorridorMs"), 700.0))
          : local_pad;
  const Json& local_span = option(options, "censorLocalRealignNeighborSpan");
  out["censorLocalRealignNeighborSpan"] =
      local_span.is_null() ? Json(common::to_int(option(options, "censorRescueAlignNeighborSpan"), 3))
                           : local_span;
  return out;
}

// Millisecond options become seconds first and are then held to a floor, so a search pad of 100
// gives 0.1 and ends up as 0.2. The decibel levels are taken as given, without bounds.
RescueAlignSettings read_rescue_align_settings(const Json& options) {
  auto num = [&](const char* key, double fallback) {
    return common::to_float(option(options, key), fallback);
  };
  auto flag = [&](const char* key, bool fallback) { return common::to_bool(option(options, key), fallback); };
  RescueAlignSettings s;
  s.max_checks = std::max(0LL, common::to_int(option(options, "censorRescueAlignMaxChecks"), 4));
  s.search_pad = std::max(0.2, num("censorRescueAlignSearchPadMs", 3200.0) / 1000.0);
  s.max_shift = std::max(0.2, num("censorRescueAlignMaxShiftMs", 3200.0) / 1000.0);
  s.min_shift = std::max(0.04, num("censorRescueAlignMinShiftMs", 240.0) / 1000.0);
  s.silence_threshold_db = num("censorRescueAlignSilenceThresholdDb", -34.0);
  s.min_silence = std::max(0.02, num("censorRescueAlignMinSilenceMs", 45.0) / 1000.0);
  s.min_island = std::max(0.02, num("censorRescueAlignMinIslandMs", 40.0) / 1000.0);
  // The measured ratio lies between 0 and 1, so the limit does too. At 0 the low overlap trigger
  // cannot fire; at 1 it fires for a hit that sticks out of its island by more than the tolerance.
  s.current_overlap_ratio_min = std::clamp(num("censorRescueAlignCurrentOverlapRatioMin", 0.55), 0.0, 1.0);
  s.current_low_mean_db = num("censorRescueAlignCurrentMeanDb", -42.0);
  s.current_low_peak_db = num("censorRescueAlignCurrentPeakDb", -32.0);
  s.min_loudness_gain_db = num("censorRescueAlignMinLoudnessGainDb", 4.0);
  // The margin and the gap are given in milliseconds because the island score is mainly a distance
  // between centres in seconds.
  s.score_margin = std::max(0.0, num("censorRescueAlignScoreMarginMs", 180.0) / 1000.0);
  s.second_best_gap = std::max(0.0, num("censorRescueAlignSecondBestGapMs", 120.0) / 1000.0);
  s.skip_suspicious_long = flag("censorRescueAlignSkipSuspiciousLong", true);
  s.max_candidate_dur = std::max(0.06, num("censorRescueAlignMaxCandidateDurMs", 700.0) / 1000.0);
  s.use_corridor = flag("censorRescueAlignUseNeighborCorridor", false);
  s.corridor_options = rescue_corridor_options(options);
  s.require_keyword_for_exact_risky = flag("censorRescueAlignRequireKeywordForExactRisky", true);
  return s;
}

// Lower is better: near, of about the range's length, and overlapping it.
double rescue_island_score(const Range& range, const Range& island) {
  const double range_len = range.end - range.start;
  const double island_len = island.end - island.start;
  // Relative difference in length: an island of 0.6 s against a range of 0.4 s has ratio 1.5 and
  // penalty 0.5. An island without length gets a flat 10, which adds 3.0 to the score and puts it
  // behind any ordinary neighbour.
  double length_penalty = 0.0;
  if (range_len > 0.0) {
    const double ratio = island_len > 0.0 ? island_len / range_len : 0.0;
    length_penalty = ratio == 0.0 ? 10.0 : std::abs(ratio - 1.0);
  }
  // For a range of 1.0 to 1.4, an island at 1.3 to 1.7 scores 0.3 + 0 - 0.01 = 0.29, while one at
  // 1.5 to 2.1 scores 0.6 + 0.15 - 0 = 0.75. The overlap term is small, so it mostly separates
  // islands that are otherwise close.
  return std::abs(center_of(island.start, island.end) - center_of(range.start, range.end)) +
         0.3 * length_penalty - 0.1 * overlap_of(range.start, range.end, island.start, island.end);
}

// Each key is set to 0 before the first hit, because count reads the old value as an integer and
// fails on a missing one. A new counter therefore belongs in this list too, including those that
// the shared helpers raise on this record.
const char* kRescueCounters[] = {"checksRun",
                                 "checksSkippedOverBudget",
                                 "shiftedCount",
                                 "shiftedLeftCount",
                                 "shiftedRightCount",
                                 "triggerNoCurrentIslandCount",
                                 "triggerLowOverlapCount",
                                 "triggerLowEnergyCount",
                                 "triggerTimingUncertainCount",
                                 "skippedNotTriggered",
                                 "skippedTimingUncertainOnly",
                                 "skippedSuspiciousLong",
                                 "skippedCandidateTooLong",
                                 "skippedNoSpeechIslands",
                                 "skippedNoRescueCandidate",
                                 "skippedAmbiguous",
                                 "skippedWeakImprovement",
                                 "skippedInsufficientGain",
                                 "skippedSmallShift",
                                 "skippedOverMaxShift",
                                 "skippedOutsideCorridor",
                                 "skippedExactRiskyNoKeywordConfirm"};

// Writes the values in force after fallbacks and floors, not the raw options. It is called only
// when the pass has run, so a disabled record lacks these keys.
void record_settings(Json& record, const RescueAlignSettings& s) {
  record_island_search_settings(record, s);
  record["currentOverlapRatioMin"] = r6(s.current_overlap_ratio_min);
  record["currentLowMeanDb"] = r6(s.current_low_mean_db);
  record["currentLowPeakDb"] = r6(s.current_low_peak_db);
  record["minLoudnessGainDb"] = r6(s.min_loudness_gain_db);
  record["scoreMarginSec"] = r6(s.score_margin);
  record["secondBestGapSec"] = r6(s.second_best_gap);
  record["skipSuspiciousLong"] = s.skip_suspicious_long;
  record["maxCandidateDurSec"] = r6(s.max_candidate_dur);
  record["useNeighborCorridor"] = s.use_corridor;
  record["requireKeywordForExactRisky"] = s.require_keyword_for_exact_risky;
}

// Why a hit looks misplaced: the island it sits on, how much it overlaps it, and how loud it is.
struct RescueTrigger {
  // Index into the filtered islands passed to read_rescue_trigger, not into the full search
  // result.
  std::optional<std::size_t> current;
  double overlap_ratio = 0.0;
  Loudness loudness;
  bool near_silent = false;
  bool timing_uncertain = false;
  // Holds only what was measured on the audio until the caller has tested it for emptiness;
  // doubtful timing is kept apart in its own flag.
  Json reasons = Json::array();
};

// Reads the triggers of a hit and counts each one that fired.
RescueTrigger read_rescue_trigger(const Json& c, const Range& range, const Ranges& kept,
                                  const RescueAlignSettings& s, const AudioContext& audio, Json& record) {
  RescueTrigger t;
  const double range_len = range.end - range.start;
  t.current = current_island(range, kept);
  // The length is above 0 because range_to_check gives nothing for an empty range. A hit at 2.0 to
  // 2.5 on an island at 2.3 to 3.0 overlaps by 0.2 of 0.5, a ratio of 0.4, which is under the
  // default 0.55.
  t.overlap_ratio =
      t.current ? overlap_of(range.start, range.end, kept[*t.current].start, kept[*t.current].end) / range_len
                : 0.0;
  t.loudness = range_loudness(audio, range.start, range.end);
  // Mean and peak must both be low, so a quiet stretch with one loud peak does not count. An
  // unknown loudness never counts as near-silent.
  t.near_silent = t.loudness.known() && *t.loudness.mean <= s.current_low_mean_db &&
                  *t.loudness.peak <= s.current_low_peak_db;
  // The islands are already filtered, so a hit lying on a stretch that is too short or outside the
  // corridor also ends up here as having no island.
  if (!t.current) {
    t.reasons.push_back("no_current_island");
    count(record, "triggerNoCurrentIslandCount");
  } else if (t.overlap_ratio < s.current_overlap_ratio_min - kTolerance) {
    t.reasons.push_back("low_overlap");
    count(record, "triggerLowOverlapCount");
  }
  if (t.near_silent) {
    t.reasons.push_back("low_energy");
    count(record, "triggerLowEnergyCount");
  }
  // Counted but deliberately not added to the reasons, since the caller treats timing doubt alone
  // differently from a measured problem.
  t.timing_uncertain = is_timing_uncertain(c);
  if (t.timing_uncertain) count(record, "triggerTimingUncertainCount");
  return t;
}

// The clearly best island to move onto: better than the current one by the score margin and
// ahead of the runner-up by the gap. A refusal is counted under its reason and gives nothing.
std::optional<IslandChoice> choose_rescue_island(const Range& range, const Ranges& kept,
                                                 std::optional<std::size_t> current,
                                                 const RescueAlignSettings& s, Json& record) {
  // Needs at least one island, because the first entry of the order is read without a check; the
  // caller leaves earlier when the list is empty.
  IslandChoice choice;
  for (const Range& island : kept) choice.scores.push_back(rescue_island_score(range, island));
  const std::vector<double>& scores = choice.scores;
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  // A stable sort of indexes keeps the earlier island first on equal scores, so the result does
  // not vary between runs.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] < scores[b]; });
  choice.best = order[0];
  if (current) {
    if (choice.best == *current) {
      count(record, "skippedNoRescueCandidate");
      return std::nullopt;
    }
    // With the default margin of 0.18, a current score of 0.50 against a best of 0.40 is refused
    // and against 0.30 accepted. The tolerance lets a difference of exactly the margin pass
    // despite rounding.
    if (scores[*current] - scores[choice.best] < s.score_margin - kTolerance) {
      count(record, "skippedWeakImprovement");
      return std::nullopt;
    }
  }
  // A best of 0.30 with a runner-up at 0.38 is too close for the default gap of 0.12. The
  // runner-up may be the current island, and with a single island there is nothing to compare.
  if (order.size() >= 2 && scores[order[1]] - scores[choice.best] < s.second_best_gap - kTolerance) {
    count(record, "skippedAmbiguous");
    return std::nullopt;
  }
  return choice;
}

// A near-silent hit moves only onto an island that is louder by the minimum gain in mean or peak.
bool gains_enough_loudness(const RescueTrigger& t, const Loudness& best_loudness,
                           const RescueAlignSettings& s) {
  // Near-silence implies that the hit's own loudness is known, so its values can be read below. An
  // unmeasured target island does not block the move.
  if (!t.near_silent || !best_loudness.known()) return true;
  const double mean_gain = *best_loudness.mean - *t.loudness.mean;
  const double peak_gain = *best_loudness.peak - *t.loudness.peak;
  // One sufficient gain is enough: from mean -50 and peak -38 to mean -47 and peak -33, the mean
  // gains only 3 dB but the peak gains 5, which meets the default of 4.
  return !(mean_gain < s.min_loudness_gain_db && peak_gain < s.min_loudness_gain_db);
}

// What the rescue pass needs for every hit, resolved once.
struct RescuePass {
  const RescueAlignSettings& s;
  const KeywordRecheckSettings& keyword;
  const AudioContext& audio;
  // Shared by all hits of the run, which is what makes the check budget apply to the whole pass
  // and not to a single hit.
  Json& record;
  Json& keyword_record;
};

// Examines one hit: skip it, let the keyword recheck place it, or move it onto a clearly better
// speech island. Every outcome is counted in the pass record.
void rescue_candidate(Json& c, const RescuePass& pass) {
  const RescueAlignSettings& s = pass.s;
  const AudioContext& audio = pass.audio;
  Json& record = pass.record;
  const std::optional<Range> checked = range_to_check(c, s.max_checks, s.skip_suspicious_long, record);
  if (!checked) return;
  // A copy of the position before any move; the candidate itself is changed later, while the
  // sample still reports this range as its input.
  const Range range = *checked;
  const double range_len = range.end - range.start;
  // Tested before the audio search, so an overlong hit uses up none of the check budget.
  if (range_len > s.max_candidate_dur + kTolerance) {
    count(record, "skippedCandidateTooLong");
    return;
  }
  const std::optional<Ranges> islands = search_islands_around(range, s.search_pad, s.silence_threshold_db,
                                                              s.min_silence, audio, record, kErrorCap);
  if (!islands) return;

  // Left empty when the option is off or no corridor can be built, and then neither the island
  // filter nor the final move is restricted by neighbours.
  std::optional<Json> corridor;
  if (s.use_corridor)
    corridor = neighbor_corridor(c, audio.transcript_words, s.corridor_options, audio.total_duration);
  const Ranges kept = reachable_islands(*islands, range, s.min_island, s.max_shift, corridor, record);
  if (kept.empty()) {
    count(record, "skippedNoSpeechIslands");
    return;
  }

  RescueTrigger t = read_rescue_trigger(c, range, kept, s, audio, record);
  if (t.reasons.empty() && !t.timing_uncertain) {
    count(record, "skippedNotTriggered");
    return;
  }
  // The recheck runs for any trigger, timing doubt included, and ends the work on this hit when it
  // succeeds. Its counts go to the separate keyword record; when it fails, the island path below
  // goes on with the unchanged range.
  if (pass.keyword.enabled && keyword_recheck_candidate(c, pass.keyword, audio, pass.keyword_record)) return;
  // Doubtful timing justifies listening again for the keyword, but without a measured problem it
  // is not enough to move the hit by islands.
  if (t.reasons.empty()) {
    count(record, "skippedTimingUncertainOnly");
    return;
  }
  // An exact match that sits on no island or on near-silence is left in place unless the keyword
  // was heard. An exact match whose only problem is low overlap may still move.
  if (s.require_keyword_for_exact_risky && common::member(c, "matchType") == "exact" &&
      (!t.current || t.near_silent)) {
    count(record, "skippedExactRiskyNoKeywordConfirm");
    return;
  }
  // Added only now, because the emptiness tests above must see the measured reasons alone; from
  // here on it only serves the sample.
  if (t.timing_uncertain) t.reasons.push_back("timing_uncertain");

  const std::optional<IslandChoice> choice = choose_rescue_island(range, kept, t.current, s, record);
  if (!choice) return;
  const Range& best_island = kept[choice->best];
  // Probed only for the chosen island, to spare an FFmpeg run for each of the others. On an island
  // of 2 s only the first 0.9 s is measured.
  const Loudness best_loudness = range_loudness(audio, best_island.start, best_island.end);
  if (!gains_enough_loudness(t, best_loudness, s)) {
    count(record, "skippedInsufficientGain");
    return;
  }
  // The shift and the corridor are tested again on the fitted range, whose centre can differ from
  // the island's after clamping. The minimum shift is tested only here. An empty fit shares its
  // counter with the case where the best island is the current one.
  const std::optional<IslandMove> move =
      move_onto_island(c, range, best_island, audio.total_duration, corridor, s.min_shift, s.max_shift,
                       record, "skippedNoRescueCandidate");
  if (!move) return;
  const std::vector<double>& scores = choice->scores;
  push_capped(record["samples"], kSampleCap,
              {{"word", common::member(c, "word")},
               {"matchType", common::member(c, "matchType")},
               {"triggerReasons", t.reasons},
               {"input", range_json(range.start, range.end)},
               {"output", range_json(move->fitted.start, move->fitted.end)},
               {"shiftSec", r6(move->shift)},
               {"candidateDurSec", r6(range_len)},
               {"currentOverlapRatio", r6(t.overlap_ratio)},
               {"currentMeanDb", optional_r6(t.loudness.mean)},
               {"currentPeakDb", optional_r6(t.loudness.peak)},
               {"bestIsland", range_json(best_island.start, best_island.end)},
               {"bestIslandDurSec", r6(best_island.end - best_island.start)},
               {"bestScore", r6(scores[choice->best])},
               {"currentScore", t.current ? Json(r6(scores[*t.current])) : Json(nullptr)},
               {"bestMeanDb", optional_r6(best_loudness.mean)},
               {"bestPeakDb", optional_r6(best_loudness.peak)},
               {"corridor", corridor ? *corridor : Json(nullptr)}});
}

}  // namespace

std::vector<Json> apply_rescue_align(std::vector<Json> candidates, const Json& options,
                                     const AudioContext& audio, Json& diag) {
  const bool enabled = common::to_bool(option(options, "censorRescueAlignEnabled"), false);
  // Read even when the pass is off, since the record reports the check limit either way.
  const RescueAlignSettings s = read_rescue_align_settings(options);
  Json record = {{"version", "rescue_align_v2_keyword_recheck"},
                 {"enabled", enabled},
                 {"available", false},
                 {"maxChecks", s.max_checks}};
  for (const char* key : kRescueCounters) record[key] = 0;
  record["errors"] = Json::array();
  record["samples"] = Json::array();
  // The candidates go back untouched. Only an enabled pass without FFmpeg or input reports an
  // error; a disabled one leaves the list empty.
  if (!enabled || !audio.audio_available()) {
    if (enabled) record["errors"].push_back(kFfmpegOrInputMissing);
    record["keywordRecheck"] = keyword_recheck_record(nullptr);
    diag["rescueAlign"] = record;
    return candidates;
  }
  const KeywordRecheckSettings keyword = read_keyword_recheck_settings(options, audio.audio_available());
  Json keyword_record = keyword_recheck_record(&keyword);
  record["available"] = true;
  // Holds references to the locals above, so both records fill up during the loop and must be
  // copied into the diagnostics only after it.
  const RescuePass pass{s, keyword, audio, record, keyword_record};
  // Hits are taken in list order, so the earlier ones use the check budget first.
  for (Json& c : candidates) rescue_candidate(c, pass);
  record["keywordRecheck"] = keyword_record;
  record_settings(record, s);
  diag["rescueAlign"] = record;
  return candidates;
}

}  // namespace sonotrim::analysis::censor_refine
