/*
 * Turns profanity hits into the time ranges to censor, plus the adjusted hits and a diagnostics
 * object. refine_censor_hits copies each usable hit into a candidate that carries a working range,
 * then hands the list from pass to pass. A pass may move the range, add fields or drop the
 * candidate, and it writes its own record into the shared diagnostics. The order matters: flags
 * from the long-word pass steer the timing and padding passes, loudness is measured on the padded
 * range, and merging sees just the survivors.
 */
#include "analysis/censor/censor_refine.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/censor/passes.hpp"
#include "analysis/options.hpp"
#include "analysis/ranges.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "lexicon/profanity_filter.hpp"

namespace sonotrim::analysis {
namespace {

using namespace censor_refine;

constexpr const char* kVersion = "censor_refine_v5";
constexpr std::size_t kLongSampleCap = 12;
constexpr std::size_t kTimingSampleCap = 16;
constexpr std::size_t kOffsetSampleCap = 12;
constexpr std::size_t kLowEnergySampleCap = 12;
constexpr std::size_t kLowEnergyErrorCap = 6;
constexpr std::size_t kMergeSampleCap = 12;
constexpr std::size_t kBridgeWordSampleCap = 4;
// A named object lets refine_censor_hits bind a const reference to either the caller's options or
// this one, without copying the options.
const Json kEmptyOptions = Json::object();

// The options as the host sent them: absent keys take the fallbacks below, which for some keys
// differ from the defaults table.
struct Settings {
  // The pads and the merge gap are held in seconds, although the options give them in
  // milliseconds.
  double start_pad = 0.0;
  double end_pad = 0.0;
  double merge_gap = 0.0;

  bool long_enabled = false;
  // Compared with both the hit's original length and its working range, in seconds.
  double long_threshold = 1.0;
  std::string long_action = "keep";
  double long_trim = 0.52;
  bool long_only_exact = true;
  bool no_start_pad_on_suspicious = true;

  bool timing_enabled = true;
  double overlap_ratio_min = 0.7;
  double timing_long = 1.0;
  double timing_short = 0.045;

  bool low_energy_enabled = false;
  double low_energy_mean_db = -46.0;
  double low_energy_peak_db = -34.0;
  // Zero or a negative number removes the limit on loudness checks.
  long long low_energy_max_checks = 24;
  double low_energy_min_dur = 0.04;
  double low_energy_max_dur = 0.9;
};

// Case and surrounding blanks are ignored, so " Trim " reads as "trim". A non-string or unknown
// value becomes "keep", which turns the long-word pass off.
std::string read_action(const Json& value) {
  if (!value.is_string()) return "keep";
  const std::string action = common::lower(common::trim(value.get_ref<const std::string&>()));
  return (action == "trim" || action == "reject") ? action : "keep";
}

// Options that are not an object count as empty, so each setting takes its fallback. The lower
// bounds applied here are what the passes rely on: pads and the merge gap cannot be negative and
// trim lengths cannot reach zero.
Settings read_settings(const Json& raw_options, std::optional<double> max_word_sec) {
  const Json options = raw_options.is_object() ? raw_options : Json::object();
  auto num = [&](const char* key, double fallback) {
    return common::to_float(option(options, key), fallback);
  };
  auto flag = [&](const char* key, bool fallback) { return common::to_bool(option(options, key), fallback); };
  // The caller's longest plausible word length serves as the fallback for two thresholds, the
  // long-word one and the timing one. A missing or non-finite value gives 1.0 second.
  const double max_word = (max_word_sec && std::isfinite(*max_word_sec)) ? *max_word_sec : 1.0;

  Settings s;
  s.start_pad = std::max(0.0, num("censorRangeStartPadMs", 0.0)) / 1000.0;
  s.end_pad = std::max(0.0, num("censorRangeEndPadMs", 0.0)) / 1000.0;
  s.merge_gap = std::max(0.0, num("censorRangeMergeGapMs", 0.0)) / 1000.0;

  s.long_enabled = flag("censorLongSingleWordEnabled", false);
  s.long_threshold = std::max(0.1, num("censorLongSingleWordThresholdSec", max_word));
  s.long_action = read_action(option(options, "censorLongSingleWordAction"));
  // Milliseconds to seconds with a floor: 520 gives 0.52, while 10 would give 0.01 and is raised
  // to 0.04.
  s.long_trim = std::max(0.04, num("censorLongSingleWordTrimMs", 520.0) / 1000.0);
  s.long_only_exact = flag("censorLongSingleWordOnlyExact", true);
  s.no_start_pad_on_suspicious = flag("censorLongSingleWordNoStartPadOnSuspicious", true);

  s.timing_enabled = flag("censorTimingUncertaintyEnabled", true);
  s.overlap_ratio_min = std::clamp(num("censorTimingUncertaintySourceOverlapRatioMin", 0.7), 0.0, 1.0);
  s.timing_long = std::max(0.12, num("censorTimingUncertaintyLongSec", max_word));
  s.timing_short = std::max(0.02, num("censorTimingUncertaintyShortSec", 0.045));

  // Both switches must be on; the acoustic one has no effect without the general post filter.
  s.low_energy_enabled =
      flag("censorPostFilterEnabled", false) && flag("censorAcousticLowEnergyEnabled", false);
  s.low_energy_mean_db = num("censorAcousticLowEnergyMeanDb", -46.0);
  s.low_energy_peak_db = num("censorAcousticLowEnergyPeakDb", -34.0);
  s.low_energy_max_checks = common::to_int(option(options, "censorAcousticLowEnergyMaxChecks"), 24);
  s.low_energy_min_dur = std::max(0.02, num("censorAcousticLowEnergyMinDurMs", 40.0) / 1000.0);
  // The upper limit is never below the lower one, because std::clamp in the low-energy pass
  // requires ordered bounds. With a minimum of 1000 ms and a maximum of 900 ms, both become 1.0
  // second.
  s.low_energy_max_dur =
      std::max(s.low_energy_min_dur, num("censorAcousticLowEnergyMaxDurMs", 900.0) / 1000.0);
  return s;
}

// Read-only inputs shared by the passes. Apart from the duration these are references, so a
// Context must not outlive the arguments of the refine_censor_hits call that built it.
struct Context {
  const Settings& settings;
  const std::string& ffmpeg_path;
  const std::string& input_file;
  std::optional<double> total_duration;
  const Json& transcript_words;
  // Checks just that both paths were given, not that the files exist; a bad path shows up later as
  // an error from the FFmpeg call.
  bool audio_available() const { return !ffmpeg_path.empty() && !input_file.empty(); }
};

// Hits that are not objects, lack numeric times, have non-finite times or do not end after they
// start are left out without a diagnostic entry. The whole hit is copied, so extra fields from the
// host travel along to the result.
std::vector<Json> build_candidates(const Json& hits) {
  std::vector<Json> candidates;
  if (!hits.is_array()) return candidates;
  for (const Json& hit : hits) {
    if (!hit.is_object()) continue;
    const Json& start_value = common::member(hit, "start");
    const Json& end_value = common::member(hit, "end");
    if (!start_value.is_number() || !end_value.is_number()) continue;
    const double start = start_value.get<double>();
    const double end = end_value.get<double>();
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) continue;
    Json c = hit;
    c["start"] = start;
    c["end"] = end;
    // The length as detected, kept beside the working range so that the long-word pass can judge
    // both.
    c["dur"] = end - start;
    set_range(c, start, end);
    candidates.push_back(std::move(c));
  }
  // Time order with ties broken by end. The sort is stable, so hits with identical times keep the
  // order in which the host sent them, and the merge later compares neighbours in list order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
    if (range_start(a) != range_start(b)) return range_start(a) < range_start(b);
    return range_end(a) < range_end(b);
  });
  return candidates;
}

// Pass 1: hits that last implausibly long for one word are flagged, trimmed or dropped.
std::vector<Json> apply_suspicious_long_policy(std::vector<Json> candidates, const Context& ctx, Json& diag) {
  const Settings& s = ctx.settings;
  Json record = {{"enabled", s.long_enabled},
                 {"thresholdSec", r6(s.long_threshold)},
                 {"action", s.long_action},
                 {"trimSec", r6(s.long_trim)},
                 {"onlyExact", s.long_only_exact},
                 {"suspiciousCount", 0},
                 {"trimmedCount", 0},
                 {"rejectedCount", 0},
                 {"samples", Json::array()}};
  // With "keep" the pass ends before any hit is flagged, even when it is enabled. The record then
  // shows zero suspicious hits, and the padding pass has no flag from here to act on.
  if (!s.long_enabled || s.long_action == "keep") {
    diag["suspiciousLongPolicy"] = record;
    return candidates;
  }
  long long suspicious = 0, trimmed = 0, rejected = 0;
  Json& samples = record["samples"];
  std::vector<Json> kept;
  for (Json& c : candidates) {
    const double raw_dur = c["dur"].get<double>();
    const double working_dur = range_dur(c);
    // Either length is enough to raise suspicion. The tolerance is subtracted so that a hit
    // sitting right on the threshold still counts despite floating-point error.
    bool is_suspicious =
        raw_dur >= s.long_threshold - kTolerance || working_dur >= s.long_threshold - kTolerance;
    if (s.long_only_exact && common::member(c, "matchType") != "exact") is_suspicious = false;
    if (!is_suspicious) {
      kept.push_back(std::move(c));
      continue;
    }
    // Set before the action is chosen, so a hit that survives trimming carries the flag into the
    // later passes and into the returned hits.
    c["suspiciousLongFlag"] = true;
    ++suspicious;
    const double start = range_start(c), end = range_end(c);
    if (s.long_action == "reject") {
      ++rejected;
      push_capped(samples, kLongSampleCap,
                  {{"word", common::member(c, "word")},
                   {"reason", "suspicious_long_reject"},
                   {"rawDur", r6(raw_dur)},
                   {"rangeDur", r6(working_dur)},
                   {"range", range_json(start, end)},
                   {"matchType", common::member(c, "matchType")},
                   {"matchMode", common::member(c, "matchMode")}});
      continue;
    }
    // The start stays put and the tail is cut: 10.0 to 11.4 with a trim of 0.52 becomes 10.0 to
    // 10.52. std::min keeps a range that is already shorter than the trim length from being
    // extended.
    const auto [new_start, new_end] =
        clamp_range_to_audio(start, std::min(end, start + s.long_trim), ctx.total_duration);
    // Happens when the hit starts at or past the end of the audio: with a duration of 11, a start
    // of 12 clamps both bounds to 11. The hit is dropped and counted as rejected, although the
    // action is "trim".
    if (!(new_end > new_start)) {
      ++rejected;
      push_capped(samples, kLongSampleCap,
                  {{"word", common::member(c, "word")},
                   {"reason", "suspicious_long_trim_collapse"},
                   {"rawDur", r6(raw_dur)},
                   {"rangeDur", r6(working_dur)},
                   {"range", range_json(start, end)}});
      continue;
    }
    // A flagged hit whose end did not move, for example one of 0.45 seconds under a threshold of
    // 0.4 and a trim of 0.52, is suspicious but not trimmed.
    if (new_end != end) {
      ++trimmed;
      push_capped(samples, kLongSampleCap,
                  {{"word", common::member(c, "word")},
                   {"reason", "suspicious_long_trim"},
                   {"rawDur", r6(raw_dur)},
                   {"rangeDur", r6(working_dur)},
                   {"input", range_json(start, end)},
                   {"output", range_json(new_start, new_end)},
                   {"matchType", common::member(c, "matchType")},
                   {"matchMode", common::member(c, "matchMode")}});
    }
    set_range(c, new_start, new_end);
    kept.push_back(std::move(c));
  }
  record["suspiciousCount"] = suspicious;
  record["trimmedCount"] = trimmed;
  record["rejectedCount"] = rejected;
  diag["suspiciousLongPolicy"] = record;
  return kept;
}

// Pass 2: marks hits whose timing is doubtful and says why; later passes and the host read it.
std::vector<Json> annotate_timing_uncertainty(std::vector<Json> candidates, const Context& ctx, Json& diag) {
  // This pass drops nothing and moves no range; it adds fields to the candidates and fills the
  // record. When it is disabled, the hits get none of the timing fields.
  const Settings& s = ctx.settings;
  Json record = {{"version", "timing_uncertainty_v1"},
                 {"enabled", s.timing_enabled},
                 {"annotatedCount", s.timing_enabled ? candidates.size() : 0},
                 {"uncertainCount", 0},
                 {"reasonCounts", Json::object()},
                 {"sourceOverlapRatioMin", r6(s.overlap_ratio_min)},
                 {"longSec", r6(s.timing_long)},
                 {"shortSec", r6(s.timing_short)},
                 {"samples", Json::array()}};
  if (!s.timing_enabled) {
    diag["timingUncertainty"] = record;
    return candidates;
  }
  long long uncertain = 0;
  Json& reason_counts = record["reasonCounts"];
  for (Json& c : candidates) {
    const double start = range_start(c), end = range_end(c), dur = end - start;
    // A set keeps the reasons unique and in alphabetical order, so the exported list does not
    // depend on the order of the checks below.
    std::set<std::string> reasons;
    // Both limits are strict: a range exactly as long as either threshold raises no reason.
    if (dur > s.timing_long) reasons.insert("duration_too_long");
    if (dur < s.timing_short) reasons.insert("duration_too_short");
    if (is_flagged(c)) reasons.insert("suspicious_long");
    if (common::member(c, "matchType") == "root" && common::member(c, "matchMode") == "contains") {
      reasons.insert("root_contains");
    }
    if (!source_index_of(c)) reasons.insert("source_index_missing");
    // A hit without an index collects both "source_index_missing" and "source_word_missing". A hit
    // whose index is out of range, or points to a word without valid times, gets the second reason
    // because no usable word is returned.
    const Json* source = usable_transcript_word(ctx.transcript_words, common::member(c, "sourceIndex"));
    Json source_range = nullptr;
    Json overlap_ratio = nullptr;
    if (!source) {
      reasons.insert("source_word_missing");
    } else {
      const double ws = (*source)["start"].get<double>(), we = (*source)["end"].get<double>();
      c["sourceWord"] = common::member(*source, "word");
      c["sourceWordStart"] = ws;
      c["sourceWordEnd"] = we;
      // Just the presence of a match counts here; its kind and rank are ignored.
      if (!censor_lexical_match(common::member(*source, "word"), c))
        reasons.insert("source_word_lexical_mismatch");
      const double overlap = std::max(0.0, std::min(end, we) - std::max(start, ws));
      // The overlap is measured against the shorter of the two spans, so a short hit inside a long
      // word scores 1. A hit at 10.0 to 10.4 and a word at 10.1 to 11.0 share 0.3 of 0.4 seconds,
      // giving 0.75, which passes the default 0.7. The tolerance in the divisor prevents division
      // by a near-zero length.
      const double ratio = overlap / std::max(kTolerance, std::min(dur, we - ws));
      c["sourceWordOverlapRatio"] = r6(ratio);
      overlap_ratio = r6(ratio);
      source_range = range_json(ws, we);
      if (ratio < s.overlap_ratio_min) reasons.insert("low_source_overlap");
    }
    Json reason_list = Json::array();
    for (const auto& reason : reasons) reason_list.push_back(reason);
    // Written for each candidate, also the certain ones, which get false, an empty list and a
    // score of 0. The score is simply the number of reasons.
    c["timingUncertain"] = !reasons.empty();
    c["timingUncertaintyReasons"] = reason_list;
    c["timingUncertaintyScore"] = reasons.size();
    if (reasons.empty()) continue;
    ++uncertain;
    for (const auto& reason : reasons) {
      reason_counts[reason] = reason_counts.value(reason, 0LL) + 1;
    }
    push_capped(record["samples"], kTimingSampleCap,
                {{"word", common::member(c, "word")},
                 {"matchType", common::member(c, "matchType")},
                 {"matchMode", common::member(c, "matchMode")},
                 {"sourceIndex", common::member(c, "sourceIndex")},
                 {"reasons", reason_list},
                 {"range", range_json(start, end)},
                 {"sourceWord", source ? common::member(*source, "word") : Json(nullptr)},
                 {"sourceWordRange", source_range},
                 {"sourceWordOverlapRatio", overlap_ratio}});
  }
  record["uncertainCount"] = uncertain;
  diag["timingUncertainty"] = record;
  return candidates;
}

// Pass 5: widens each range by the start and end pads.
std::vector<Json> apply_range_offset(std::vector<Json> candidates, const Context& ctx, Json& diag) {
  // Hits are never dropped here. The pads cannot be negative, so before clamping to the audio a
  // range can only grow.
  const Settings& s = ctx.settings;
  const bool enabled = s.start_pad > 0.0 || s.end_pad > 0.0;
  Json record = {{"enabled", enabled},      {"startPadSec", r6(s.start_pad)}, {"endPadSec", r6(s.end_pad)},
                 {"adjustedCount", 0},      {"startMovedLeftCount", 0},       {"endMovedRightCount", 0},
                 {"samples", Json::array()}};
  if (!enabled) {
    diag["rangeOffset"] = record;
    return candidates;
  }
  record["noStartPadOnSuspiciousLong"] = s.no_start_pad_on_suspicious;
  long long adjusted = 0, moved_left = 0, moved_right = 0;
  for (Json& c : candidates) {
    const bool flagged = is_flagged(c);
    // A flagged long hit loses just its start pad; the end pad still applies.
    const double start_pad = (flagged && s.no_start_pad_on_suspicious) ? 0.0 : s.start_pad;
    const double start = range_start(c), end = range_end(c);
    const auto [new_start, new_end] =
        clamp_range_to_audio(start - start_pad, end + s.end_pad, ctx.total_duration);
    // Unlike the long-word pass, a range that collapses under clamping is left as it was and the
    // hit stays in the list.
    if (!(new_end > new_start)) continue;
    // Movement is judged after clamping. A start of 0.03 with a pad of 0.05 becomes 0.0 and counts
    // as moved by 0.03, whereas a start already at 0.0 does not count.
    const bool left = new_start < start;
    const bool right = new_end > end;
    moved_left += left;
    moved_right += right;
    set_range(c, new_start, new_end);
    // The range is stored before this test because clamping may have shortened it to the audio
    // length; such a change is applied but not counted as an adjustment.
    if (!left && !right) continue;
    ++adjusted;
    push_capped(record["samples"], kOffsetSampleCap,
                {{"word", common::member(c, "word")},
                 {"matchType", common::member(c, "matchType")},
                 {"input", range_json(start, end)},
                 {"output", range_json(new_start, new_end)},
                 {"deltaStartSec", r6(new_start - start)},
                 {"deltaEndSec", r6(new_end - end)},
                 {"suspiciousLongFlag", flagged}});
  }
  record["adjustedCount"] = adjusted;
  record["startMovedLeftCount"] = moved_left;
  record["endMovedRightCount"] = moved_right;
  diag["rangeOffset"] = record;
  return candidates;
}

// Pass 6: drops hits whose audio is close to silence (nothing audible to bleep).
std::vector<Json> apply_low_energy_filter(std::vector<Json> candidates, const Context& ctx, Json& diag) {
  // A hit is dropped only on a successful measurement showing that it is quiet. When paths are
  // missing, FFmpeg fails, values are absent or the budget is spent, the hit is kept and will
  // still be censored.
  const Settings& s = ctx.settings;
  Json record = {{"enabled", s.low_energy_enabled},
                 {"available", false},
                 {"meanThresholdDb", r6(s.low_energy_mean_db)},
                 {"peakThresholdDb", r6(s.low_energy_peak_db)},
                 {"maxChecks", s.low_energy_max_checks},
                 {"checksRun", 0},
                 {"checksSkippedOverBudget", 0},
                 {"rejectedCount", 0},
                 {"errors", Json::array()},
                 {"samples", Json::array()}};
  if (!s.low_energy_enabled) {
    diag["acousticLowEnergyFilter"] = record;
    return candidates;
  }
  if (!ctx.audio_available()) {
    record["errors"].push_back(kFfmpegOrInputMissing);
    diag["acousticLowEnergyFilter"] = record;
    return candidates;
  }
  record["available"] = true;
  record["minCheckDurSec"] = r6(s.low_energy_min_dur);
  record["maxCheckDurSec"] = r6(s.low_energy_max_dur);
  long long checks = 0, skipped = 0, rejected = 0;
  std::vector<Json> kept;
  for (Json& c : candidates) {
    // The budget is spent in list order, and later hits pass through unmeasured. Calls that throw
    // do not count towards it, since checks is raised after a successful measurement.
    if (s.low_energy_max_checks > 0 && checks >= s.low_energy_max_checks) {
      ++skipped;
      kept.push_back(std::move(c));
      continue;
    }
    const double start = range_start(c), dur = range_dur(c);
    // The window begins at the range start, and its length is bounded. By default a range of 0.02
    // seconds is measured over 0.04, and one of 2 seconds over its first 0.9 only.
    const double window = std::clamp(dur, s.low_energy_min_dur, s.low_energy_max_dur);
    Json stats;
    try {
      stats = analyze_loudness_window(ctx.ffmpeg_path, ctx.input_file, start, window);
    } catch (const std::exception& error) {
      push_capped(record["errors"], kLowEnergyErrorCap, error.what());
      kept.push_back(std::move(c));
      continue;
    }
    ++checks;
    const auto mean = number_of(stats, "mean");
    const auto peak = number_of(stats, "max");
    // Both values must be at or below their limits. With the defaults, a mean of -50 dB and a peak
    // of -30 dB keeps the hit, because a short loud part could still be heard.
    if (mean && peak && *mean <= s.low_energy_mean_db && *peak <= s.low_energy_peak_db) {
      ++rejected;
      push_capped(record["samples"], kLowEnergySampleCap,
                  {{"word", common::member(c, "word")},
                   {"range", range_json(start, start + dur)},
                   {"rangeDur", r6(dur)},
                   {"windowStart", r6(start)},
                   {"windowDur", r6(window)},
                   {"meanDb", r6(*mean)},
                   {"maxDb", r6(*peak)},
                   {"reason", "low_energy"}});
      continue;
    }
    kept.push_back(std::move(c));
  }
  record["checksRun"] = checks;
  record["checksSkippedOverBudget"] = skipped;
  record["rejectedCount"] = rejected;
  diag["acousticLowEnergyFilter"] = record;
  return kept;
}

// Null text and text made up of blanks do not count as a word, so such entries cannot block a
// merge.
bool has_text(const Json& word) {
  const Json& text = common::member(word, "word");
  return !text.is_null() && !common::trim(common::plain_text(text)).empty();
}

// A word with known times that are empty is no evidence of speech; one without numeric times is.
bool has_usable_or_unknown_times(const Json& word) {
  const Json& start = common::member(word, "start");
  const Json& end = common::member(word, "end");
  if (!start.is_number() || !end.is_number()) return true;
  return end.get<double>() > start.get<double>();
}

// Times are copied only when numeric, since a word without them may also block a merge and end up
// in the samples.
Json bridge_word_sample(const Json& word, long long index) {
  Json sample = {{"word", common::member(word, "word")}, {"index", index}};
  if (common::member(word, "start").is_number()) sample["start"] = word["start"];
  if (common::member(word, "end").is_number()) sample["end"] = word["end"];
  return sample;
}

// Pass 7: merges neighbouring ranges within the merge gap, unless clean transcript words lie
// between the two hits (two separate words must stay two separate bleeps).
Ranges aggregate_token_aware(const std::vector<Json>& candidates, const Ranges& raw, const Context& ctx,
                             Json& diag) {
  // Works in two steps: candidates are first split into groups wherever the gap is too wide or a
  // clean word intervenes, then each group is merged by itself with aggregate_ranges.
  const Settings& s = ctx.settings;
  Json record = {{"enabled", true},         {"mergeGapSec", r6(s.merge_gap)}, {"available", false},
                 {"blockedMergeCount", 0},  {"allowedMergeCount", 0},         {"groupsCount", 0},
                 {"samples", Json::array()}};
  const std::optional<double> lower = 0.0;
  // Fallback that merges by time alone when word positions cannot be used. "available" stays
  // false, the reason is recorded, and groupsCount holds the number of final ranges.
  auto plain_aggregation = [&](const char* reason) {
    record["fallbackReason"] = reason;
    Ranges final_ranges = aggregate_ranges(raw, s.merge_gap, lower, ctx.total_duration);
    record["groupsCount"] = final_ranges.size();
    diag["tokenAwareMerge"] = record;
    return final_ranges;
  };
  if (raw.empty()) {
    record["available"] = true;
    diag["tokenAwareMerge"] = record;
    return {};
  }
  const Json& words = ctx.transcript_words;
  if (!words.is_array() || words.empty()) return plain_aggregation("transcript_words_missing");

  // Words that are hits themselves must not count as clean. The set holds just the surviving
  // candidates, so the word of a hit dropped by an earlier pass counts as clean and can keep its
  // neighbours apart.
  std::unordered_set<long long> hit_indices;
  long long without_index = 0;
  for (const Json& c : candidates) {
    if (auto index = source_index_of(c)) {
      hit_indices.insert(*index);
    } else {
      ++without_index;
    }
  }
  record["candidatesWithoutSourceIndex"] = without_index;
  if (hit_indices.empty()) return plain_aggregation("source_index_missing");
  record["available"] = true;

  // The groups point into candidates, which must not be changed or moved while they are in use.
  std::vector<std::vector<const Json*>> groups;
  long long blocked = 0, allowed = 0;
  for (const Json& c : candidates) {
    if (!(range_end(c) > range_start(c))) continue;
    if (groups.empty()) {
      groups.push_back({&c});
      continue;
    }
    const Json& prev = *groups.back().back();
    // Compared with the last hit of the current group. Overlapping ranges give a negative gap and
    // so never split here; with a merge gap of 0, touching ranges still stay together.
    if (range_start(c) - range_end(prev) > s.merge_gap + kTolerance) {
      groups.push_back({&c});
      continue;
    }
    const auto prev_index = source_index_of(prev);
    const auto next_index = source_index_of(c);
    long long clean_count = 0;
    Json clean_samples = Json::array();
    // Only the words strictly between the two hits are examined. For indexes 4 and 7 these are 5
    // and 6; if 5 is a hit and 6 is a usable word, the merge is blocked. When an index is missing,
    // or the two are equal, adjacent or descending, nothing is examined and closeness in time
    // decides.
    if (prev_index && next_index && *next_index - *prev_index > 1) {
      // The loop bounds are limited to the transcript, because the indexes come from the hits and
      // may lie outside it.
      const long long last = std::min<long long>(*next_index, static_cast<long long>(words.size()));
      for (long long i = std::max<long long>(*prev_index + 1, 0); i < last; ++i) {
        const Json& word = words[static_cast<std::size_t>(i)];
        if (hit_indices.count(i) || !has_text(word) || !has_usable_or_unknown_times(word)) continue;
        ++clean_count;
        push_capped(clean_samples, kBridgeWordSampleCap, bridge_word_sample(word, i));
      }
    }
    // A positive count implies that both indexes are present, since it is raised only inside the
    // check above; the dereferences below depend on that.
    if (clean_count > 0) {
      ++blocked;
      push_capped(record["samples"], kMergeSampleCap,
                  {{"reason", "clean_words_between_hits"},
                   {"prevWord", common::member(prev, "word")},
                   {"nextWord", common::member(c, "word")},
                   {"prevRange", range_json(range_start(prev), range_end(prev))},
                   {"nextRange", range_json(range_start(c), range_end(c))},
                   {"cleanBridgeWordCount", clean_count},
                   {"cleanBridgeWordSamples", clean_samples},
                   {"prevSourceIndex", *prev_index},
                   {"nextSourceIndex", *next_index}});
      groups.push_back({&c});
      continue;
    }
    ++allowed;
    groups.back().push_back(&c);
  }

  Ranges final_ranges;
  // Merging stays within a group, so two hits separated by a clean word remain two ranges even if
  // padding made them overlap. Users of the result must not assume that the ranges are disjoint.
  for (const auto& group : groups) {
    Ranges group_ranges;
    for (const Json* c : group) group_ranges.push_back({range_start(*c), range_end(*c)});
    for (const Range& r : aggregate_ranges(group_ranges, s.merge_gap, lower, ctx.total_duration)) {
      final_ranges.push_back(r);
    }
  }
  std::stable_sort(final_ranges.begin(), final_ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  record["blockedMergeCount"] = blocked;
  record["allowedMergeCount"] = allowed;
  // Counts the groups before merging inside them, so it can differ from the number of final
  // ranges.
  record["groupsCount"] = groups.size();
  diag["tokenAwareMerge"] = record;
  return final_ranges;
}

// rangeDur is derived from the exported start and end instead of the working range, which keeps
// the three fields consistent with one another.
Json refined_hit(Json c) {
  const double start = r6(range_start(c));
  const double end = r6(range_end(c));
  c["rangeStart"] = start;
  c["rangeEnd"] = end;
  c["rangeDur"] = r6(end - start);
  return c;
}

}  // namespace

// Only the start is raised to zero, and the end is limited only when a duration is known. The
// result can be empty or reversed, so callers must test that the end is greater than the start
// before using it.
std::pair<double, double> clamp_range_to_audio(double start, double end,
                                               std::optional<double> total_duration) {
  start = std::max(0.0, start);
  if (total_duration) {
    const double limit = std::max(0.0, *total_duration);
    start = std::min(start, limit);
    end = std::min(end, limit);
  }
  return {start, end};
}

// Returns a pointer into transcript_words, valid only as long as that array is unchanged, or null.
// The index must be stored as an integer, so 7.0 is refused, and the word must have numeric times
// with the start before the end.
const Json* usable_transcript_word(const Json& transcript_words, const Json& source_index) {
  if (!transcript_words.is_array() || !source_index.is_number_integer()) return nullptr;
  const long long index = source_index.get<long long>();
  if (index < 0 || index >= static_cast<long long>(transcript_words.size())) return nullptr;
  const Json& word = transcript_words[static_cast<std::size_t>(index)];
  const Json& start = common::member(word, "start");
  const Json& end = common::member(word, "end");
  if (!start.is_number() || !end.is_number() || !(start.get<double>() < end.get<double>())) return nullptr;
  return &word;
}

// Tries the strongest evidence first and returns at the first match, with a lower rank meaning a
// closer one: 0 for the matched form, 1 for the hit's own word, 2 for a root in prefix or whole
// mode, 3 for a root in other modes.
std::optional<CensorLexicalMatch> censor_lexical_match(const Json& word_text, const Json& hit) {
  const std::string word = profanity_filter::normalize_word(word_text);
  // Text that normalizes to nothing never matches; otherwise it would equal another empty form.
  if (word.empty()) return std::nullopt;
  const Json& exact = common::member(hit, "matchedExact");
  if (!exact.is_null() && word == profanity_filter::normalize_word(exact)) {
    return CensorLexicalMatch{"exact_matchedExact", 0};
  }
  const Json& normalized = common::member(hit, "normalizedWord");
  // The hit's normalized form is preferred, and its plain word is used only when that is null.
  const Json& original = normalized.is_null() ? common::member(hit, "word") : normalized;
  if (!original.is_null() && word == profanity_filter::normalize_word(original)) {
    return CensorLexicalMatch{"exact_originalWord", 1};
  }
  const Json& root_value = common::member(hit, "matchedRoot");
  if (!root_value.is_null()) {
    const std::string root = profanity_filter::normalize_word(root_value);
    const Json& mode_value = common::member(hit, "matchMode");
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "contains";
    if (profanity_filter::root_matches(root, mode, word)) {
      return CensorLexicalMatch{"root_" + mode, (mode == "prefix" || mode == "whole") ? 2 : 3};
    }
  }
  return std::nullopt;
}

Json refine_censor_hits(const Json& hits, const Json& options, const std::string& ffmpeg_path,
                        const std::string& input_file, std::optional<double> total_duration,
                        std::optional<double> max_word_sec, const Json& transcript_words) {
  const Settings settings = read_settings(options, max_word_sec);
  const Context ctx{settings, ffmpeg_path, input_file, total_duration, transcript_words};
  std::vector<Json> candidates = build_candidates(hits);

  // inputHitCount covers the usable candidates, so hits refused by build_candidates are not
  // included.
  Json diag = {{"version", kVersion}, {"inputHitCount", candidates.size()}};
  // With nothing to refine, each listed pass is reported as disabled whatever the options say,
  // which gives readers of the diagnostics those keys in either case.
  if (candidates.empty()) {
    for (const char* pass : {"rangeOffset", "suspiciousLongPolicy", "timingUncertainty", "localRealign",
                             "rescueAlign", "acousticLowEnergyFilter"}) {
      diag[pass] = {{"enabled", false}};
    }
    diag["mergeGapSec"] = 0.0;
    diag["outputHitCount"] = 0;
    diag["rawRangesCount"] = 0;
    diag["finalRangesCount"] = 0;
    return Json{{"hits", Json::array()}, {"ranges", Json::array()}, {"diagnostics", diag}};
  }

  // Long hits are handled first because the timing pass turns the flag into a reason. Both realign
  // passes run before padding, so the pads are added to the realigned range.
  candidates = apply_suspicious_long_policy(std::move(candidates), ctx, diag);
  candidates = annotate_timing_uncertainty(std::move(candidates), ctx, diag);
  const Json& options_map = options.is_object() ? options : kEmptyOptions;
  const censor_refine::AudioContext audio{ffmpeg_path, input_file, total_duration, transcript_words};
  candidates = censor_refine::apply_local_realign(std::move(candidates), options_map, audio, diag);
  candidates = censor_refine::apply_rescue_align(std::move(candidates), options_map, audio, diag);
  candidates = apply_range_offset(std::move(candidates), ctx, diag);
  candidates = apply_low_energy_filter(std::move(candidates), ctx, diag);

  diag["outputHitCount"] = candidates.size();
  Ranges raw;
  // Uses the same test as the grouping loop in aggregate_token_aware, so both work on the same set
  // of non-empty ranges.
  for (const Json& c : candidates) {
    if (range_end(c) > range_start(c)) raw.push_back({range_start(c), range_end(c)});
  }
  diag["rawRangesCount"] = raw.size();
  diag["mergeGapSec"] = r6(settings.merge_gap);
  const Ranges final_ranges = aggregate_token_aware(candidates, raw, ctx, diag);
  diag["finalRangesCount"] = final_ranges.size();
  // The sizes are cast to signed before subtracting, because an unsigned difference would wrap to
  // a huge number if there were more final than raw ranges.
  diag["rangesMergedCount"] = std::max<long long>(
      0, static_cast<long long>(raw.size()) - static_cast<long long>(final_ranges.size()));

  Json refined = Json::array();
  // Moves the candidates out, so this has to come after the merge, which reads them.
  for (Json& c : candidates) refined.push_back(refined_hit(std::move(c)));
  Json ranges = Json::array();
  for (const Range& r : final_ranges) ranges.push_back(Json::array({r.start, r.end}));
  return Json{{"hits", refined}, {"ranges", ranges}, {"diagnostics", diag}};
}

}  // namespace sonotrim::analysis
