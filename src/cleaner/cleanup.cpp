/*
 * Turns raw cut decisions into the final cut list and gathers counters and samples about each
 * step. The finishing sequence merges and widens the cuts, filters them, optionally snaps them to
 * words, repairs boundaries inside words, takes kept words back out, and drops tiny cuts at the
 * start. The order matters: the widening steps can reach into words that should stay, so those
 * words are restored after them, judged against the raw cuts. Range lists are passed by value from
 * step to step, while the harsh-cuts JSON is shared, supplying settings and collecting results.
 */
#include "cleaner/cleanup.hpp"

#include <algorithm>
#include <cmath>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// Stands in when there are no ranges or no usable phrase start. It has the same keys as the
// enabled form except nextStartsSample.
Json clamp_stats_disabled(double safety_buffer) {
  Json stats = Json::object();
  stats["enabled"] = false;
  stats["guardSec"] = std::isfinite(safety_buffer) ? round_to(safety_buffer, 3) : 0.0;
  stats["clamped"] = 0;
  stats["dropped"] = 0;
  stats["maxClampSec"] = 0.0;
  stats["samples"] = Json::array();
  return stats;
}

Json repair_stats_json(long long applied, long long dropped, Json samples) {
  Json stats = Json::object();
  stats["repairPassAppliedCount"] = applied;
  stats["repairDroppedRangesCount"] = dropped;
  stats["boundaryInsideWordSamples"] = std::move(samples);
  return stats;
}

// Negative values become 0 first; without a cap there is no upper limit.
double clamp_to_cap(double value, std::optional<double> cap) {
  value = std::max(0.0, value);
  return cap ? std::min(value, *cap) : value;
}

}  // namespace

RangeList apply_handle_ranges(const RangeList& ranges, double handle_sec) {
  // Written as a negated comparison so that a NaN handle also returns the ranges unchanged.
  if (!(handle_sec > 0.0) || ranges.empty()) return ranges;
  RangeList out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    // With a handle of 0.1, the range 0.05 to 0.50 becomes 0.0 to 0.60, because the start stops at
    // 0.
    const Range widened{std::max(0.0, r.start - handle_sec), r.end + handle_sec};
    if (widened.end > widened.start) out.push_back(widened);
  }
  return out;
}

std::pair<RangeList, Json> apply_universal_clamp_with_stats(const RangeList& ranges,
                                                            const std::vector<Phrase>& phrases,
                                                            double safety_buffer) {
  // On this path the ranges are passed through unfiltered, so an empty or inverted one is still in
  // the result.
  if (ranges.empty() || phrases.empty()) return {ranges, clamp_stats_disabled(safety_buffer)};
  std::vector<double> starts;
  starts.reserve(phrases.size());
  for (const auto& p : phrases) {
    if (std::isfinite(p.start)) starts.push_back(p.start);
  }
  if (starts.empty()) return {ranges, clamp_stats_disabled(safety_buffer)};
  // Phrases need not arrive in time order, and the sample below takes the five earliest starts.
  std::sort(starts.begin(), starts.end());
  // The guard is reported in the statistics only; it moves no boundary here.
  const double guard = std::isfinite(safety_buffer) ? std::max(0.0, safety_buffer) : 0.0;
  RangeList kept;
  kept.reserve(ranges.size());
  long long dropped = 0;
  for (const auto& r : ranges) {
    // A NaN bound fails this comparison too, so such a range is counted as dropped.
    if (r.end > r.start) {
      kept.push_back(r);
    } else {
      ++dropped;
    }
  }
  Json next_starts = Json::array();
  for (std::size_t i = 0; i < starts.size() && i < 5; ++i) next_starts.push_back(round_to(starts[i], 3));
  Json stats = Json::object();
  stats["enabled"] = true;
  stats["guardSec"] = round_to(guard, 3);
  stats["clamped"] = 0;
  stats["dropped"] = dropped;
  stats["maxClampSec"] = 0.0;
  stats["nextStartsSample"] = std::move(next_starts);
  stats["samples"] = Json::array();
  return {kept, stats};
}

RangeList drop_micro_cuts(const RangeList& ranges, double min_len_sec, Json* stats) {
  // On this early return the stats object is left untouched, so readers must not expect the
  // microCuts keys in it.
  if (!(min_len_sec > 0.0) || ranges.empty()) return ranges;
  RangeList out;
  long long dropped = 0;
  for (const auto& r : ranges) {
    // A range of exactly the minimum length stays.
    if (r.end - r.start < min_len_sec) {
      ++dropped;
    } else {
      out.push_back(r);
    }
  }
  if (stats) {
    // Anything other than an object is replaced, which discards its former value.
    if (!stats->is_object()) *stats = Json::object();
    (*stats)["microCutsDropped"] = dropped;
    (*stats)["microCutsMinSec"] = round_to(min_len_sec, 3);
  }
  return out;
}

std::pair<RangeList, Json> repair_ranges_boundaries_against_words(const RangeList& ranges, const Json& words,
                                                                  std::optional<double> max_word_sec,
                                                                  double eps,
                                                                  std::optional<double> total_duration,
                                                                  std::size_t sample_limit) {
  const WordBoundaryIndex index = prepare_word_boundary_index(words);
  // With no usable words there is nothing to repair against, so the ranges come back without
  // clamping or merging.
  if (ranges.empty() || index.words.empty()) return {ranges, repair_stats_json(0, 0, Json::array())};

  std::optional<double> cap = total_duration;
  // Without a given duration, the latest end among words and ranges is the limit, so the cap
  // cannot shorten a range with finite bounds.
  if (!cap) {
    double largest = 0.0;
    for (const auto& w : index.words) largest = std::max(largest, w.end);
    for (const auto& r : ranges) largest = std::max(largest, r.end);
    cap = largest;
  }
  // A limit of zero or less is discarded, since it would squeeze every range down to nothing at 0.
  if (cap && !(*cap > 0.0)) cap.reset();

  long long applied = 0, dropped = 0;
  Json samples = Json::array();
  RangeList repaired;
  for (const auto& r : ranges) {
    double start = clamp_to_cap(std::isfinite(r.start) ? r.start : 0.0, cap);
    // A non-finite end falls back to the start, leaving an empty range unless the word lookup
    // below widens it.
    double end = clamp_to_cap(std::isfinite(r.end) ? r.end : start, cap);
    const double range_start = start, range_end = end;
    if (const BoundaryWord* w = find_word_containing_boundary(start, index);
        w && is_sane_word(*w, max_word_sec, eps)) {
      // The sample is recorded before the move, so it holds the boundary as it was found.
      append_boundary_inside_sample(samples, "start", range_start, range_end, start, *w, "repair", true,
                                    "final_pass", sample_limit);
      start = w->start;
      ++applied;
    }
    // The end is looked up independently of the start. Both may lie in one word: for the word 2.0
    // to 2.6, the range 2.1 to 2.4 becomes 2.0 to 2.6 and counts as two repairs.
    if (const BoundaryWord* w = find_word_containing_boundary(end, index);
        w && is_sane_word(*w, max_word_sec, eps)) {
      append_boundary_inside_sample(samples, "end", range_start, range_end, end, *w, "repair", true,
                                    "final_pass", sample_limit);
      end = w->end;
      ++applied;
    }
    // Word edges can lie beyond the cap, so the moved boundaries are clamped again.
    start = clamp_to_cap(start, cap);
    end = clamp_to_cap(end, cap);
    // The small margin also removes ranges that only rounding noise keeps from being empty.
    if (end <= start + 1e-6) {
      ++dropped;
      continue;
    }
    repaired.push_back({start, end});
  }
  // Widening to word edges can make neighbours overlap or nearly touch, so they are merged last.
  return {merge_ranges(repaired, kCleanupMergeGapSec),
          repair_stats_json(applied, dropped, std::move(samples))};
}

std::pair<RangeList, Json> drop_start_artifact_ranges(const RangeList& ranges, double start_window_sec,
                                                      double min_cut_sec, std::size_t sample_limit) {
  const double window = std::max(0.0, start_window_sec);
  const double min_cut = std::max(0.0, min_cut_sec);
  RangeList kept;
  long long dropped = 0;
  Json samples = Json::array();
  for (const auto& r : ranges) {
    const double dur = r.end - r.start;
    // Both conditions must hold. With a window of 0.1 and a minimum of 0.12, the cut 0.05 to 0.15
    // is dropped, 0.05 to 0.30 stays because it is long enough, and 0.20 to 0.25 stays because it
    // starts later.
    if (r.start < window && dur < min_cut) {
      ++dropped;
      if (samples.size() < sample_limit) {
        Json sample = Json::object();
        sample["start"] = round_to(r.start, 4);
        sample["end"] = round_to(r.end, 4);
        sample["duration"] = round_to(dur, 4);
        samples.push_back(std::move(sample));
      }
      continue;
    }
    kept.push_back(r);
  }
  Json stats = Json::object();
  stats["startArtifactDroppedCount"] = dropped;
  stats["startArtifactDroppedSamples"] = std::move(samples);
  stats["startArtifactWindowSec"] = round_to(window, 3);
  stats["startArtifactMinCutSec"] = round_to(min_cut, 3);
  return {kept, stats};
}

// Only reads the ranges and reports on them. Each range contributes two boundaries, and each one
// found inside a word is counted as sane or insane according to that word, never as both.
Json check_boundaries_inside_words(const RangeList& ranges, const Json& words,
                                   std::optional<double> max_word_sec, std::size_t sample_limit,
                                   bool sane_only) {
  const WordBoundaryIndex index = prepare_word_boundary_index(words);
  long long still_inside = 0, insane = 0, start_inside = 0, end_inside = 0;
  Json samples = Json::array();
  for (const auto& r : ranges) {
    for (const bool is_start : {true, false}) {
      const double boundary = is_start ? r.start : r.end;
      const BoundaryWord* w = find_word_containing_boundary(boundary, index);
      if (!w) continue;
      const bool sane = is_sane_word(*w, max_word_sec);
      if (sane) {
        ++still_inside;
        ++(is_start ? start_inside : end_inside);
      } else {
        ++insane;
        // The insane count still rises, but such a word takes none of the limited sample slots
        // unless the caller asks for it.
        if (sane_only) continue;
      }
      if (samples.size() < sample_limit) {
        Json sample = Json::object();
        sample["boundaryType"] = is_start ? "start" : "end";
        sample["boundary"] = round_to(boundary, 4);
        sample["range"] = range_json(r, 4);
        sample["word"] = common::substr_chars(w->text, 0, 80);
        sample["wordStart"] = round_to(w->start, 4);
        sample["wordEnd"] = round_to(w->end, 4);
        sample["wordDur"] = round_to(word_duration(*w), 4);
        sample["saneWord"] = sane;
        samples.push_back(std::move(sample));
      }
    }
  }
  Json out = Json::object();
  out["checkedRanges"] = static_cast<long long>(ranges.size());
  out["boundariesChecked"] = static_cast<long long>(ranges.size() * 2);
  out["boundariesStillInsideWordCount"] = still_inside;
  out["boundariesInsideInsaneWordCount"] = insane;
  out["startBoundariesInsideWordCount"] = start_inside;
  out["endBoundariesInsideWordCount"] = end_inside;
  out["samples"] = std::move(samples);
  return out;
}

// Works in two passes. The first finds the words that the decisions leave mostly uncovered and
// merges them into spans; the second subtracts those spans from each range. Ranges and decisions
// are separate arguments because the ranges may already have been widened over a word nobody
// decided to cut.
RangeList keep_kept_words_whole(const RangeList& ranges, const RangeList& decided, const Json& words,
                                double min_piece_sec, long long* trimmed) {
  if (ranges.empty()) return ranges;
  const RangeList cuts = merge_ranges(decided, kPhraseMergeGapSec);
  // Merged ranges come in order with growing ends, so the scans below start at the first range
  // ending after the point asked about: the ones before it add nothing.
  auto ends_in_order = [](const RangeList& list) {
    // A non-finite or shrinking end would break the binary search below, so such a list is scanned
    // from its beginning instead.
    for (std::size_t k = 0; k < list.size(); ++k)
      if (!std::isfinite(list[k].end) || (k > 0 && list[k].end < list[k - 1].end)) return false;
    return true;
  };
  auto first_ending_after = [](const RangeList& list, bool ordered, double point) {
    return ordered ? std::upper_bound(list.begin(), list.end(), point,
                                      [](double p, const Range& r) { return p < r.end; })
                   : list.begin();
  };
  const bool cuts_ordered = ends_in_order(cuts);
  // Adds up the overlap of a word with the merged cuts. Merging beforehand keeps a stretch named
  // by two decisions from being counted twice.
  auto covered = [&](double start, double end) {
    double total = 0.0;
    for (auto it = first_ending_after(cuts, cuts_ordered, start); it != cuts.end(); ++it) {
      const Range& cut = *it;
      if (cut.start >= end) break;
      total += std::max(0.0, std::min(end, cut.end) - std::max(start, cut.start));
    }
    return total;
  };
  RangeList kept;
  for (const BoundaryWord& word : prepare_word_boundary_index(words).words) {
    // Exactly half covered is not kept: for a word from 1.0 to 2.0, a cut up to 1.5 gives 1.0 <
    // 1.0, which is false, while a cut up to 1.4 gives about 0.8 and keeps the word.
    if (covered(word.start, word.end) * 2.0 < word.end - word.start) kept.push_back({word.start, word.end});
  }
  if (kept.empty()) return ranges;
  const RangeList kept_spans = merge_ranges(kept, kPhraseMergeGapSec);
  const bool spans_ordered = ends_in_order(kept_spans);

  RangeList out;
  for (const Range& range : ranges) {
    RangeList pieces;
    // The cursor marks how far the range has been dealt with. For the range 1.0 to 5.0 and a kept
    // span 2.0 to 2.5, the piece 1.0 to 2.0 is stored, the cursor jumps to 2.5, and the rest
    // becomes 2.5 to 5.0.
    double cursor = range.start;
    for (auto it = first_ending_after(kept_spans, spans_ordered, cursor); it != kept_spans.end(); ++it) {
      const Range& word = *it;
      if (word.end <= cursor) continue;
      if (word.start >= range.end) break;
      if (word.start > cursor) pieces.push_back({cursor, word.start});
      cursor = std::max(cursor, word.end);
    }
    if (cursor < range.end) pieces.push_back({cursor, range.end});
    // A range wholly inside a kept span yields no pieces; the size test comes first so that front
    // is not called on an empty list.
    const bool changed =
        pieces.size() != 1 || pieces.front().start != range.start || pieces.front().end != range.end;
    // An untouched range skips the minimum length, which applies only to pieces left by trimming.
    if (!changed) {
      out.push_back(range);
      continue;
    }
    // The counter is added to, not reset, so the caller must initialise it.
    if (trimmed) ++*trimmed;
    for (const Range& piece : pieces) {
      if (piece.end - piece.start >= min_piece_sec) out.push_back(piece);
    }
  }
  return out;
}

CutFinishResult finalize_cut_ranges(const CutFinishInputs& in) {
  static const std::vector<Phrase> kNoPhrases;
  static const Json kNoWords = Json::array();
  const std::vector<Phrase>& phrases = in.phrases ? *in.phrases : kNoPhrases;
  const Json& words = in.words ? *in.words : kNoWords;
  // Receives the counters when the caller passes no settings object, so the code below can write
  // without checking. Being empty, it also leaves snapping off.
  Json scratch = Json::object();
  Json& harsh = in.harsh_cuts ? *in.harsh_cuts : scratch;
  if (!harsh.is_object()) harsh = Json::object();

  CutFinishResult out;
  out.merged_ranges = merge_ranges(in.raw_ranges, kCleanupMergeGapSec);
  // Handles can close gaps. Cuts 1.0 to 2.0 and 2.15 to 3.0 stay apart in the first merge, but a
  // handle of 0.1 makes them 0.9 to 2.1 and 2.05 to 3.1, which merge into one.
  out.handled_ranges =
      merge_ranges(apply_handle_ranges(out.merged_ranges, in.handle_sec), kCleanupMergeGapSec);
  auto [clamped, clamp_stats] = apply_universal_clamp_with_stats(out.handled_ranges, phrases, in.clamp_guard);
  RangeList final_ranges = drop_micro_cuts(clamped, in.micro_cut_sec, &clamp_stats);
  out.clamp_stats = std::move(clamp_stats);

  const bool has_words = words.is_array() && !words.empty();
  // Snapping is opt-in through the settings object and needs both cuts and words.
  if (common::truthy(common::member(harsh, "enabled")) && !final_ranges.empty() && has_words) {
    const double max_snap_ms = common::to_float(common::member(harsh, "maxSnapMs"), 180.0);
    final_ranges = snap_ranges_to_words(final_ranges, words, max_snap_ms, harsh);
    // Snapping moves boundaries, so the filters for inverted and tiny ranges run again. Their
    // figures go under a separate key and leave the first clamp statistics as they were.
    auto [post, post_stats] = apply_universal_clamp_with_stats(final_ranges, phrases, in.clamp_guard);
    final_ranges = drop_micro_cuts(post, in.micro_cut_sec, &post_stats);
    harsh["postSnapClampStats"] = std::move(post_stats);
  }

  auto [repaired, repair_stats] = repair_ranges_boundaries_against_words(final_ranges, words, in.max_word_sec,
                                                                         0.001, in.total_duration_hint, 10);
  long long kept_word_trims = 0;
  // Must follow the repair, which can extend a cut to the far edge of a word. The raw ranges are
  // passed as decisions so that handles and snapping do not count as a wish to cut a word.
  repaired = keep_kept_words_whole(repaired, in.raw_ranges, words, in.micro_cut_sec, &kept_word_trims);
  harsh["keptWordTrimmedRangesCount"] = kept_word_trims;
  // Runs after the trimming because that step can leave new short pieces near the start.
  auto [cleaned, artifact_stats] =
      drop_start_artifact_ranges(repaired, in.start_artifact_window_sec, in.start_artifact_min_cut_sec, 10);
  final_ranges = std::move(cleaned);

  harsh["repairPassAppliedCount"] = repair_stats["repairPassAppliedCount"];
  harsh["repairDroppedRangesCount"] = repair_stats["repairDroppedRangesCount"];
  harsh["startArtifactDroppedCount"] = artifact_stats["startArtifactDroppedCount"];
  harsh["startArtifactDroppedSamples"] = artifact_stats["startArtifactDroppedSamples"];
  // Samples already in the settings object come first and repair samples fill what is left, up to
  // 10 in all. They are gathered in a new array because the old one is read from the same key that
  // is overwritten afterwards.
  Json boundary_samples = Json::array();
  const Json& snap_samples = common::member(harsh, "boundaryInsideWordSamples");
  if (snap_samples.is_array()) {
    for (const auto& s : snap_samples) {
      if (boundary_samples.size() >= 10) break;
      boundary_samples.push_back(s);
    }
  }
  for (const auto& s : repair_stats["boundaryInsideWordSamples"]) {
    if (boundary_samples.size() >= 10) break;
    boundary_samples.push_back(s);
  }
  harsh["boundaryInsideWordSamples"] = boundary_samples;

  // Checked on the finished list, so the remaining count includes the effect of every earlier
  // step.
  out.boundary_diagnostics = check_boundaries_inside_words(final_ranges, words, in.max_word_sec, 10);
  harsh["boundariesStillInsideWordCount"] = out.boundary_diagnostics["boundariesStillInsideWordCount"];

  out.final_ranges = std::move(final_ranges);
  out.repair_stats = std::move(repair_stats);
  out.start_artifact_stats = std::move(artifact_stats);
  out.boundary_samples = std::move(boundary_samples);
  return out;
}

}  // namespace sonotrim::cleaner
