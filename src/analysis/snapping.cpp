/*
 * Moves the edges of cuts by working on the keeps between them. The cuts are cleaned and
 * complemented into keeps, each keep edge is moved out to the end of a word it splits, then
 * padded, then aligned to frames, and the complement of the result gives the new cuts. The order
 * matters: padding starts from the snapped edge, and frame alignment comes last so that the
 * earlier steps cannot move an edge off its frame. Unusable input leaves early with a report that
 * names the reason.
 */
#include "analysis/snapping.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/ranges.hpp"
#include "analysis/segmentation.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis {
namespace {

// Frame products such as 0.28 × 25 come out a hair above the whole frame; without this
// tolerance such an edge would grow by one extra frame.
constexpr double kFrameEpsilon = 1e-9;

// Either time may be missing; the searches below skip such a word.
struct TimedWord {
  std::optional<double> start;
  std::optional<double> end;
};

std::vector<TimedWord> sorted_words(const Json& words) {
  std::vector<TimedWord> out;
  if (!words.is_array()) return out;
  for (const auto& w : words) {
    if (!w.is_object()) continue;
    out.push_back(
        {common::read_fraction(common::member(w, "start")), common::read_fraction(common::member(w, "end"))});
  }
  // The candidate searches stop at the first word that starts too late, which is only right in
  // start order. A word without a start sorts as 0 and is skipped later.
  std::stable_sort(out.begin(), out.end(), [](const TimedWord& a, const TimedWord& b) {
    return a.start.value_or(0.0) < b.start.value_or(0.0);
  });
  return out;
}

// Snapping targets are words that the keep holds: a word that lies wholly inside the cut next
// to the keep belongs to the removed take and is never a target.

// The start of the word that holds the keep's start (it starts at or before it and ends after it).
std::optional<double> start_candidate(const std::vector<TimedWord>& words, double keep_start) {
  for (const auto& w : words) {
    if (!w.start || !w.end) continue;
    if (*w.start > keep_start) break;
    // The strict comparison leaves out a word that ends exactly at the keep's start, since it lies
    // in the cut. For a keep that starts at 5.0, a word [4.8, 5.4] gives 4.8, but [4.5, 5.0] gives
    // nothing.
    if (keep_start < *w.end) return *w.start;
  }
  return std::nullopt;
}

// The end of the first word that holds the keep's end (it starts before it and ends at or after it).
std::optional<double> end_candidate(const std::vector<TimedWord>& words, double keep_end) {
  for (const auto& w : words) {
    if (!w.start || !w.end) continue;
    if (*w.start >= keep_end) break;
    if (*w.end >= keep_end) return *w.end;
  }
  return std::nullopt;
}

// How far padding may widen the keep: up to the nearest word inside the cut on that side.
double padded_start(const std::vector<TimedWord>& words, double start, double pad) {
  // With start 4.8 and pad 0.2 the limit is 4.6; a word that ends at 4.7 raises it to 4.7. The
  // loop has no early exit because the words are ordered by start, not by end.
  double limit = std::max(0.0, start - pad);
  for (const auto& w : words) {
    if (!w.start || !w.end) continue;
    if (*w.end <= start && *w.end > limit) limit = *w.end;
  }
  return limit;
}

double padded_end(const std::vector<TimedWord>& words, double end, double pad) {
  // Not limited to the total length, which is unknown here; snap_retake_ranges_via_keep clamps the
  // result.
  double limit = end + pad;
  for (const auto& w : words) {
    if (!w.start || !w.end) continue;
    if (*w.start >= end && *w.start < limit) limit = *w.start;
  }
  return limit;
}

Json rounded_samples(const Ranges& ranges) {
  Json out = Json::array();
  for (std::size_t i = 0; i < ranges.size() && i < 5; ++i) {
    out.push_back(Json::array({common::round_to(ranges[i].start, 3), common::round_to(ranges[i].end, 3)}));
  }
  return out;
}

Json early_report(bool enabled, const char* reason) {
  Json report = Json::object();
  report["enabled"] = enabled;
  report["reason"] = reason;
  return report;
}

}  // namespace

// An edge moves to a word boundary only when that boundary is within the window; otherwise it
// stays, and padding still applies from there.
std::pair<std::vector<KeepEntry>, int> snap_keep_entries_to_words(const std::vector<KeepEntry>& keeps,
                                                                  const Json& words, double window,
                                                                  double pre_pad, double post_pad) {
  const std::vector<TimedWord> timed = sorted_words(words);
  std::vector<KeepEntry> out;
  int changed = 0;
  for (const auto& keep : keeps) {
    KeepEntry next = keep;
    if (auto s = start_candidate(timed, keep.start); s && std::fabs(keep.start - *s) <= window)
      next.start = *s;
    if (auto e = end_candidate(timed, keep.end); e && std::fabs(*e - keep.end) <= window) next.end = *e;
    if (pre_pad > 0) next.start = padded_start(timed, next.start, pre_pad);
    if (post_pad > 0) next.end = std::max(next.start, padded_end(timed, next.end, post_pad));
    // Unmoved edges are plain copies, so exact comparison works. Padding alone also sets the flag,
    // and a keep with both edges moved counts once.
    if (next.start != keep.start || next.end != keep.end) {
      next.word_snap_applied = true;
      ++changed;
    } else {
      next.word_snap_applied = false;
    }
    out.push_back(std::move(next));
  }
  return {out, changed};
}

std::vector<KeepEntry> snap_entries_to_frames(const std::vector<KeepEntry>& entries,
                                              std::optional<double> fps, double min_frames) {
  if (entries.empty()) return {};
  if (!fps || !(*fps > 0)) return entries;
  const double rate = *fps;
  const double min_length = min_frames > 0 ? min_frames / rate : 0.0;
  std::vector<KeepEntry> out;
  for (const auto& entry : entries) {
    if (!(entry.end > entry.start)) continue;
    KeepEntry aligned;
    // At 25 fps a start of 1.01 is frame 25.25 and goes down to 1.0, and an end of 2.01 is frame
    // 50.25 and goes up to 2.04.
    aligned.start = std::floor(entry.start * rate + kFrameEpsilon) / rate;
    aligned.end = std::ceil(entry.end * rate - kFrameEpsilon) / rate;
    // The length is tested after alignment, and the tolerance stops rounding error from dropping a
    // keep of exactly min_frames.
    if (aligned.end - aligned.start < min_length - kFrameEpsilon) continue;
    aligned.kind = entry.kind;
    aligned.evidence = entry.evidence;
    out.push_back(std::move(aligned));
  }
  return out;
}

std::pair<Json, Json> snap_retake_ranges_via_keep(const Json& cuts, const Json& words,
                                                  const Json& total_duration, const Json& fps,
                                                  double snap_window_sec, double pad_ms,
                                                  double min_keep_frames) {
  // An empty or non-list value comes back as an empty list, whereas cuts without a usable duration
  // come back untouched.
  const bool no_cuts = !cuts.is_array() || cuts.empty();
  if (no_cuts || total_duration.is_null()) {
    return {no_cuts ? Json::array() : cuts, early_report(false, "no_ranges_or_duration")};
  }
  const auto total_value = common::read_fraction(total_duration);
  if (!total_value || total_duration.is_boolean()) return {cuts, early_report(false, "bad_total_duration")};
  const double total = *total_value;
  if (!(total > 0)) return {cuts, early_report(false, "non_positive_duration")};

  Ranges valid;
  for (const auto& item : cuts) {
    if (!item.is_array() || item.size() < 2) continue;
    const auto s = common::read_fraction(item[0]);
    const auto e = common::read_fraction(item[1]);
    if (s && e && *e > *s) valid.push_back({*s, *e});
  }
  // The complement below needs the cuts in start order and within the total.
  const Ranges cleaned = aggregate_ranges(valid, 0.0, 0.0, total);
  if (cleaned.empty()) {
    Json report = early_report(true, "cuts_empty_after_aggregate");
    // Counts the raw items, since none survived; the later reports count the aggregated cuts.
    report["cutsIn"] = cuts.size();
    report["cutsOut"] = 0;
    return {Json::array(), report};
  }
  std::vector<KeepEntry> keeps;
  for (const auto& r : invert_to_speech(cleaned, total)) {
    if (r.valid()) keeps.push_back({r.start, r.end, "keep", nullptr, false});
  }
  // The cuts cover the whole length, so there is no edge to snap and they are returned as
  // aggregated.
  if (keeps.empty()) {
    Json report = early_report(true, "no_keeps_after_complement");
    report["cutsIn"] = cleaned.size();
    report["cutsOut"] = cleaned.size();
    return {ranges_to_json(cleaned), report};
  }

  const double window = std::max(0.0, snap_window_sec);
  const double pad = std::max(0.0, pad_ms) / 1000.0;
  auto [snapped, word_adjusted] = snap_keep_entries_to_words(keeps, words, window, pad, pad);
  std::optional<double> rate;
  // Without a usable rate the frame step is skipped, so no keep is dropped for being short.
  if (auto f = common::read_fraction(fps); f && !fps.is_boolean() && *f > 0) rate = *f;
  std::size_t dropped = 0;
  if (rate) {
    const std::size_t before = snapped.size();
    snapped = snap_entries_to_frames(snapped, rate, min_keep_frames);
    dropped = before - snapped.size();
  }

  Ranges keep_ranges;
  // Padding and rounding up to a frame can pass the total: at 25 fps an end of 10.01 becomes
  // 10.04.
  for (const auto& k : snapped)
    keep_ranges.push_back({std::clamp(k.start, 0.0, total), std::clamp(k.end, 0.0, total)});
  const Ranges kept = aggregate_ranges(keep_ranges, 0.0, 0.0, total);
  // With total 10, cut [3.0, 5.0], words [2.7, 3.2] and [4.8, 5.4], window 0.3, no padding and no
  // rate, the keeps become [0, 3.2] and [4.8, 10], and the cut [3.2, 4.8]. A cut whose
  // neighbouring keeps grow into each other disappears, while the span of a dropped keep joins the
  // cuts around it.
  const Ranges new_cuts = aggregate_ranges(invert_to_speech(kept, total), 0.0, 0.0, total);

  Json report = Json::object();
  report["enabled"] = true;
  report["cutsIn"] = cleaned.size();
  report["cutsOut"] = new_cuts.size();
  report["keepsIn"] = keeps.size();
  report["keepsOut"] = snapped.size();
  report["snapWindowSec"] = common::round_to(window, 3);
  report["padMs"] = common::round_to(pad * 1000.0, 1);
  report["wordAdjusted"] = word_adjusted;
  report["frameAdjustedDroppedKeeps"] = dropped;
  report["fps"] = rate ? Json(*rate) : Json(nullptr);
  report["samples"] = {{"cutsIn", rounded_samples(cleaned)}, {"cutsOut", rounded_samples(new_cuts)}};
  return {ranges_to_json(new_cuts), report};
}

}  // namespace sonotrim::analysis
