/*
 * Trims retake cuts so that they stay clear of the phrases to be kept and are backed by something
 * that was removed. enforce_retake_invariants is the entry point: it normalises the cuts, reads
 * kept and removed ranges from the summary, subtracts the kept phrases widened by a guard, drops
 * pieces with too little evidence and subtracts the guard again. Alongside, choose_protected_keep
 * derives the keep ranges that are returned with the cuts. OverlapIndex answers the overlap
 * questions, and normalize_time_ranges runs between the steps because the later ones work on
 * sorted, merged lists. Counts from each step end up in the JSON report.
 */
#include "analysis/retake_invariants.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "analysis/options.hpp"
#include "analysis/transcript.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

constexpr double kDefaultFrameSec = 1.0 / 30.0;
// Limits only the samples listed in the report; the drop counters still cover every dropped cut.
constexpr std::size_t kDroppedSampleCap = 10;

bool by_start_then_end(const Range& a, const Range& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.end < b.end;
}

// Summed overlaps of spans against one range list. A list whose ends ascend (every normalised
// list) is searched by binary search; any other list is visited whole.
class OverlapIndex {
 public:
  // Keeps its own sorted copy. Sorting by start does not make the ends ascend when one range
  // contains another, as in [0, 10] and [2, 5], so that is checked separately.
  explicit OverlapIndex(const Ranges& ranges) : ranges_(ranges) {
    std::stable_sort(ranges_.begin(), ranges_.end(), by_start_then_end);
    ends_ascending_ = std::is_sorted(ranges_.begin(), ranges_.end(),
                                     [](const Range& a, const Range& b) { return a.end < b.end; });
  }

  bool empty() const { return ranges_.empty(); }

  // Overlaps are added range by range: [1, 4] against [0, 2] and [3, 5] gives 1 + 1 = 2. Ranges
  // that overlap each other would be counted twice, so pass a normalised list when the sum is
  // compared with a length.
  double sum(double start, double end) const {
    double total = 0.0;
    visit(start, end, [&](const Range& r) {
      total += std::max(0.0, std::min(end, r.end) - std::max(start, r.start));
      return true;
    });
    return total;
  }

  // True when a single range overlaps [start, end] by more than `tolerance`.
  bool any_overlap_above(double start, double end, double tolerance) const {
    bool found = false;
    visit(start, end, [&](const Range& r) {
      found = std::min(end, r.end) - std::max(start, r.start) > tolerance;
      // Returning false stops the visit at the first range that is long enough.
      return !found;
    });
    return found;
  }

 private:
  // Calls `f` for the ranges that end after `start` and start before `end` until it returns false.
  template <typename F>
  void visit(double start, double end, F&& f) const {
    auto first = ranges_.begin();
    // The binary search needs all ranges with r.end <= start to stand at the front, which holds
    // only when the ends ascend.
    if (ends_ascending_) {
      first = std::partition_point(ranges_.begin(), ranges_.end(),
                                   [&](const Range& r) { return r.end <= start; });
    }
    // Starts are sorted, so the first range that begins at or after `end` finishes the search.
    for (auto it = first; it != ranges_.end() && it->start < end; ++it) {
      // Matters for lists whose ends do not ascend, where a range that is already over can follow
      // one that is not.
      if (it->end <= start) continue;
      if (!f(*it)) return;
    }
  }

  Ranges ranges_;
  bool ends_ascending_ = true;
};

// Ranges of the list's maps whose `start` and `end` read as numbers with end after start.
Ranges ranges_of_maps(const Json& items, const Json* removed_filter, bool removed) {
  Ranges out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    // The pointer only switches the test on or off and the value behind it is not read; `removed`
    // says which side is wanted. A missing flag counts as not removed if it reads as falsy.
    if (removed_filter && common::truthy(common::member(item, "removed")) != removed) continue;
    const auto start = common::read_fraction(common::member(item, "start"));
    const auto end = common::read_fraction(common::member(item, "end"));
    if (!start || !end || !(*end > *start)) continue;
    out.push_back({*start, *end});
  }
  return out;
}

// Lower-cased token keeping only digits, Latin a-z and Cyrillic а-я, ё.
std::string token_key(const Json& word) {
  // Lower-casing comes first because the filter accepts lower-case letters only: "Don't!" becomes
  // "dont", and a token made of punctuation alone becomes empty.
  std::u32string kept;
  for (char32_t cp : common::to_u32(common::lower(common::trim(common::text_or_empty(word))))) {
    const bool digit = cp >= U'0' && cp <= U'9';
    const bool latin = cp >= U'a' && cp <= U'z';
    // In Unicode ё lies outside the run from а to я, so it needs its own test.
    const bool cyrillic = (cp >= U'а' && cp <= U'я') || cp == U'ё';
    if (digit || latin || cyrillic) kept.push_back(cp);
  }
  return common::to_utf8(kept);
}

double frame_length(std::optional<double> fps) {
  if (fps && std::isfinite(*fps) && *fps > 0.0) return 1.0 / *fps;
  return kDefaultFrameSec;
}

// Pieces are listed cut by cut and are not merged or sorted across cuts, so the callers normalise
// the result.
Ranges subtract_blocks_from_all(const Ranges& cuts, const Ranges& blocks) {
  Ranges pieces;
  for (const Range& cut : cuts) {
    for (const Range& piece : subtract_range_by_blocks(cut.start, cut.end, blocks)) pieces.push_back(piece);
  }
  return pieces;
}

// Used for report values only; the comparisons work with the unrounded numbers.
double rounded(double value) {
  return common::round_to(value, 6);
}

}  // namespace

// Non-finite and reversed ranges go first, since a NaN would upset the sorting in
// aggregate_ranges. The result is sorted, and overlapping or touching ranges are fused.
Ranges normalize_time_ranges(const Ranges& ranges, std::optional<double> total_duration) {
  Ranges cleaned;
  for (const Range& r : ranges) {
    if (!std::isfinite(r.start) || !std::isfinite(r.end) || !(r.end > r.start)) continue;
    Range c{std::max(0.0, r.start), r.end};
    if (total_duration) {
      // A range wholly past the duration has both ends moved onto it, so it has no length left
      // when validity is tested.
      c.start = std::min(c.start, *total_duration);
      c.end = std::min(c.end, *total_duration);
    }
    if (c.valid()) cleaned.push_back(c);
  }
  if (total_duration) return aggregate_ranges(cleaned, 0.0, 0.0, *total_duration);
  // The starts were already raised to 0 above, so no bounds are needed when the duration is
  // unknown.
  return aggregate_ranges(cleaned, 0.0, std::nullopt, std::nullopt);
}

Ranges extract_phrase_ranges(const Json& decisions, bool removed) {
  // Only the address matters here: a non-null pointer turns the filter on, and `removed` picks the
  // side.
  const Json filter = true;
  return normalize_time_ranges(ranges_of_maps(decisions, &filter, removed), std::nullopt);
}

Ranges extract_removed_word_ranges(const Json& summary) {
  // No filter is passed because each entry of removedWords stands for a removed word by being in
  // the list.
  return normalize_time_ranges(ranges_of_maps(common::member(summary, "removedWords"), nullptr, false),
                               std::nullopt);
}

// Picks the kept phrases that are substantial enough for their words to be protected. With the
// fallback limits, a two-word phrase of 0.2 seconds qualifies by its word count, and a one-word
// phrase of 0.3 seconds does not qualify.
std::pair<Ranges, Json> extract_eligible_kept_phrase_ranges(const Json& decisions, const Json& options) {
  const long long min_words =
      std::max(1LL, common::to_int(option(options, "retakeProtectedMinPhraseWords"), 2));
  const double min_dur =
      std::max(0.0, common::to_float(option(options, "retakeProtectedMinPhraseDurSec"), 0.45));
  const double single_long =
      std::max(min_dur, common::to_float(option(options, "retakeProtectedAllowSingleLongWordSec"), 0.9));
  Ranges eligible;
  long long total = 0;
  if (decisions.is_array()) {
    for (const Json& item : decisions) {
      if (!item.is_object() || common::truthy(common::member(item, "removed"))) continue;
      const auto start = common::read_fraction(common::member(item, "start"));
      const auto end = common::read_fraction(common::member(item, "end"));
      if (!start || !end || !(*end > *start)) continue;
      ++total;
      // A phrase whose count reads as 0 cannot qualify, because min_words is at least 1 and the
      // other two tests also ask for a word.
      const long long words = common::to_int(common::member(item, "wordCount"), 0);
      const double duration = *end - *start;
      if (words >= min_words || (words == 1 && duration >= single_long) ||
          (duration >= min_dur && words >= 1)) {
        eligible.push_back({*start, *end});
      }
    }
  }
  // Phrases are counted before normalisation, so the count can exceed the number of ranges
  // returned when phrases touch or overlap.
  Json report = {{"eligibleKeptPhrasesCount", eligible.size()},
                 {"keptPhrasesTotal", total},
                 {"minPhraseWords", min_words},
                 {"minPhraseDurSec", rounded(min_dur)},
                 {"allowSingleLongWordSec", rounded(single_long)}};
  return {normalize_time_ranges(eligible, std::nullopt), std::move(report)};
}

// Runs each word through a chain of tests and protects those that pass them all. A word stops at
// the first test it fails, so it adds to at most one drop counter, and the order of the tests
// decides which.
std::pair<Ranges, Json> extract_kept_word_ranges(const Segments& segments, const Ranges& kept_phrases,
                                                 const Ranges& eligible_phrases,
                                                 const Ranges& removed_phrases, const Json& options,
                                                 double frame_sec, std::optional<double> total_duration) {
  const Json words = collect_segment_words(segments);
  // This short report has no drop counters; report_protected_keep uses their absence to tell that
  // no words were examined.
  if (words.empty()) return {{}, Json{{"keptWordsSeen", 0}, {"keptWordsProtected", 0}}};

  // A word must last at least one frame: at 10 fps the limit is 0.1 seconds instead of the
  // fallback 0.09, while at 30 fps 0.09 stays.
  const double min_word_dur =
      std::max(common::to_float(option(options, "retakeProtectedMinWordDurSec"), 0.09), frame_sec);
  const long long min_token_chars =
      std::max(1LL, common::to_int(option(options, "retakeProtectedMinTokenChars"), 2));
  // Built once here, because each index copies and sorts its list and the loop queries them for
  // every word.
  const OverlapIndex kept(kept_phrases), eligible(eligible_phrases), removed(removed_phrases);

  long long seen = 0, short_count = 0, token_count = 0, not_eligible = 0, removed_overlap = 0;
  Ranges protected_words;
  for (const Json& word : words) {
    if (!word.is_object()) continue;
    ++seen;
    const auto start = common::read_fraction(common::member(word, "start"));
    const auto end = common::read_fraction(common::member(word, "end"));
    // Such a word has been counted as seen but appears in no drop counter, so the counters need
    // not add up to the words seen.
    if (!start || !end || !(*end > *start)) continue;
    if (static_cast<long long>(common::char_length(token_key(common::member(word, "word")))) <
        min_token_chars) {
      ++token_count;
    } else if (*end - *start + 1e-6 < min_word_dur) {
      // The 1e-6 in the test lets a word of exactly the minimum length pass despite rounding in
      // the subtraction.
      ++short_count;
    } else if (removed.sum(*start, *end) > kRangeTolerance) {
      // Here the overlaps with all removed phrases are summed, whereas the two phrase tests below
      // ask for one single range above the tolerance.
      ++removed_overlap;
    } else if (!kept.empty() && !kept.any_overlap_above(*start, *end, kRangeTolerance)) {
      // Not part of any kept phrase: neither protected nor counted as dropped.
    } else if (!eligible.empty() && !eligible.any_overlap_above(*start, *end, kRangeTolerance)) {
      // An empty eligible list switches this test off, so words of kept phrases can still be
      // protected when no phrase qualifies.
      ++not_eligible;
    } else {
      protected_words.push_back({*start, *end});
    }
  }
  Json report = {{"keptWordsSeen", seen},
                 {"keptWordsProtected", protected_words.size()},
                 {"droppedWordShortCount", short_count},
                 {"droppedWordTokenCount", token_count},
                 {"droppedWordNotEligiblePhraseCount", not_eligible},
                 {"droppedWordRemovedOverlapCount", removed_overlap},
                 {"minWordDurSec", rounded(min_word_dur)},
                 {"minTokenChars", min_token_chars}};
  // Words that touch or overlap are fused here, so the list can be shorter than keptWordsProtected
  // says.
  return {normalize_time_ranges(protected_words, total_duration), std::move(report)};
}

// Each block is applied to the pieces left by the previous ones, so the blocks may come in any
// order and may overlap: [0, 10] without [2, 3] and [5, 12] leaves [0, 2] and [3, 5].
Ranges subtract_range_by_blocks(double start, double end, const Ranges& blocks) {
  Ranges pieces{{start, end}};
  for (const Range& block : blocks) {
    Ranges next;
    for (const Range& piece : pieces) {
      if (block.end <= piece.start || block.start >= piece.end) {
        next.push_back(piece);
        continue;
      }
      // A block inside the piece leaves both sides, one that covers an end leaves one side, and
      // one that covers the whole piece leaves nothing.
      if (block.start > piece.start) next.push_back({piece.start, block.start});
      if (block.end < piece.end) next.push_back({block.end, piece.end});
    }
    pieces = std::move(next);
  }
  // An input that is already empty or reversed can pass through the loop unchanged, so it is
  // removed here.
  std::erase_if(pieces, [](const Range& r) { return !(r.end > r.start); });
  return pieces;
}

// Counts the ranges that overlap something, not the overlapping pairs: [0, 5] and [6, 8] against
// [1, 2] and [3, 4] gives 1. Overlaps within the tolerance do not count.
long long ranges_overlap_count(const Ranges& ranges, const Ranges& against) {
  Ranges left = ranges, right = against;
  std::stable_sort(left.begin(), left.end(), by_start_then_end);
  std::stable_sort(right.begin(), right.end(), by_start_then_end);
  long long count = 0;
  // Only moves forward: the left ranges are sorted by start, so a right range that ended before
  // one of them cannot reach a later one.
  std::size_t first = 0;
  for (const Range& r : left) {
    while (first < right.size() && right[first].end <= r.start + kRangeTolerance) ++first;
    // Scans with its own index, because the next left range may overlap the same right ranges
    // again.
    for (std::size_t k = first; k < right.size() && right[k].start < r.end - kRangeTolerance; ++k) {
      if (std::min(r.end, right[k].end) - std::max(r.start, right[k].start) > kRangeTolerance) {
        ++count;
        break;
      }
    }
  }
  return count;
}

double overlap_sum(double start, double end, const Ranges& ranges) {
  // Builds a fresh index for each call; code that asks about many spans should hold one
  // OverlapIndex, as the loops in this namespace do.
  return OverlapIndex(ranges).sum(start, end);
}

namespace {

// The kept phrases widened by the guard on both sides: no cut may enter them.
Ranges guard_blocks(const Ranges& kept, double guard, std::optional<double> total_duration) {
  // Phrases closer together than two guards end up in one block: with a guard of 0.04, [1, 2] and
  // [2.05, 3] widen to [0.96, 2.04] and [2.01, 3.04], so no cut can remain between them.
  Ranges blocks;
  for (const Range& k : kept) {
    Range b{std::max(0.0, k.start - guard), k.end + guard};
    if (total_duration) b.end = std::min(b.end, *total_duration);
    blocks.push_back(b);
  }
  return normalize_time_ranges(blocks, total_duration);
}

// The ranges that no cut may touch, and where they came from.
struct ProtectedKeep {
  Ranges ranges;
  std::string source = "phrases";
  std::size_t count_before_merge = 0;
  double merge_gap = 0.0;
  Ranges word_ranges;
  // Without the drop counters, this default reads in the report as words not examined.
  Json words_report = {{"keptWordsSeen", 0}, {"keptWordsProtected", 0}};
  Json eligible_count;
  Json phrase_total;
  bool word_protection = false;
};

// Protected keep ranges: kept words when any survive their tests, else the kept phrases; then
// merged across gaps of a few frames.
ProtectedKeep choose_protected_keep(const Json& decisions, const Ranges& kept, const Ranges& removed_phrases,
                                    const Json& options, double frame_sec,
                                    std::optional<double> total_duration, const Segments& segments) {
  // The phrase fallback is filled in first, so it stands when word protection is off, when there
  // are no segments or when no word passes the tests.
  ProtectedKeep p;
  p.ranges = kept;
  p.eligible_count = kept.size();
  p.phrase_total = kept.size();
  p.word_protection = common::to_bool(option(options, "retakeProtectedWordRangesEnabled"), true);
  if (p.word_protection && !segments.empty()) {
    auto [eligible, eligible_report] = extract_eligible_kept_phrase_ranges(decisions, options);
    p.eligible_count = eligible_report["eligibleKeptPhrasesCount"];
    p.phrase_total = eligible_report["keptPhrasesTotal"];
    std::tie(p.word_ranges, p.words_report) = extract_kept_word_ranges(
        segments, kept, eligible, removed_phrases, options, frame_sec, total_duration);
    if (!p.word_ranges.empty()) {
      p.ranges = p.word_ranges;
      p.source = "words";
    }
  }
  p.count_before_merge = p.ranges.size();
  const long long gap_frames =
      std::max(0LL, common::to_int(option(options, "retakeProtectedMergeGapFrames"), 2));
  // The largest gap that is closed: 2 frames at 25 fps give 0.08 seconds. An option of 0 leaves
  // the ranges unmerged.
  p.merge_gap = gap_frames > 0 ? frame_sec * static_cast<double>(gap_frames) : 0.0;
  if (p.merge_gap > 0.0) {
    p.ranges = total_duration ? aggregate_ranges(p.ranges, p.merge_gap, 0.0, *total_duration)
                              : aggregate_ranges(p.ranges, p.merge_gap, std::nullopt, std::nullopt);
  }
  return p;
}

// The cuts that something the cleaner removed backs by at least the minimum ratio of their
// length, with the counts and samples of those dropped. Without any removal evidence every cut
// stays.
struct EvidenceCheck {
  bool evidence_available = false;
  Ranges survivors;
  long long dropped_no_evidence = 0;
  long long dropped_low_evidence = 0;
  Json dropped_samples = Json::array();
};

EvidenceCheck keep_cuts_with_evidence(const Ranges& cuts, const Ranges& removed_phrases,
                                      const Ranges& removed_words, double min_ratio) {
  EvidenceCheck out;
  // Either kind of removal is enough. The flag covers the whole run, so once any removal is known,
  // a cut with none nearby is dropped.
  out.evidence_available = !removed_phrases.empty() || !removed_words.empty();
  const OverlapIndex phrase_index(removed_phrases), word_index(removed_words);
  for (const Range& cut : cuts) {
    const double length = cut.end - cut.start;
    if (!(length > 0.0)) continue;
    if (!out.evidence_available) {
      out.survivors.push_back(cut);
      continue;
    }
    const double phrase_overlap = phrase_index.sum(cut.start, cut.end);
    const double word_overlap = word_index.sum(cut.start, cut.end);
    // The larger overlap is used, not the sum, because a removed phrase and its removed words can
    // cover the same time and would count twice.
    const double evidence = std::max(phrase_overlap, word_overlap);
    // For the cut [10, 12] with a phrase overlap of 0.1 and a word overlap of 0.15, the ratio is
    // 0.15 / 2 = 0.075, below the fallback minimum of 0.1, so the cut is dropped; an overlap of
    // 0.3 gives 0.15 and keeps it.
    const double ratio = evidence / length;
    Json sample = {{"start", rounded(cut.start)},
                   {"end", rounded(cut.end)},
                   {"duration", rounded(length)},
                   {"evidenceRatio", rounded(ratio)}};
    if (evidence <= kRangeTolerance) {
      ++out.dropped_no_evidence;
      sample["reason"] = "no_evidence";
    } else if (ratio + kRangeTolerance < min_ratio) {
      ++out.dropped_low_evidence;
      sample["phraseOverlap"] = rounded(phrase_overlap);
      sample["wordOverlap"] = rounded(word_overlap);
      sample["reason"] = "low_evidence";
    } else {
      out.survivors.push_back(cut);
      // Skips the sample below, which is meant for dropped cuts only.
      continue;
    }
    if (out.dropped_samples.size() < kDroppedSampleCap) out.dropped_samples.push_back(std::move(sample));
  }
  return out;
}

// The protected-keep part of the invariants report; the word counts only when kept words were
// examined.
void report_protected_keep(Json& report, const ProtectedKeep& p) {
  const bool with_words = p.word_protection && p.words_report.contains("droppedWordShortCount");
  // Null marks a count that was not taken, as distinct from a count of 0.
  auto word_count = [&](const char* key) { return with_words ? p.words_report[key] : Json(); };
  report["protectedKeepSource"] = p.source;
  report["protectedKeepRangesCount"] = p.count_before_merge;
  report["protectedKeepMergedRangesCount"] = p.ranges.size();
  report["protectedKeepMergeGapSec"] = rounded(p.merge_gap);
  report["protectedKeepWordRangesCount"] = p.word_ranges.size();
  report["protectedKeepEligiblePhraseCount"] = p.eligible_count;
  report["protectedKeepTotalPhraseCount"] = p.phrase_total;
  report["protectedKeepWordsSeen"] = with_words ? p.words_report["keptWordsSeen"] : Json(0);
  report["protectedKeepWordsProtected"] = with_words ? p.words_report["keptWordsProtected"] : Json(0);
  report["protectedKeepDroppedWordShortCount"] = word_count("droppedWordShortCount");
  report["protectedKeepDroppedWordTokenCount"] = word_count("droppedWordTokenCount");
  report["protectedKeepDroppedWordNotEligiblePhraseCount"] = word_count("droppedWordNotEligiblePhraseCount");
  report["protectedKeepDroppedWordRemovedOverlapCount"] = word_count("droppedWordRemovedOverlapCount");
}

}  // namespace

// At 25 fps with a one-frame guard, the cut [5, 8] around the kept phrase [6.5, 7] is split into
// [5, 6.46] and [7.04, 8]. With a removed phrase [5, 6.4] as the only evidence, the first piece
// stays at a ratio of about 0.96 and the second is dropped.
RetakeInvariants enforce_retake_invariants(const Ranges& cuts, const Json& summary, const Json& options,
                                           std::optional<double> fps, std::optional<double> total_duration,
                                           const Segments& segments) {
  const Ranges normalized = normalize_time_ranges(cuts, total_duration);
  const Json& decisions = common::member(summary, "phraseDecisions");
  const Ranges kept = extract_phrase_ranges(decisions, false);
  const Ranges removed_phrases = extract_phrase_ranges(decisions, true);
  const Ranges removed_words = extract_removed_word_ranges(summary);

  const double frame_sec = frame_length(fps);
  // At least one frame of guard remains even when the option is 0 or negative.
  const long long guard_frames =
      std::max(1LL, common::to_int(option(options, "retakeInvariantGuardFrames"), 1));
  const double guard = frame_sec * static_cast<double>(guard_frames);
  const double min_ratio =
      std::max(0.0, common::to_float(option(options, "retakeInvariantMinEvidenceRatio"), 0.1));
  const Ranges blocks = guard_blocks(kept, guard, total_duration);
  // These ranges go into the report and the result; the trimming below works with the guard
  // blocks.
  const ProtectedKeep protected_keep =
      choose_protected_keep(decisions, kept, removed_phrases, options, frame_sec, total_duration, segments);

  const long long kept_overlap_before = ranges_overlap_count(normalized, kept);
  // Trimming comes before the evidence check, so each remaining piece has to earn its place by its
  // own length and overlap.
  const Ranges trimmed = normalize_time_ranges(subtract_blocks_from_all(normalized, blocks), total_duration);
  // Every surviving cut must be backed by something the cleaner removed.
  EvidenceCheck evidence = keep_cuts_with_evidence(trimmed, removed_phrases, removed_words, min_ratio);
  Ranges final_cuts = normalize_time_ranges(evidence.survivors, total_duration);
  // The blocks are taken out once more so that the guard also applies to the normalised survivors;
  // a cut already clear of them passes unchanged.
  final_cuts = normalize_time_ranges(subtract_blocks_from_all(final_cuts, blocks), total_duration);

  Json report = {{"enabled", true},
                 {"guardSec", rounded(guard)},
                 {"guardFrames", guard_frames},
                 {"frameSec", rounded(frame_sec)},
                 {"minEvidenceRatio", rounded(min_ratio)},
                 {"evidenceAvailable", evidence.evidence_available},
                 {"keptRangesCount", kept.size()},
                 {"removedPhraseRangesCount", removed_phrases.size()},
                 {"removedWordRangesCount", removed_words.size()}};
  report_protected_keep(report, protected_keep);
  report["keptOverlapBeforeCount"] = kept_overlap_before;
  report["keptOverlapCount"] = ranges_overlap_count(final_cuts, kept);
  report["droppedNoEvidenceCount"] = evidence.dropped_no_evidence;
  report["droppedLowEvidenceCount"] = evidence.dropped_low_evidence;
  report["postInvariantRangesCount"] = final_cuts.size();
  report["droppedSamples"] = std::move(evidence.dropped_samples);
  // final_cuts is moved only now, after its size and overlap count have gone into the report.
  return {std::move(final_cuts), std::move(report), protected_keep.ranges};
}

}  // namespace sonotrim::analysis
