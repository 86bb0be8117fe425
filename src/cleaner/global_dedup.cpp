/*
 * Finds phrases that repeat each other anywhere in the phrase list, picks the take to keep and
 * removes the rest. Each pair passes cheap lexical gates and usually a semantic check; then a
 * chooser names keep and drop, and the group invariant and the guards may swap or block that
 * choice. A second step links the remaining duplicates into components and keeps one take of each
 * where the guards allow. Removals are marks in in_drop_ until the end of the pass, so each
 * survival test must read those marks as well as state.removed. Counters, traces and samples
 * gather in one stats object, which is published in state.values last.
 */
#include "cleaner/global_dedup.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/dedup_trace.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/pairwise_cache.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/tail_measures.hpp"
#include "common/numbers.hpp"

namespace sonotrim::cleaner {

namespace {

using common::round_to;

// Caps on two sample lists in the stats. Entries past a cap are left out without a note, so totals
// must be read from the counters and not from the list lengths.
constexpr std::size_t kForcedSampleCap = 12;
constexpr std::size_t kRemovedIndicesCap = 32;

// Keys set to 0 in the fresh stats, so that a run which is switched off still reports them.
const char* const kCounterKeys[] = {"pairsChecked",
                                    "pairsRemoved",
                                    "keptLast",
                                    "keptLonger",
                                    "pickKeepTailOverride",
                                    "pickKeepLatestOverride",
                                    "headContaminationKeepSwaps",
                                    "invariantBlocked",
                                    "invariantReassigned",
                                    "invariantForcedByEvidence",
                                    "invariantKeepLockBlocked",
                                    "preserveSwapQualityBlocked",
                                    "nearPairKeepLockOverrides",
                                    "nearPartialKeepLockOverrides",
                                    "nearPartialCandidateMatched",
                                    "tailContainmentKeepLockOverrides",
                                    "completeTailKeepLockOverrides",
                                    "safeProfileKeepLockOverrides",
                                    "groupScoreProtectedDropVetoes",
                                    "groupScoreProtectedPreserveSwapVetoes",
                                    "groupScoreProtectedStrongBypasses",
                                    "longGapWeakEvidenceVetoes",
                                    "longGapBridgeVetoes",
                                    "preserveSwapFragmentBlocked",
                                    "softGapBlocked",
                                    "uniqueVetoWins",
                                    "uniqueVetoCompleteTailBypassed",
                                    "nearPairUniqueVetoGroupKeepLocks",
                                    "nearPairCompletionSignalApplied",
                                    "nearPairHeadContaminationPenaltyApplied",
                                    "nearPairUniqueVetoHeadContamBypasses",
                                    "invariantBlockedPairTraceDroppedByCap",
                                    "successPairTraceDroppedByCap",
                                    "guardVetoSamplesDroppedByCap"};

// A report of the settings for the stats, rounded to 3 places. The pass compares against the
// unrounded settings, so a value close to a limit can look different here from how it was judged.
// The keepRebind keys carry the strong_ settings.
Json reassign_thresholds(const GlobalDedupSettings& s) {
  const PairKeepSettings& k = s.keep;
  auto r = [](double v) { return round_to(v, 3); };
  Json t = Json::object();
  t["semMin"] = r(s.reassign_sem);
  t["partialMin"] = r(s.reassign_partial);
  t["overlapMin"] = r(s.reassign_overlap);
  t["ngram2Min"] = r(s.reassign_ngram2);
  t["maxGapSec"] = r(s.reassign_max_gap);
  t["keepRebindSemMin"] = r(s.strong_sem);
  t["keepRebindPartialMin"] = r(s.strong_partial);
  t["keepRebindOverlapMin"] = r(s.strong_overlap);
  t["keepRebindNgram2Min"] = r(s.strong_ngram2);
  t["keepRebindMaxGapSec"] = r(s.strong_max_gap);
  t["cleanTailHeadGuardEnabled"] = k.clean_tail_head_guard;
  t["cleanTailHeadGuardMinSem"] = r(k.head_guard_min_sem);
  t["cleanTailHeadGuardMinOverlapRatio"] = r(k.head_guard_min_overlap);
  t["cleanTailHeadGuardMaxGapSec"] = r(k.head_guard_max_gap);
  t["cleanTailHeadGuardMinAnchorWords"] = k.head_guard_anchor_words;
  t["cleanTailHeadGuardMinHeadShiftWords"] = k.head_guard_min_head_shift;
  t["cleanTailHeadGuardMaxWordDelta"] = k.head_guard_max_word_delta;
  t["cleanTailHeadGuardMinDropWords"] = k.head_guard_min_drop_words;
  t["cleanTailHeadGuardRequireDropCompleteTail"] = k.head_guard_require_drop_complete_tail;
  t["cleanTailHeadGuardRequireUniqueDropTail"] = k.head_guard_require_unique_drop_tail;
  t["nearPairKeepLockOverrideEnabled"] = s.near_pair_rebind;
  t["nearPairMinWords"] = s.near_pair_min_words;
  t["nearPairSemMin"] = r(s.near_pair_sem);
  t["nearPairPartialMin"] = r(s.near_pair_partial);
  t["nearPairOverlapMin"] = r(s.near_pair_overlap);
  t["nearPairNgram2Min"] = r(s.near_pair_ngram2);
  t["nearPairLengthRatioMin"] = r(s.near_pair_length_ratio);
  t["nearPairMaxGapSec"] = r(s.near_pair_max_gap);
  t["nearPairScopeMaxGapSec"] = r(k.near_pair_scope_max_gap);
  t["nearPairScopeMinOverlapRatio"] = r(k.near_pair_scope_min_overlap);
  t["nearPairScopeMinLengthRatio"] = r(k.near_pair_scope_min_length_ratio);
  t["nearPairUniqueVetoGroupKeepLockEnabled"] = k.near_pair_group_keep_lock;
  t["nearPairCompletionSignalEnabled"] = k.completion_signal;
  t["nearPairCompletionSignalWeight"] = r(k.completion_signal_weight);
  t["nearPairCompletionSignalMinDelta"] = r(k.completion_signal_min_delta);
  t["nearPairCompletionSignalRequireGroupKeep"] = k.completion_signal_require_group_keep;
  t["nearPairHeadContaminationPenaltyEnabled"] = k.head_contamination_penalty;
  t["nearPairHeadContaminationPenaltyRequireGroupKeep"] = k.penalty_require_group_keep;
  t["nearPairHeadContaminationPenaltyMinAnchorWords"] = k.penalty_min_anchor_words;
  t["nearPairHeadContaminationPenaltyMinShiftWords"] = k.penalty_min_shift_words;
  t["nearPairHeadContaminationPenaltyWeight"] = r(k.penalty_weight);
  t["nearPairHeadContamVetoBypassEnabled"] = k.head_contam_veto_bypass;
  t["nearPairHeadContamVetoBypassMinDelta"] = r(k.veto_bypass_min_delta);
  t["nearPairHeadContamVetoBypassRequireGroupKeep"] = k.veto_bypass_require_group_keep;
  t["nearPairHighSemMin"] = r(s.near_pair_high_sem);
  t["nearPairHighSemOverlapMin"] = r(s.near_pair_high_overlap);
  t["nearPairHighSemNgram2Min"] = r(s.near_pair_high_ngram2);
  t["nearPairHighSemMinWords"] = s.near_pair_high_min_words;
  t["nearPartialKeepLockOverrideEnabled"] = s.near_partial_rebind;
  t["nearPartialMaxShortWords"] = s.near_partial_max_short_words;
  t["nearPartialSemMin"] = r(s.near_partial_sem);
  t["nearPartialEpsilon"] = r(s.near_partial_epsilon);
  t["nearPartialOverlapMin"] = r(s.near_partial_overlap);
  t["nearPartialNgram2Min"] = r(s.near_partial_ngram2);
  t["nearPartialContainTokMin"] = r(s.near_partial_contain);
  t["nearPartialMaxGapSec"] = r(s.near_partial_max_gap);
  t["nearPartialMaxLengthRatio"] = r(s.near_partial_max_length_ratio);
  t["tailContainmentKeepLockOverrideEnabled"] = s.tail_containment_rebind;
  t["tailContainmentMaxShortWords"] = s.tail_containment_max_short_words;
  t["tailContainmentMinLongWords"] = s.tail_containment_min_long_words;
  t["tailContainmentMaxGapSec"] = r(s.tail_containment_max_gap);
  t["tailContainmentMaxLengthRatio"] = r(s.tail_containment_max_length_ratio);
  t["tailContainmentOverlapMin"] = r(s.tail_containment_overlap);
  t["tailContainmentNgram2Min"] = r(s.tail_containment_ngram2);
  t["tailContainmentPartialMin"] = r(s.tail_containment_partial);
  t["tailContainmentSemMin"] = r(s.tail_containment_sem);
  t["tailContainmentContainTokMin"] = r(s.tail_containment_contain);
  t["tailContainmentEdgeRatioMin"] = r(s.tail_containment_edge_ratio);
  t["longGapWeakGuardEnabled"] = s.weak_guard;
  t["longGapWeakGuardMinGapSec"] = r(s.weak_min_gap);
  t["longGapBridgeGuardEnabled"] = s.bridge_guard;
  t["longGapBridgeMinGapSec"] = r(s.bridge_min_gap);
  t["longGapBridgeMaxNeighborGapSec"] = r(s.bridge_max_neighbor_gap);
  t["longGapBridgeMinWords"] = s.bridge_min_words;
  t["longGapBridgeMaxWords"] = s.bridge_max_words;
  t["longGapBridgeMaxContainTokToNeighbors"] = r(s.bridge_max_contain);
  t["fullPipelineSafeOverrideEnabled"] = s.safe_profile_rebind;
  t["fullPipelineSafeOverrideSemMin"] = r(s.safe_sem);
  t["fullPipelineSafeOverridePartialMin"] = r(s.safe_partial);
  t["fullPipelineSafeOverrideOverlapMin"] = r(s.safe_overlap);
  t["fullPipelineSafeOverrideContainTokMin"] = r(s.safe_contain);
  t["fullPipelineSafeOverrideMinWords"] = s.safe_min_words;
  t["fullPipelineSafeOverrideMinLengthRatio"] = r(s.safe_min_length_ratio);
  t["fullPipelineSafeOverrideMaxGapSec"] = r(s.safe_max_gap);
  t["fullPipelineSafeOverrideRequireCompleteTail"] = s.safe_require_complete_tail;
  t["fullPipelinePreserveSwapFragmentGuardEnabled"] = s.preserve_fragment_guard;
  return t;
}

// A removal chosen by the pass, applied at its end.
struct DropDetail {
  std::string reason;
  // A negative value means that no partner is recorded; apply() then passes none on.
  long long paired_with = -1;
  Json extra = Json::object();
};

// The features of one pair as the pair pass measures them.
struct PairFeatures {
  long long shared = 0;
  double overlap_ratio = 0.0;
  double length_ratio = 0.0;
  long long words_a = 0;
  long long words_b = 0;
  long long min_words = 0;
  long long max_words = 0;
  // Filled by measure_for_gates. The cluster pass uses plain measure(), where it stays false.
  bool partial_candidate = false;
  double bigram = 0.0;
  double gap = 0.0;
  bool short_template = false;
  // Until this is true, `partial` is a placeholder 0 and says nothing about the pair.
  bool partial_ready = false;
  double partial = 0.0;
  Json partial_detail;
  // Empty for a pair that the short-template rule let in, and for a pair that has no cosine.
  std::optional<double> sem;
  // A partial score asked for (with this semantic value) but not yet computed.
  std::optional<double> pending_partial_sem;
};

// Counts of flagged positions over ranges, with flags that can be cleared.
class PositionCounts {
 public:
  // A binary indexed tree: position p lives at slot p + 1, and slot 0 is unused because the index
  // steps below would never leave it. Updates and range counts both take logarithmic time.
  explicit PositionCounts(const std::vector<bool>& flags) : tree_(flags.size() + 1, 0) {
    for (std::size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) add(i, 1);
  }
  // The position must be flagged and must be cleared once at most, or the counts over it turn out
  // too low.
  void clear(std::size_t position) { add(position, -1); }
  // Flagged positions in [begin, end).
  long long count(std::size_t begin, std::size_t end) const {
    // With flags 1, 0, 1, 1, count(1, 4) is 3 - 1 = 2. An empty or reversed range gives 0.
    return end <= begin ? 0 : prefix(end) - prefix(begin);
  }

 private:
  void add(std::size_t position, long long delta) {
    // i & (~i + 1) is the lowest set bit of i. In a tree for 8 positions, position 4 updates slots
    // 5, 6 and 8.
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  long long prefix(std::size_t end) const {
    long long total = 0;
    // Removes the lowest set bit each round: a prefix of 7 adds slots 7, 6 and 4.
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) total += tree_[i];
    return total;
  }
  std::vector<long long> tree_;
};

// Details that are null, marked as skipped or lack a numeric containTok count as containment 0,
// which the guards read as weak evidence.
double contain_of(const Json& detail) {
  if (detail.is_object() && detail.contains("containTok") && detail["containTok"].is_number()) {
    return detail["containTok"].get<double>();
  }
  return 0.0;
}

// Runs one pass over one state and is meant for a single run(). It keeps references to the state
// and the settings, so both must outlive it, and it dereferences the pairwise cache, which the
// caller must have checked. counters_ is declared before chooser_ because the chooser is
// constructed with it.
class GlobalDedupPass {
 public:
  GlobalDedupPass(SemanticState& state, const GlobalDedupSettings& settings, Json stats)
      : state_(state),
        s_(settings),
        cache_(*state.pairwise_cache),
        chooser_(state, settings.keep, counters_),
        stats_(std::move(stats)),
        in_drop_(state.phrases.size(), false) {}

  void run() {
    // kept_ lists the phrases not yet removed, in ascending order. A removed list shorter than the
    // phrase list counts as "not removed" for the rest.
    for (std::size_t i = 0; i < state_.phrases.size(); ++i) {
      if (i >= state_.removed.size() || !state_.removed[i]) kept_.push_back(i);
    }
    // The order matters: the index needs kept_, the pair pass needs the index and the skip flags,
    // the cluster pass works on what the pair pass left, and apply() turns the marks into removals
    // at the end.
    index_shared_tokens();
    pair_pass();
    cluster_pass();
    apply();
    Json& pass2 = state_.values["pass2_stats"];
    // The counters go into both objects before stats_ is moved away; after the move it must not be
    // read.
    counters_.add_to(stats_, pass2);
    state_.values["global_dedup_stats"] = std::move(stats_);
  }

 private:
  const TokenList& tokens(std::size_t idx) const {
    return cache_.tokens(static_cast<long long>(idx), s_.keep.use_morph);
  }
  const TokenSet& tokenset(std::size_t idx) const {
    return cache_.tokenset(static_cast<long long>(idx), s_.keep.use_morph);
  }
  long long words(std::size_t idx) const {
    // An index past the phrase list counts as zero words, and text() likewise gives an empty text.
    return idx < state_.phrases.size() ? state_.phrases[idx].word_count : 0;
  }
  std::string text(std::size_t idx) const {
    return idx < state_.phrases.size() ? state_.phrases[idx].text : "";
  }
  bool is_removed(std::size_t idx) const { return idx < state_.removed.size() && state_.removed[idx]; }

  // A missing entry, a negative id and an id past the group list all mean "no group", so callers
  // may index state_.groups with the result.
  std::optional<std::size_t> group_of(std::size_t idx) const {
    if (idx >= state_.group_id_map.size() || state_.group_id_map[idx] < 0) return std::nullopt;
    const auto gid = static_cast<std::size_t>(state_.group_id_map[idx]);
    if (gid >= state_.groups.size()) return std::nullopt;
    return gid;
  }
  // True when d may go: it has no group, or another member of its group survives.
  bool survives(std::size_t d) const {
    // Marks of this pass count like finished removals. In a group of 3, 7 and 9 with 3 removed and
    // 7 marked, survives(9) is false although 7 has not been removed yet. Without this, one pass
    // could empty a group.
    const auto gid = group_of(d);
    if (!gid) return true;
    for (std::size_t m : state_.groups[*gid]) {
      if (m != d && !is_removed(m) && !(m < in_drop_.size() && in_drop_[m])) return true;
    }
    return false;
  }
  // True when d is the take its group chose to keep; dropping it needs stronger evidence than
  // dropping another member.
  bool is_group_keep(std::size_t d) const {
    const auto gid = group_of(d);
    if (!gid) return false;
    const auto it = state_.group_keep_map.find(*gid);
    return it != state_.group_keep_map.end() && it->second == d;
  }
  bool is_protected(std::size_t d) const { return state_.protected_drops.count(d) > 0; }
  // Any one of the four signs is enough. This is not the negation of tail_complete(), which reads
  // a separate flag.
  bool tail_bad(std::size_t d) {
    const TailCompletionInfo& t = state_.tails.tail_completion_info(static_cast<long long>(d));
    return t.incomplete_tail || t.fragment_like_tail || t.short_tail_token || t.stem_stopword_tail;
  }
  bool tail_complete(std::size_t d) {
    return state_.tails.tail_completion_info(static_cast<long long>(d)).complete_tail;
  }
  double tail_score(std::size_t d) {
    return state_.tails.tail_quality_score_info(static_cast<long long>(d)).score;
  }

  // Interned token and bigram ids of the kept phrases, and which pairs the gates cannot pass.
  void index_shared_tokens() {
    // The 2 asks for bigrams, the n-gram size that this pass queries the index for.
    index_.emplace(cache_, kept_, s_.keep.use_morph, std::vector<long long>{2});
    // A pair without shared tokens has overlap 0, no shared bigram and fails every partial test
    // (each needs a shared token); a pair with one shared token and no repeated neighbours on one
    // side has no shared bigram and fails the partial tests when they need two leading tokens.
    // Whether such pairs can pass the duplicate gates depends on the thresholds.
    skip_disjoint_ = (s_.min_shared >= 1 || s_.overlap_min > 0.0) &&
                     (s_.short_template_min_overlap >= 1 || s_.short_template_min_ngram2 > 0.0);
    // With one shared token a lexical minimum of 2 cannot be met, and without repeated neighbours
    // on both sides there is no shared bigram for the template rule. The prefix condition rules
    // out a partial match resting on one leading token. If any of these conditions fails, such
    // pairs must be measured.
    skip_single_ = skip_disjoint_ && s_.min_shared >= 2 &&
                   (s_.short_template_min_overlap >= 2 || s_.short_template_min_ngram2 > 0.0) &&
                   PartialMatchSettings::from(cache_.options()).prefix_min >= 2;
    // Without the shortcut no candidates are selected, and the passes walk over the pairs in
    // nested loops instead.
    if (!skip_disjoint_) return;
    // Beyond being counted, a pair matters only when it passes the lexical duplicate gate or the
    // partial test (whatever its gap: the soft-gap count needs every partial candidate), or when
    // it is close enough for the short-template gate.
    PairLexicalIndex::CandidateRules rules;
    // The first two tests of lexical_duplicate, written for the index. They must not be stricter
    // than that gate, or duplicates would be missing from the candidates. The ratio is rounded
    // first: 2 shared of 3 tokens gives 0.667, so a minimum of 0.667 passes.
    rules.overlap_passes = [this](long long shared, long long shorter) {
      return shared >= s_.min_shared &&
             round_to(static_cast<double>(shared) / static_cast<double>(shorter), 3) >= s_.overlap_min;
    };
    rules.partial_test = true;
    rules.near_gap_sec = s_.short_template_window_sec;
    index_->select_candidates(rules);
  }

  // The gate features, the bigram overlap and the gap of a pair with tokens on both sides, as the
  // pair cache would give them.
  void measure_lexical(std::size_t a, std::size_t b, PairFeatures& f, std::optional<long long> shared,
                       std::optional<double> bigram) const {
    const PairLexicalIndex::GateValues gate = shared ? index_->gate(a, b, *shared) : index_->gate(a, b);
    f.shared = gate.overlap;
    f.overlap_ratio = gate.overlap_ratio;
    f.length_ratio = gate.length_ratio;
    f.bigram = bigram ? *bigram : index_->ngram_overlap(a, b, 2);
    // Assumes that a comes before b. A phrase ending at 12.4 and one starting at 15.0 are 2.6
    // seconds apart; overlapping phrases give 0 and not a negative gap.
    f.gap = std::max(0.0, state_.phrases[b].start - state_.phrases[a].end);
  }

  // True when the pair can pass neither the lexical duplicate gate, nor the short-template gate,
  // nor the partial test, whatever its other measures: such a pair is counted but not measured.
  bool cannot_be_duplicate(std::size_t a, std::size_t b) const {
    if (!skip_disjoint_) return false;
    return cannot_share_enough(a, b, index_->shared_tokens(a, b, 2));
  }
  // The same test for a pair whose count of shared tokens is known.
  bool cannot_share_enough(std::size_t a, std::size_t b, long long shared) const {
    if (!skip_disjoint_) return false;
    if (shared == 0) return true;
    // A lone shared token can still give a shared bigram when it is doubled on both sides, as "go
    // go" in "go go now" and "we go go". So the pair is ruled out as soon as one side has no
    // repeated neighbours.
    return shared == 1 && skip_single_ && (!index_->adjacent_repeat(a) || !index_->adjacent_repeat(b));
  }

  // Overwrites any earlier score of the pair. The semantic value carries a weight of 0.4, so a
  // pair first scored with 0 and later with its cosine ends up with a different result; later
  // steps see the latest one.
  void compute_partial(std::size_t a, std::size_t b, PairFeatures& f, double semantic) {
    auto [score, detail] =
        hybrid_partial_score(tokens(a), tokens(b), Json(semantic), &tokenset(a), &tokenset(b));
    f.partial = score;
    f.partial_detail = std::move(detail);
    f.partial_ready = true;
  }

  // `shared` and `bigram`, when given, are the pair's shared tokens and bigram overlap.
  PairFeatures measure(std::size_t a, std::size_t b, std::optional<long long> shared = std::nullopt,
                       std::optional<double> bigram = std::nullopt) {
    // Leaves the semantic value, the partial score and partial_candidate unset; the callers fill
    // those they need.
    PairFeatures f;
    measure_lexical(a, b, f, shared, bigram);
    f.words_a = words(a);
    f.words_b = words(b);
    f.min_words = std::min(f.words_a, f.words_b);
    f.max_words = std::max(f.words_a, f.words_b);
    // The shorter side decides, so one short phrase against a long one also counts as a template
    // pair.
    f.short_template = f.min_words <= s_.short_template_max_words;
    // The hybrid partial score of a short pair is computed on demand (see template_gate and
    // ensure_partial): most pairs fail the gates on their cheap measures. A longer pair's
    // details read "skipped" until a later step scores it (see partial_detail_of).
    return f;
  }

  static Json partial_detail_of(const PairFeatures& f) {
    if (f.partial_ready || f.short_template) return f.partial_detail;
    return Json{{"reason", "skipped"}};
  }

  // The partial score (semantic 0) of a short pair, as measure() gives it to the later steps.
  void ensure_partial(std::size_t a, std::size_t b, PairFeatures& f) {
    if (f.short_template && !f.partial_ready) compute_partial(a, b, f, 0.0);
  }

  // The short-template gate; the partial score is the last test, computed only when needed.
  bool template_gate(std::size_t a, std::size_t b, PairFeatures& f) {
    // The score is computed with semantic 0, so containment and the two text measures can add up
    // to 0.6 at most, and a minimum above that would shut the gate. A false result may still leave
    // a computed score in f, which later steps reuse.
    if (!(f.short_template && f.shared >= s_.short_template_min_overlap &&
          f.bigram >= s_.short_template_min_ngram2 && f.gap <= s_.short_template_window_sec))
      return false;
    ensure_partial(a, b, f);
    return f.partial >= s_.short_template_min_partial;
  }
  // All three minimums are inclusive, and the gap plays no part: the soft gap is applied by the
  // callers, differently in the pair pass and the cluster pass.
  bool lexical_duplicate(const PairFeatures& f) const {
    return f.shared >= s_.min_shared && f.overlap_ratio >= s_.overlap_min &&
           f.length_ratio >= s_.length_ratio_min;
  }
  // Needs a semantic value, so a pair let in by the template rule without one cannot count as
  // strong. Beyond similarity, overlap and closeness, either the bigrams or the partial score must
  // confirm the match.
  bool strong_evidence(const PairFeatures& f, double guard_partial) const {
    return s_.strong_bypass && f.sem && *f.sem >= s_.strong_ev_sem &&
           f.overlap_ratio >= s_.strong_ev_overlap && f.gap <= s_.strong_ev_max_gap &&
           (f.bigram >= s_.strong_ev_ngram2 || guard_partial >= s_.strong_ev_partial);
  }
  // Weak means that the partial score and the bigrams are both low and that overlap or containment
  // is low too. It is not the opposite of strong: a pair can be neither, and then the
  // protected-drop guard does not veto it.
  bool weak_lexical(const PairFeatures& f, double guard_partial, double contain) const {
    return guard_partial < s_.protected_min_partial && f.bigram < s_.protected_min_ngram2 &&
           (f.overlap_ratio < s_.protected_min_overlap || contain < s_.protected_min_contain);
  }

  TracePairFeatures trace_features(const PairFeatures& f) const {
    TracePairFeatures t;
    t.semantic = f.sem;
    t.gap_sec = f.gap;
    t.overlap = f.shared;
    t.overlap_ratio = f.overlap_ratio;
    t.length_ratio = f.length_ratio;
    t.ngram2 = f.bigram;
    // An uncomputed score stays absent from the trace, so it cannot be mistaken for a measured 0.
    if (f.partial_ready) {
      t.partial_score = f.partial;
      t.partial_detail = f.partial_detail;
    }
    return t;
  }

  // Also called for guard vetoes, for the unique-content guard and for blocked cluster drops, so
  // these two counters cover more than the group invariant.
  void count_blocked() {
    ++counters_.invariant_blocked;
    ++counters_.global_pass_invariant_blocked;
  }

  void note_removed_index(std::size_t idx) {
    Json& list = stats_["removedIndices"];
    if (list.is_array() && list.size() < kRemovedIndicesCap) list.push_back(static_cast<long long>(idx));
  }

  // The samples share the limit of the success traces, and the debug switch is handed on with
  // them.
  void guard_veto(GuardVetoInputs in) {
    append_capped_trace(stats_, "guardVetoSamples", "guardVetoSamplesDroppedByCap",
                        build_guard_veto_sample(in), s_.success_trace_limit, s_.debug_enabled);
  }

  // Rebind measures of a pair whose keep and drop are both their groups' last survivors.
  struct Rebinds {
    // Each flag is one separate reason to let a removal past the invariant; several can hold at
    // once.
    bool evidence = false, strong = false, near_pair = false, near_partial = false, tail_containment = false,
         complete_tail = false, safe_profile = false;
    bool sem_hit = false, partial_hit = false, overlap_hit = false, ngram_hit = false, gap_hit = false;
    double edge_ratio = 0.0;
    // `strong` is left out here on purpose of the two questions asked: forced() says whether there
    // is a case for removal, override_allowed() whether a group's chosen take may fall. A drop
    // that is the group keep needs both, so plain evidence without strong or another rebind is not
    // enough.
    bool forced() const { return evidence || any_rebind(); }
    bool any_rebind() const {
      return near_pair || near_partial || tail_containment || complete_tail || safe_profile;
    }
    bool override_allowed() const { return strong || any_rebind(); }
  };

  // The partial score that a blocked pair's rebind tests read is worked out only when one of them
  // gets that far: most pairs fail them on cheaper measures. These settle a pending score first.
  void settle_partial(std::size_t a, std::size_t b, PairFeatures& f) {
    if (!f.pending_partial_sem) return;
    const double semantic = *f.pending_partial_sem;
    // The request is cleared before computing, so a second call does nothing and the score is
    // worked out once.
    f.pending_partial_sem.reset();
    compute_partial(a, b, f, semantic);
  }
  static bool partial_expected(const PairFeatures& f) { return f.partial_ready || f.pending_partial_sem; }

  // How far the shorter take's tokens run along the longer one's, from either end.
  double edge_ratio(std::size_t a, std::size_t b) {
    const TokenList& ta = tokens(a);
    const TokenList& tb = tokens(b);
    // On equal sizes a takes the role of the shorter one. The longer of the two chains counts, so
    // 3 of 4 short tokens matched from one end give 0.75, whatever the other end gives.
    const bool b_shorter = tb.size() < ta.size();
    const TokenList& shorter = b_shorter ? tb : ta;
    const TokenList& longer = b_shorter ? ta : tb;
    return std::max(prefix_chain_stats(shorter, longer, 2).ratio,
                    suffix_chain_stats_local(shorter, longer, 2).ratio);
  }

  // Each test reads the partial score, its containment and the edge ratio last, so that they are
  // computed only for a pair whose other measures pass; the results are those of reading them
  // first. `partial_hit` and `edge_ratio` of the result are filled in only when a record needs
  // them (see fill_recorded).
  Rebinds judge_rebinds(std::size_t a, std::size_t b, std::size_t keep, std::size_t drop, PairFeatures& f,
                        bool drop_is_gk) {
    // Works out each rebind on its own and leaves the decision to hold_group_invariant. It can
    // change f, since reading the partial score may settle it.
    Rebinds r;
    const bool has_sem = f.sem.has_value();
    const double sem = f.sem.value_or(0.0);
    // Taken before any score is settled. It is true for a computed or a requested score; if
    // neither exists, partial() reads the placeholder 0, and the tests that need a score check
    // this flag first.
    const bool ready = partial_expected(f);
    auto partial = [&] {
      settle_partial(a, b, f);
      return f.partial;
    };
    auto contain = [&] {
      settle_partial(a, b, f);
      return contain_of(f.partial_detail);
    };
    r.sem_hit = has_sem && sem >= s_.reassign_sem;
    r.overlap_hit = f.overlap_ratio >= s_.reassign_overlap;
    r.ngram_hit = f.bigram >= s_.reassign_ngram2;
    r.gap_hit = f.gap <= s_.reassign_max_gap;
    auto partial_hit = [&] { return partial() >= s_.reassign_partial; };
    // Three ways to count as evidence within the gap: meaning with overlap, meaning with the
    // partial score, or bigrams with both overlap and the partial score. The last one works
    // without a semantic value.
    r.evidence = r.gap_hit && ((r.sem_hit && r.overlap_hit) || (r.sem_hit && partial_hit()) ||
                               (r.ngram_hit && r.overlap_hit && partial_hit()));
    // Unlike plain evidence, this needs all five measures together.
    r.strong = f.gap <= s_.strong_max_gap && has_sem && sem >= s_.strong_sem &&
               f.overlap_ratio >= s_.strong_overlap && f.bigram >= s_.strong_ngram2 &&
               partial() >= s_.strong_partial;
    // Two routes share the gap, word and length limits. The second asks for its own semantic,
    // overlap, bigram and word minimums and does without the partial score.
    r.near_pair = s_.near_pair_rebind && f.gap <= s_.near_pair_max_gap &&
                  f.min_words >= s_.near_pair_min_words && f.length_ratio >= s_.near_pair_length_ratio &&
                  ((has_sem && sem >= s_.near_pair_sem && f.overlap_ratio >= s_.near_pair_overlap &&
                    f.bigram >= s_.near_pair_ngram2 && partial() >= s_.near_pair_partial) ||
                   (has_sem && sem >= s_.near_pair_high_sem && f.overlap_ratio >= s_.near_pair_high_overlap &&
                    f.bigram >= s_.near_pair_high_ngram2 && f.min_words >= s_.near_pair_high_min_words));
    // Accepts a partial score slightly under the normal minimum: with a minimum of 0.60 and an
    // epsilon of 0.05, 0.55 is enough. The length ratio is an upper limit here, since the rule is
    // for a short take beside a clearly longer one.
    const bool near_partial_candidate =
        s_.near_partial_rebind && has_sem && sem >= s_.near_partial_sem && ready &&
        f.overlap_ratio >= s_.near_partial_overlap && f.bigram >= s_.near_partial_ngram2 &&
        f.gap <= s_.near_partial_max_gap && f.length_ratio <= s_.near_partial_max_length_ratio &&
        f.min_words <= s_.near_partial_max_short_words &&
        partial() >= s_.reassign_partial - s_.near_partial_epsilon && contain() >= s_.near_partial_contain;
    // Counts the match before the group-keep condition, so the counter can exceed the number of
    // overrides.
    if (near_partial_candidate) ++counters_.near_partial_candidate_matched;
    r.near_partial = near_partial_candidate && drop_is_gk;

    // A short take whose tokens lie within a longer one. Containment of 0.99 or more settles it;
    // below that, the short take must also run along one end of the long one.
    r.tail_containment =
        s_.tail_containment_rebind && has_sem && sem >= s_.tail_containment_sem && ready &&
        f.overlap_ratio >= s_.tail_containment_overlap && f.bigram >= s_.tail_containment_ngram2 &&
        f.gap <= s_.tail_containment_max_gap && f.length_ratio <= s_.tail_containment_max_length_ratio &&
        f.min_words <= s_.tail_containment_max_short_words &&
        f.max_words >= s_.tail_containment_min_long_words && partial() >= s_.tail_containment_partial &&
        contain() >= s_.tail_containment_contain &&
        (contain() >= 0.99 || edge_ratio(a, b) >= s_.tail_containment_edge_ratio);

    // Tried when neither stronger rule applied, because its similarity limits are looser. It
    // applies to a group keep with a poor ending that faces a take with a better one.
    if (s_.complete_tail_rebind && drop_is_gk && has_sem && ready && !r.tail_containment && !r.near_pair) {
      // Better means a complete ending against an incomplete one, or a tail score at least 0.08
      // higher: 0.70 against 0.61 is enough, 0.70 against 0.65 is not.
      const bool keep_cleaner =
          (tail_complete(keep) && !tail_complete(drop)) || tail_score(keep) >= tail_score(drop) + 0.08;
      // The near-pair limits loosened, with fixed floors. A near-pair semantic minimum of 0.80
      // becomes 0.76, while 0.60 becomes 0.58 and not 0.56. At least 2 seconds of gap are allowed.
      const bool relaxed_similarity =
          f.gap <= std::max(s_.near_pair_max_gap, 2.0) && sem >= std::max(0.58, s_.near_pair_sem - 0.04) &&
          f.overlap_ratio >= std::max(0.42, s_.near_pair_overlap - 0.06) && f.length_ratio <= 0.96;
      auto relaxed_evidence = [&] {
        // Any one of the three is enough; the bigrams come first because they are already
        // measured.
        return f.bigram >= std::max(0.18, s_.near_pair_ngram2 - 0.22) ||
               partial() >= std::max(0.28, s_.near_pair_partial - 0.24) || contain() >= 0.6;
      };
      r.complete_tail = tail_bad(drop) && keep_cleaner && relaxed_similarity && relaxed_evidence();
    }
    if (s_.safe_profile_rebind && drop_is_gk && has_sem && ready) {
      // The tail checks come before the partial score, and a pair must meet every limit.
      r.safe_profile = sem >= s_.safe_sem && f.overlap_ratio >= s_.safe_overlap && f.gap <= s_.safe_max_gap &&
                       f.min_words >= s_.safe_min_words && f.length_ratio >= s_.safe_min_length_ratio &&
                       (!s_.safe_require_complete_tail || (tail_complete(keep) && tail_complete(drop))) &&
                       partial() >= s_.safe_partial && contain() >= s_.safe_contain;
    }
    return r;
  }

  // Settles the pair's partial score and fills the members of `r` that only records read.
  void fill_recorded(std::size_t a, std::size_t b, PairFeatures& f, Rebinds& r) {
    // Must run before a record reads partial_hit or edge_ratio; until then they hold false and 0.
    settle_partial(a, b, f);
    r.partial_hit = f.partial >= s_.reassign_partial;
    r.edge_ratio = edge_ratio(a, b);
  }

  void pair_pass() {
    if (skip_disjoint_) {
      pair_pass_over_partners();
      return;
    }
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t a = kept_[i];
      // An earlier round may have dropped a, and the inner loop checks b for the same reason, so a
      // dropped take is not compared again.
      if (in_drop_[a]) continue;
      for (std::size_t j = i + 1; j < kept_.size(); ++j) {
        const std::size_t b = kept_[j];
        if (in_drop_[b]) continue;
        if (tokens(a).empty() || tokens(b).empty()) continue;
        if (cannot_be_duplicate(a, b)) {
          ++counters_.pairs_checked;
          ++counters_.global_pass_pairs_checked;
          continue;
        }
        // Once a itself is dropped, the rest of its row must not be judged, or it could still
        // remove other takes.
        if (judge_pair(a, b) == a) break;
      }
    }
  }

  // The same pass when pairs without a shared token cannot be duplicates: it judges only the
  // candidate pairs and counts the others as checked where the full loop would have, by
  // counting the pairs it skips (kept phrases with tokens, not dropped) between candidates.
  void pair_pass_over_partners() {
    // The flags mark the phrases that the full loop would compare, which makes range counts over
    // them equal to the pairs that loop would have counted.
    std::vector<bool> eligible(kept_.size());
    for (std::size_t p = 0; p < kept_.size(); ++p)
      eligible[p] = !in_drop_[kept_[p]] && !tokens(kept_[p]).empty();
    PositionCounts open(eligible);
    // Maps a phrase index back to its place in kept_, since the tree counts places and the judging
    // returns phrase indices.
    std::vector<std::size_t> position_of(state_.phrases.size(), 0);
    for (std::size_t p = 0; p < kept_.size(); ++p) position_of[kept_[p]] = p;
    // One past the last phrase, so it cannot be mistaken for a dropped index.
    const std::size_t none = state_.phrases.size();
    std::vector<PairLexicalIndex::Partner> partners;
    auto count_checked = [&](long long pairs) {
      counters_.pairs_checked += pairs;
      counters_.global_pass_pairs_checked += pairs;
    };
    // The measures of a phrase's candidate pairs, and the cosines of those that may reach the
    // semantic check, computed together before the pairs are judged in order.
    constexpr std::size_t no_cosine = std::numeric_limits<std::size_t>::max();
    std::vector<PairFeatures> measured;
    std::vector<std::size_t> cosine_slot;
    std::vector<long long> others;
    std::vector<std::optional<double>> cosines;
    std::vector<double> bigrams;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t a = kept_[i];
      if (in_drop_[a] || tokens(a).empty()) continue;
      index_->candidates_after(i, partners);
      // The arrays run parallel to partners. Entries skipped below keep their defaults; the
      // judging loop repeats the same skip tests before it reads them.
      measured.assign(partners.size(), PairFeatures{});
      cosine_slot.assign(partners.size(), no_cosine);
      others.clear();
      index_->ngram_overlaps(i, partners, 2, bigrams);
      for (std::size_t k = 0; k < partners.size(); ++k) {
        const std::size_t b = kept_[partners[k].position];
        if (in_drop_[b] || cannot_share_enough(a, b, partners[k].shared)) continue;
        measured[k] = measure_for_gates(a, b, partners[k].shared, bigrams[k]);
        // A pair that cannot reach the semantic check gets no cosine slot, which keeps the batch
        // small.
        if (!may_reach_semantic_check(measured[k])) continue;
        cosine_slot[k] = others.size();
        others.push_back(static_cast<long long>(b));
      }
      cache_.cosines_unstored(static_cast<long long>(a), others, cosines);
      std::size_t next = i + 1;  // pairs before `next` are counted
      bool a_dropped = false;
      for (std::size_t k = 0; k < partners.size(); ++k) {
        const auto& partner = partners[k];
        const std::size_t b = kept_[partner.position];
        if (in_drop_[b]) continue;
        // Counts the uncandidate phrases between two partners. With a at place 2 and partners at 5
        // and 9, this adds places 3 to 4, then 6 to 8; the partners count themselves when judged,
        // and the places after 9 are added after the loop.
        count_checked(open.count(next, partner.position));
        next = partner.position + 1;
        if (cannot_share_enough(a, b, partner.shared)) {
          count_checked(1);
          continue;
        }
        // An absent outer value means that no cosine was fetched, while a present but empty inner
        // value means that it was fetched and the pair has none. The measures are moved, so
        // measured[k] must not be read again.
        const std::size_t dropped = judge_measured(
            a, b, std::move(measured[k]),
            cosine_slot[k] == no_cosine ? std::nullopt
                                        : std::optional<std::optional<double>>(cosines[cosine_slot[k]]));
        if (dropped == none) continue;
        // Takes the dropped phrase out of later range counts, as the full loop would skip it. That
        // is also why a dropped partner can be passed over above without moving `next`.
        open.clear(position_of[dropped]);
        if (dropped == a) {
          a_dropped = true;
          break;
        }
      }
      // A dropped a gets no count for the rest of its row, matching the early exit of the full
      // loop.
      if (!a_dropped) count_checked(open.count(next, kept_.size()));
    }
  }

  // Judges one pair; returns the index it removed, or none (as the phrase count).
  std::size_t judge_pair(std::size_t a, std::size_t b, std::optional<long long> shared = std::nullopt) {
    return judge_measured(a, b, measure_for_gates(a, b, shared, std::nullopt), std::nullopt);
  }

  // The measures that judge_measured's gates read first.
  PairFeatures measure_for_gates(std::size_t a, std::size_t b, std::optional<long long> shared,
                                 std::optional<double> bigram) {
    PairFeatures f = measure(a, b, shared, bigram);
    f.partial_candidate = index_->partial_candidate(a, b, f.shared);
    return f;
  }

  // True when a pair with these measures can pass the gates and reach the semantic check.
  bool may_reach_semantic_check(const PairFeatures& f) const {
    // The template rule without its partial score, which has not been computed at this point. The
    // answer may be too generous. If it were too strict, the result would not change, because
    // passes_gates fetches a missing cosine itself.
    const bool template_possible = f.short_template && f.shared >= s_.short_template_min_overlap &&
                                   f.bigram >= s_.short_template_min_ngram2 &&
                                   f.gap <= s_.short_template_window_sec;
    const bool gate =
        lexical_duplicate(f) || (f.partial_candidate && f.gap <= s_.soft_gap_sec) || template_possible;
    return gate && (f.length_ratio >= s_.length_ratio_min || f.bigram >= s_.short_template_min_ngram2);
  }

  // Gates: a lexical duplicate, a partial candidate within the soft gap, or the short-template
  // rule; then the length test. A pair through the gates needs the semantic check unless the
  // short-template rule let it in.
  bool passes_gates(std::size_t a, std::size_t b, PairFeatures& f, bool by_template,
                    const std::optional<std::optional<double>>& cosine) {
    const bool lexical_dup = lexical_duplicate(f);
    const bool bigram_signal = f.bigram >= s_.short_template_min_ngram2;
    const bool partial_in_gap = f.partial_candidate && f.gap <= s_.soft_gap_sec;
    // Counted even when the pair goes on as a lexical duplicate, so this counter is not a count of
    // rejected pairs.
    if (f.partial_candidate && f.gap > s_.soft_gap_sec) {
      ++counters_.soft_gap_blocked;
      ++counters_.global_pass_soft_gap_blocked;
    }
    if (!(lexical_dup || partial_in_gap || by_template)) return false;
    // A large difference in length is forgiven when the bigrams agree enough.
    if (f.length_ratio < s_.length_ratio_min && !bigram_signal) return false;
    // Returns before the cosine is read, so f.sem stays empty; later rules that need a semantic
    // value then fail or use their fallback.
    if (by_template) {
      ++counters_.short_template_bypass_accepted;
      ++counters_.short_semantic_bypass_accepted;
      return true;
    }
    // A pair without a cosine is rejected like one below the threshold.
    f.sem = cosine ? *cosine : cache_.cosine(static_cast<long long>(a), static_cast<long long>(b));
    return f.sem && *f.sem >= s_.sem_threshold;
  }

  // How the group invariant changed the chooser's pick.
  struct Reassignment {
    std::string reason;  // empty when the pick stood
    bool forced = false;
    bool preserve_swapped = false;
    // Filled just when neither group could spare its take. The traces otherwise ask
    // is_group_keep() for the final drop.
    std::optional<bool> drop_was_group_keep;
    std::optional<Rebinds> rebinds;
    std::optional<std::string> override_path;
  };

  // The quality and fragment guards of the preserve swap: true when keeping the drop instead
  // would keep the worse take.
  bool preserve_swap_blocked(std::size_t keep, std::size_t drop, const PairFeatures& f) {
    // Called before the swap, so keep is still the chooser's pick and a positive advantage speaks
    // for leaving the pick alone. With 9 words against 5, word_adv is 4.
    if (!s_.preserve_quality_guard) return false;
    const long long word_adv = words(keep) - words(drop);
    const double tail_adv = tail_score(keep) - tail_score(drop);
    const bool keep_ok = tail_complete(keep) || !s_.preserve_require_keep_complete_tail;
    // The drop must end badly and trail in both word count and tail score; being shorter is not
    // enough by itself.
    const bool quality_blocked = keep_ok && tail_bad(drop) && word_adv >= s_.preserve_min_keep_words_delta &&
                                 tail_adv >= s_.preserve_min_tail_score_delta;
    bool fragment_blocked = false;
    // This guard looks at sizes: a long keep against a short fragment close by. A pair without a
    // semantic value is not exempt; the missing value counts as passed.
    if (s_.preserve_fragment_guard) {
      fragment_blocked = words(keep) >= s_.fragment_min_keep_words &&
                         words(drop) <= s_.fragment_max_drop_words && word_adv >= s_.fragment_min_word_adv &&
                         f.gap <= s_.fragment_max_gap && f.overlap_ratio >= s_.fragment_min_overlap &&
                         (!f.sem || *f.sem >= s_.fragment_sem_min) &&
                         (tail_complete(keep) || !s_.fragment_require_keep_complete_tail);
    }
    if (!quality_blocked && !fragment_blocked) return false;
    // Raised for either kind of block, so it includes the fragment blocks counted next.
    ++counters_.preserve_swap_quality_blocked;
    if (fragment_blocked) ++counters_.preserve_swap_fragment_blocked;
    return true;
  }

  // Several rebinds can hold at once, and the first in this order gives its name. A removal
  // carried by plain or strong evidence alone is reported as evidence_only.
  static std::string override_path_of(const Rebinds& r) {
    if (r.complete_tail) return "complete_tail_keep_lock";
    if (r.tail_containment) return "tail_containment_keep_lock";
    if (r.near_partial) return "near_partial_keep_lock";
    if (r.near_pair) return "near_pair_keep_lock";
    if (r.safe_profile) return "safe_profile_keep_lock";
    return "evidence_only";
  }

  // Counts a removal the evidence forced past the invariant, and samples it.
  void note_forced(std::size_t keep, std::size_t drop, const PairFeatures& f, const Rebinds& r,
                   bool drop_is_gk) {
    // Each rebind that held raises its own counter, so those counters can add up to more than the
    // forced removals.
    ++counters_.invariant_reassigned;
    ++counters_.global_pass_invariant_reassigned;
    ++counters_.invariant_forced_by_evidence;
    if (r.near_pair) {
      ++counters_.near_pair_keep_lock_overrides;
      ++counters_.near_pair_promoted_full;
    }
    if (r.near_partial) {
      ++counters_.near_partial_keep_lock_overrides;
      ++counters_.near_partial_promoted_full;
    }
    if (r.tail_containment) ++counters_.tail_containment_keep_lock_overrides;
    if (r.complete_tail) ++counters_.complete_tail_keep_lock_overrides;
    if (r.safe_profile) {
      ++counters_.safe_profile_keep_lock_overrides;
      ++counters_.global_pass_safe_profile_overrides;
    }
    // Reads the partial score and the edge ratio, so fill_recorded must have run before.
    Json& forced_samples = stats_["invariantForcedSamples"];
    if (forced_samples.is_array() && forced_samples.size() < kForcedSampleCap) {
      forced_samples.push_back(Json{{"keepIndex", static_cast<long long>(keep)},
                                    {"dropIndex", static_cast<long long>(drop)},
                                    {"gapSec", round_to(f.gap, 3)},
                                    {"sem", f.sem ? Json(round_to(*f.sem, 3)) : Json()},
                                    {"partial", round_to(f.partial, 3)},
                                    {"overlapRatio", round_to(f.overlap_ratio, 3)},
                                    {"ngram2", round_to(f.bigram, 3)},
                                    {"strongRebind", r.strong},
                                    {"nearPairRebind", r.near_pair},
                                    {"nearPartialRebind", r.near_partial},
                                    {"completeTailRebind", r.complete_tail},
                                    {"tailContainmentRebind", r.tail_containment},
                                    {"tailContainmentAggressive", false},
                                    {"tailContainmentEdgeRatio", round_to(r.edge_ratio, 3)},
                                    {"dropWasGroupKeep", drop_is_gk}});
    }
  }

  // Debug runs trace a pair the invariant blocked, up to the trace cap.
  void trace_invariant_block(std::size_t a, std::size_t b, PairFeatures& f, Rebinds& r,
                             const KeepPick& pick_before, const std::string& reason, bool drop_is_gk) {
    // The cap is checked before anything else, so that a pair past it does not cost a partial
    // score, an edge ratio and a payload.
    if (!s_.debug_enabled ||
        count_trace_past_cap(stats_, "invariantBlockedPairTraces", "invariantBlockedPairTraceDroppedByCap",
                             s_.pair_trace_limit))
      return;
    fill_recorded(a, b, f, r);
    InvariantBlockTraceInputs in;
    in.a_index = static_cast<long long>(a);
    in.b_index = static_cast<long long>(b);
    in.a_text = text(a);
    in.b_text = text(b);
    in.pick_before = pick_before;
    // The block leaves the pick as it was, so both sides of the record are the same.
    in.pick_after = pick_before;
    in.features = trace_features(f);
    // The score is cleared from the shared features and given in the record's own fields further
    // down.
    in.features.partial_score.reset();
    in.features.partial_detail = Json();
    in.a_tokens = &tokens(a);
    in.b_tokens = &tokens(b);
    in.blocked_reason = reason;
    in.drop_is_group_keep = drop_is_gk;
    in.evidence_ok = r.evidence;
    in.strong_rebind_ok = r.strong;
    in.near_pair_rebind_ok = r.near_pair;
    in.near_partial_rebind_ok = r.near_partial;
    in.tail_containment_rebind_ok = r.tail_containment;
    in.complete_tail_rebind_ok = r.complete_tail;
    in.force_evidence_ok = r.forced();
    in.allow_keep_lock_override = r.override_allowed();
    in.sem_hit = r.sem_hit;
    in.partial_hit = r.partial_hit;
    in.overlap_hit = r.overlap_hit;
    in.ngram_hit = r.ngram_hit;
    in.gap_hit = r.gap_hit;
    in.partial_score = f.partial;
    in.partial_detail = partial_detail_of(f);
    in.tail_containment_edge_ratio = r.edge_ratio;
    append_capped_trace(stats_, "invariantBlockedPairTraces", "invariantBlockedPairTraceDroppedByCap",
                        build_invariant_block_trace_payload(in), s_.pair_trace_limit, true);
  }

  // Group invariant: when the drop is its group's last survivor, the keep and drop swap if the
  // keep's group survives without it (unless that keeps the worse take), else the removal needs
  // evidence strong enough to force it. False when the pair is blocked.
  bool hold_group_invariant(std::size_t a, std::size_t b, PairFeatures& f, std::size_t& keep,
                            std::size_t& drop, const KeepPick& pick_before, Reassignment& re) {
    // Another member of the drop's group remains, or it has no group, so the pick stands.
    if (survives(drop)) return true;
    // Example: 8 is the last take of its group and the chooser wants to drop it in favour of 2,
    // which has no group. Then 2 goes and 8 stays, so the duplicate is still removed and the group
    // keeps a take.
    if (survives(keep)) {
      if (preserve_swap_blocked(keep, drop, f)) {
        count_blocked();
        return false;
      }
      // keep and drop are references, so the caller sees the swap; the earlier pick lives on in
      // pick_before.
      std::swap(keep, drop);
      re.preserve_swapped = true;
      re.reason = "preserve_group_survivor_swap";
      ++counters_.invariant_reassigned;
      ++counters_.global_pass_invariant_reassigned;
      return true;
    }
    const bool drop_is_gk = is_group_keep(drop);
    re.drop_was_group_keep = drop_is_gk;
    // Asks for a score without computing it. With a semantic value the request replaces even a
    // finished score, because that one was made with semantic 0. A pair that is neither a partial
    // candidate nor facing a group keep gets no request.
    if (f.partial_candidate || drop_is_gk) {
      if (f.sem) {
        f.pending_partial_sem = *f.sem;
      } else if (!f.partial_ready) {
        f.pending_partial_sem = 0.0;
      }
    }
    Rebinds r = judge_rebinds(a, b, keep, drop, f, drop_is_gk);
    // An ordinary last survivor can be forced out by evidence alone; the take its group chose also
    // needs an allowed override.
    if (r.forced() && (!drop_is_gk || r.override_allowed())) {
      // Fills the lazy members before r is copied into the reassignment and sampled.
      fill_recorded(a, b, f, r);
      re.rebinds = r;
      re.forced = true;
      re.reason = "forced_by_evidence";
      re.override_path = override_path_of(r);
      note_forced(keep, drop, f, r, drop_is_gk);
      return true;
    }
    std::string reason = "insufficient_evidence";
    // Tells apart a group keep that had evidence but no override from one that had no case at all.
    if (drop_is_gk) reason = r.forced() ? "keep_lock_override_not_allowed" : "group_keep_no_evidence";
    trace_invariant_block(a, b, f, r, pick_before, reason, drop_is_gk);
    count_blocked();
    if (drop_is_gk) ++counters_.invariant_keep_lock_blocked;
    return false;
  }

  // A veto of the pair guards, with the guard that raised it.
  struct PairVeto {
    std::string reason;
    std::string path;
    Json bridge_meta;
    double contain = 0.0;
    bool strong = false;
    bool drop_protected = false;
  };

  // Pair guards on the final (keep, drop): a protected drop needs strong evidence at a gap, a
  // short phrase bridging its neighbours stays, and a long gap needs more than weak lexical evidence.
  std::optional<PairVeto> pair_guard_veto(std::size_t a, std::size_t b, std::size_t drop, PairFeatures& f,
                                          bool used_template, bool preserve_swapped) {
    const bool drop_protected = is_protected(drop);
    // Computes the score when a guard that reads it may apply. Otherwise an existing score is
    // used, or 0 stands in below.
    if (!f.partial_ready &&
        ((drop_protected && s_.protected_guard) || (s_.weak_guard && f.gap >= s_.weak_min_gap))) {
      compute_partial(a, b, f, f.sem.value_or(0.0));
    }
    PairVeto v;
    v.drop_protected = drop_protected;
    v.contain = contain_of(f.partial_detail);
    const double guard_partial = f.partial_ready ? f.partial : 0.0;
    v.strong = strong_evidence(f, guard_partial);
    const bool weak = weak_lexical(f, guard_partial, v.contain);
    const bool strong = v.strong;
    // Template pairs are exempt from all the guards here. For a protected drop, strong evidence is
    // asked about first and ends this check without a veto.
    if (s_.protected_guard && drop_protected && !used_template) {
      if (strong) {
        ++counters_.group_score_protected_strong_bypasses;
      } else if (preserve_swapped && f.gap >= s_.protected_preserve_swap_min_gap && weak) {
        // After a preserve swap the drop is the take the chooser wanted to keep, so this case has
        // its own minimum gap and is tried before the general one.
        v.reason = "group_score_protected_preserve_swap_weak_evidence";
        v.path = "group_score_guard_protected";
        ++counters_.group_score_protected_preserve_swap_vetoes;
        return v;
      } else if (f.gap >= s_.protected_min_gap && weak) {
        v.reason = "group_score_protected_downstream_veto";
        v.path = "group_score_guard_protected";
        ++counters_.group_score_protected_drop_vetoes;
        return v;
      }
    }
    // Strong evidence or a short gap skips the neighbour check. A null result from bridge_check
    // means the phrase is not a bridge.
    if (s_.bridge_guard && !used_template && f.gap >= s_.bridge_min_gap && !strong) {
      v.bridge_meta = bridge_check(drop);
      if (!v.bridge_meta.is_null()) {
        v.reason = "pairwise_long_gap_bridge_continuity";
        v.path = "long_gap_bridge_guard";
        ++counters_.long_gap_bridge_vetoes;
        return v;
      }
    }
    // Uses its own weak_ limits, not the protected_ ones behind weak_lexical. Both the score and
    // the bigrams must be low, together with low overlap or low containment.
    if (s_.weak_guard && !used_template && f.gap >= s_.weak_min_gap && !strong) {
      if (guard_partial < s_.weak_min_partial && f.bigram < s_.weak_min_ngram2 &&
          (f.overlap_ratio < s_.weak_min_overlap || v.contain < s_.weak_min_contain)) {
        v.reason = "pairwise_long_gap_weak_evidence";
        v.path = "long_gap_weak_evidence_guard";
        ++counters_.long_gap_weak_evidence_vetoes;
        return v;
      }
    }
    return std::nullopt;
  }

  // Debug runs trace a guard's veto.
  void trace_pair_veto(std::size_t a, std::size_t b, std::size_t drop, const PairFeatures& f,
                       const PairVeto& v, const KeepPick& pick_before, const KeepPick& pick_after,
                       const Reassignment& re) {
    if (!s_.debug_enabled) return;
    GuardVetoInputs in;
    in.event_type = "pair_guard_veto";
    in.reason = v.reason;
    in.override_path = v.path;
    in.a_index = static_cast<long long>(a);
    in.b_index = static_cast<long long>(b);
    in.pick_before = pick_before;
    in.pick_after = pick_after;
    in.features = trace_features(f);
    in.pair_context = true;
    in.invariant_reassigned = !re.reason.empty();
    if (!re.reason.empty()) in.invariant_reassign_reason = re.reason;
    // The stored answer is preferred, because it was recorded when the invariant was judged;
    // without one, the final drop is looked up.
    in.drop_was_group_keep = re.drop_was_group_keep ? *re.drop_was_group_keep : is_group_keep(drop);
    const auto meta_it = state_.protected_drops.find(drop);
    in.guard_meta =
        Json{{"protectedByGroupScoreGuard", v.drop_protected},
             {"groupScoreGuardMeta", meta_it != state_.protected_drops.end() && meta_it->second.is_object()
                                         ? meta_it->second
                                         : Json::object()},
             {"partialScore", f.partial_ready ? Json(round_to(f.partial, 3)) : Json()},
             {"containTok", round_to(v.contain, 3)},
             {"strongEvidenceBypass", v.strong},
             {"bridgeMeta", v.bridge_meta}};
    guard_veto(std::move(in));
  }

  // Debug runs trace a removal, up to the trace cap.
  void trace_removal(std::size_t a, std::size_t b, std::size_t drop, const PairFeatures& f,
                     const std::string& reason, const KeepPick& pick_before, const KeepPick& pick_after,
                     const Reassignment& re, bool used_template) {
    if (!s_.debug_enabled) return;
    SuccessTraceInputs in;
    in.event_type = "pair_removed";
    in.reason = reason;
    in.override_path = re.override_path;
    in.a_index = static_cast<long long>(a);
    in.b_index = static_cast<long long>(b);
    in.a_text = text(a);
    in.b_text = text(b);
    in.pick_before = pick_before;
    in.pick_after = pick_after;
    in.reassign_reason = re.reason;
    // Read from the chooser, so no other pick may be made between this pair's pick and this trace.
    in.decision = chooser_.decision().to_json();
    in.drop_was_group_keep = re.drop_was_group_keep ? *re.drop_was_group_keep : is_group_keep(drop);
    in.group_keep_overridden = is_group_keep(drop);
    in.features = trace_features(f);
    in.ctx_drop_was_group_keep = in.drop_was_group_keep;
    in.invariant_reassigned = !re.reason.empty();
    if (!re.reason.empty()) in.invariant_reassign_reason = re.reason;
    if (re.rebinds) {
      in.complete_tail_rebind_ok = re.rebinds->complete_tail;
      in.near_pair_rebind_ok = re.rebinds->near_pair;
      in.near_partial_rebind_ok = re.rebinds->near_partial;
      in.tail_containment_rebind_ok = re.rebinds->tail_containment;
    }
    in.used_template_rule = used_template;
    append_capped_trace(stats_, "successPairTraces", "successPairTraceDroppedByCap",
                        build_global_success_trace_payload(in), s_.success_trace_limit, true);
  }

  // Judges a measured pair; `cosine`, when given, is the pair's cosine. Returns the index it
  // removed, or none (as the phrase count). The steps: gates and semantic check, the chooser's
  // pick, the group invariant, the pair guards, the unique-content guard, the removal.
  std::size_t judge_measured(std::size_t a, std::size_t b, PairFeatures f,
                             std::optional<std::optional<double>> cosine) {
    const std::size_t none = state_.phrases.size();
    ++counters_.pairs_checked;
    ++counters_.global_pass_pairs_checked;

    // Runs before passes_gates because a template match waives the semantic check there.
    const bool by_template = template_gate(a, b, f);
    if (!passes_gates(a, b, f, by_template, cosine)) return none;
    // Only a pair that passed the semantic check reaches a step that reads the partial score.
    ensure_partial(a, b, f);

    // Returns the take to keep first and the take to drop second; both can still be exchanged by
    // the invariant step.
    auto [keep, drop] =
        chooser_.pick_keep_and_drop(a, b, f.short_template, f.sem, f.gap, f.length_ratio, f.overlap_ratio);
    // The chooser's decision record stays as this pick left it until the next pick.
    const KeepPick pick_before{static_cast<long long>(keep), static_cast<long long>(drop)};
    Reassignment re;
    // From here on keep and drop are final, which is why pick_after is built after this call and
    // pick_before before it.
    if (!hold_group_invariant(a, b, f, keep, drop, pick_before, re)) return none;

    const bool used_template = by_template;
    std::string reason = used_template ? "pairwise_global_dedup_template" : "pairwise_global_dedup";
    // A forced removal reports this reason even when the pair came in through the template rule.
    if (re.forced) reason = "pairwise_global_dedup_invariant_forced";
    const KeepPick pick_after{static_cast<long long>(keep), static_cast<long long>(drop)};
    if (const std::optional<PairVeto> veto =
            pair_guard_veto(a, b, drop, f, used_template, re.preserve_swapped)) {
      trace_pair_veto(a, b, drop, f, *veto, pick_before, pick_after, re);
      count_blocked();
      return none;
    }
    // The last check before the mark. It also gets the marks of this pass, which state_.removed
    // does not show yet.
    if (!unique_content_allows_removal(state_, drop, "global_dedup", &in_drop_)) {
      count_blocked();
      return none;
    }

    trace_removal(a, b, drop, f, reason, pick_before, pick_after, re, used_template);
    details_[drop] = DropDetail{reason, static_cast<long long>(keep),
                                Json{{"gapSec", round_to(f.gap, 3)},
                                     {"overridePath", re.override_path ? Json(*re.override_path) : Json()},
                                     {"eventType", "pair_removed"}}};
    // Marks the take without removing it, so the survival tests of later pairs see it at once
    // while the phrase itself stays readable.
    in_drop_[drop] = true;
    ++counters_.pairs_removed;
    ++counters_.global_pass_pairs_removed;
    if (used_template) ++counters_.short_template_removed_by_rule;
    note_removed_index(drop);
    return drop;
  }

  // Bridge details when the drop is a short phrase glued between two kept neighbours that share
  // almost none of its tokens; null otherwise.
  Json bridge_check(std::size_t drop) {
    const long long drop_words = words(drop);
    if (drop_words < s_.bridge_min_words || drop_words > s_.bridge_max_words) return Json();
    if (drop == 0 || drop + 1 >= state_.phrases.size()) return Json();
    // Neighbours are taken by phrase index, and a removed or marked one ends the check: across a
    // hole the phrase no longer joins anything.
    const std::size_t prev = drop - 1;
    const std::size_t next = drop + 1;
    if (is_removed(prev) || is_removed(next) || in_drop_[prev] || in_drop_[next]) return Json();
    const auto bounds = phrase_bounds_strict(state_.phrases[drop]);
    const auto prev_bounds = phrase_bounds_strict(state_.phrases[prev]);
    const auto next_bounds = phrase_bounds_strict(state_.phrases[next]);
    // Each boundary next to the phrase must be known, or the gaps could not be measured.
    if (!bounds.first || !bounds.second || !prev_bounds.second || !next_bounds.first) return Json();
    // Overlapping phrases count as gap 0. Both sides must be close: with a limit of 0.5 seconds,
    // gaps of 0.2 and 0.9 are not a bridge.
    const double gap_prev = std::max(0.0, *bounds.first - *prev_bounds.second);
    const double gap_next = std::max(0.0, *next_bounds.first - *bounds.second);
    if (gap_prev > s_.bridge_max_neighbor_gap || gap_next > s_.bridge_max_neighbor_gap) return Json();
    if (tokens(drop).empty() || tokens(prev).empty() || tokens(next).empty()) return Json();
    const double prev_contain = contain_tok_ratio(tokens(drop), tokenset(drop), tokens(prev), tokenset(prev));
    const double next_contain = contain_tok_ratio(tokens(drop), tokenset(drop), tokens(next), tokenset(next));
    // The higher containment decides, so a phrase that repeats much of either neighbour is not
    // held as a bridge.
    if (std::max(prev_contain, next_contain) > s_.bridge_max_contain) return Json();
    return Json{{"dropWords", drop_words},
                {"gapPrevSec", round_to(gap_prev, 3)},
                {"gapNextSec", round_to(gap_next, 3)},
                {"prevIndex", static_cast<long long>(prev)},
                {"nextIndex", static_cast<long long>(next)},
                {"prevContainTok", round_to(prev_contain, 3)},
                {"nextContainTok", round_to(next_contain, 3)}};
  }

  void cluster_pass() {
    std::vector<std::size_t> survivors;
    for (std::size_t idx : kept_) {
      if (!in_drop_[idx]) survivors.push_back(idx);
    }
    // Two survivors form a single pair, which the pair pass has already handled.
    if (survivors.size() <= 2) return;

    // Links between duplicates.
    std::map<std::size_t, std::vector<std::size_t>> links;
    auto link_pair = [&](std::size_t a, std::size_t b, std::optional<long long> shared) {
      // Measures the pair afresh, without testing for a partial candidate: in this step a link
      // comes from the lexical gate or the template rule.
      PairFeatures f = measure(a, b, shared);
      const bool by_template = template_gate(a, b, f);
      const bool long_gate = lexical_duplicate(f);
      bool linked = false;
      // A lexical match past the soft gap is not linked, whereas the pair pass lets it go on to
      // the semantic check. A template match is not held back by the soft gap here.
      if (long_gate && !by_template && f.gap > s_.soft_gap_sec) {
        ++counters_.global_pass_soft_gap_blocked;
        ++counters_.soft_gap_blocked;
      } else if (by_template) {
        linked = true;
      } else if (long_gate) {
        const auto sem = cache_.cosine(static_cast<long long>(a), static_cast<long long>(b));
        linked = sem && *sem >= s_.sem_threshold;
      }
      if (linked) {
        // Stored in both directions, so the walk reaches the whole component from whichever member
        // it starts at.
        links[a].push_back(b);
        links[b].push_back(a);
      }
    };
    if (skip_disjoint_) {
      // Every pair of survivors with tokens counts as checked; only candidates can link (or be
      // blocked by the soft gap): they pass the lexical gate or are near enough for the template.
      std::vector<std::size_t> position_of(state_.phrases.size(), 0);
      for (std::size_t p = 0; p < kept_.size(); ++p) position_of[kept_[p]] = p;
      long long with_tokens = 0;
      std::vector<PairLexicalIndex::Partner> partners;
      for (std::size_t a : survivors) {
        if (tokens(a).empty()) continue;
        ++with_tokens;
        index_->candidates_after(position_of[a], partners);
        for (const auto& partner : partners) {
          const std::size_t b = kept_[partner.position];
          if (in_drop_[b] || cannot_share_enough(a, b, partner.shared)) continue;
          link_pair(a, b, partner.shared);
        }
      }
      // The number of unordered pairs, which is what the nested loop in the other branch counts
      // one by one: 5 survivors with tokens give 10.
      counters_.cluster_pairs_checked += with_tokens * (with_tokens - 1) / 2;
    } else {
      for (std::size_t i = 0; i < survivors.size(); ++i) {
        const std::size_t a = survivors[i];
        if (tokens(a).empty()) continue;
        for (std::size_t j = i + 1; j < survivors.size(); ++j) {
          const std::size_t b = survivors[j];
          if (tokens(b).empty()) continue;
          ++counters_.cluster_pairs_checked;
          link_pair(a, b, std::nullopt);
        }
      }
    }
    if (links.empty()) return;

    // Components, depth first in ascending order.
    std::map<std::size_t, bool> visited;
    // Survivors ascend, so the root is the lowest index of its component and comes first in it.
    for (std::size_t root : survivors) {
      if (visited[root]) continue;
      std::vector<std::size_t> component;
      std::vector<std::size_t> stack{root};
      while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        // A node can be pushed by several neighbours before it is visited; without this check it
        // would enter the component twice.
        if (visited[node]) continue;
        visited[node] = true;
        component.push_back(node);
        auto it = links.find(node);
        if (it == links.end()) continue;
        // A sorted copy pushed from the back puts the lowest neighbour on top of the stack. If 2
        // links to 9 and 5, then 5 is visited first. The fixed order matters because the winner is
        // found by comparing members in turn.
        std::vector<std::size_t> next = it->second;
        std::sort(next.begin(), next.end());
        for (auto n = next.rbegin(); n != next.rend(); ++n) {
          if (!visited[*n]) stack.push_back(*n);
        }
      }
      if (component.size() < 2) continue;
      ++counters_.cluster_components;
      resolve_component(component);
    }
  }

  // The take a linked component keeps: each member in turn against the keep so far.
  std::size_t component_winner(const std::vector<std::size_t>& component) {
    // A running contest: the take kept so far meets the next member, and the loser is not compared
    // again. The chooser's decision record ends up describing the last of these comparisons.
    std::size_t winner = component.front();
    for (std::size_t c = 1; c < component.size(); ++c) {
      const std::size_t m = component[c];
      const auto iw = static_cast<long long>(winner);
      const auto im = static_cast<long long>(m);
      const bool template_mode = std::min(words(winner), words(m)) <= s_.short_template_max_words;
      // Members come in walking order, not by index, so m can lie before the winner; the gap is
      // then given as 0.
      const double gap = m < winner ? 0.0 : cache_.gap_sec(iw, im);
      const auto gate = cache_.lexical_gate_stats(iw, im, s_.keep.use_morph);
      // Missing ratios count as 0. The first of the pair returned is the take to keep, which goes
      // on as the winner.
      winner = chooser_
                   .pick_keep_and_drop(winner, m, template_mode, cache_.cosine(iw, im), gap,
                                       gate.second.value("lengthRatio", 0.0),
                                       gate.second.value("overlapRatio", 0.0))
                   .first;
    }
    return winner;
  }

  // True when the group-score guard protects member m and the pair's evidence is too weak to
  // drop it anyway (strong evidence bypasses the guard).
  bool protected_drop_vetoed(std::size_t winner, std::size_t m, double gap,
                             const std::optional<double>& sem) {
    if (!s_.protected_guard || !is_protected(m)) return false;
    const auto iw = static_cast<long long>(winner);
    const auto im = static_cast<long long>(m);
    PairFeatures f;
    f.gap = gap;
    // Builds just the features that strong_evidence and weak_lexical read; the other members stay
    // at their defaults.
    f.sem = sem;
    const auto gate = cache_.lexical_gate_stats(iw, im, s_.keep.use_morph);
    f.overlap_ratio = gate.second.value("overlapRatio", 0.0);
    f.bigram = cache_.ngram_overlap(iw, im, 2, s_.keep.use_morph);
    compute_partial(winner, m, f, sem.value_or(0.0));
    const double contain = contain_of(f.partial_detail);
    // Strong evidence lets the drop go ahead. A pair that is neither strong nor weak, or lies
    // closer than the minimum gap, is not vetoed either.
    if (strong_evidence(f, f.partial)) {
      ++counters_.group_score_protected_strong_bypasses;
      return false;
    }
    if (!(f.gap >= s_.protected_min_gap && weak_lexical(f, f.partial, contain))) return false;
    ++counters_.group_score_protected_drop_vetoes;
    if (s_.debug_enabled) trace_protected_veto(winner, m, f, contain);
    return true;
  }

  void trace_protected_veto(std::size_t winner, std::size_t m, const PairFeatures& f, double contain) {
    const auto iw = static_cast<long long>(winner);
    const auto im = static_cast<long long>(m);
    GuardVetoInputs in;
    in.event_type = "cluster_guard_veto";
    in.reason = "group_score_protected_cluster_veto";
    in.override_path = "group_score_guard_protected";
    in.a_index = iw;
    in.b_index = im;
    in.pick_before = KeepPick{iw, im};
    in.pick_after = KeepPick{iw, im};
    in.features.semantic = f.sem;
    in.features.gap_sec = f.gap;
    in.features.overlap_ratio = f.overlap_ratio;
    in.features.ngram2 = f.bigram;
    in.features.partial_score = f.partial;
    in.features.partial_detail = f.partial_detail;
    in.pair_context = false;
    // This runs only for a member found to be protected, so the entry exists and is read without a
    // check for the end.
    const auto meta_it = state_.protected_drops.find(m);
    in.guard_meta =
        Json{{"protectedByGroupScoreGuard", true},
             {"groupScoreGuardMeta", meta_it->second.is_object() ? meta_it->second : Json::object()},
             {"partialScore", round_to(f.partial, 3)},
             {"containTok", round_to(contain, 3)},
             {"strongEvidenceBypass", false},
             {"bridgeMeta", Json()}};
    guard_veto(std::move(in));
  }

  void trace_cluster_removal(std::size_t winner, std::size_t m, double gap, const std::optional<double>& sem,
                             const Json& decision) {
    const auto iw = static_cast<long long>(winner);
    const auto im = static_cast<long long>(m);
    SuccessTraceInputs in;
    in.event_type = "cluster_removed";
    in.reason = "cluster_global_dedup";
    in.a_index = iw;
    in.b_index = im;
    in.a_text = text(winner);
    in.b_text = text(m);
    in.pick_before = KeepPick{iw, im};
    in.pick_after = KeepPick{iw, im};
    in.decision = decision;
    in.drop_was_group_keep = is_group_keep(m);
    in.group_keep_overridden = is_group_keep(m);
    in.features.semantic = sem;
    in.features.gap_sec = gap;
    in.ctx_drop_was_group_keep = is_group_keep(m);
    in.invariant_reassigned = false;
    in.complete_tail_rebind_ok = false;
    in.near_pair_rebind_ok = false;
    in.near_partial_rebind_ok = false;
    in.tail_containment_rebind_ok = false;
    append_capped_trace(stats_, "successPairTraces", "successPairTraceDroppedByCap",
                        build_global_success_trace_payload(in), s_.success_trace_limit, true);
  }

  // Keeps one take of a linked component and marks the others for removal, unless the
  // protected-drop guard, the survival rules or the unique-content guard blocks a drop.
  void resolve_component(const std::vector<std::size_t>& component) {
    const std::size_t winner = component_winner(component);
    // Saved once after the contest and attached to each removal of the component, so it reflects
    // the contest's last comparison and not the pair in the trace.
    const Json decision = s_.debug_enabled ? chooser_.decision().to_json() : Json::object();
    for (std::size_t m : component) {
      if (m == winner || in_drop_[m]) continue;
      const auto iw = static_cast<long long>(winner);
      const auto im = static_cast<long long>(m);
      const double gap = cache_.gap_sec(iw, im);
      const auto sem = cache_.cosine(iw, im);
      // The tests run in this order and stop at the first that blocks. survives() sees the marks
      // set earlier in this loop, so two members of one group cannot both go when no third one
      // remains.
      if (protected_drop_vetoed(winner, m, gap, sem) || !survives(m) ||
          !unique_content_allows_removal(state_, m, "global_dedup", &in_drop_)) {
        // A blocked member stays beside the winner, and the loop goes on with the others; a
        // component can therefore keep more than one take.
        count_blocked();
        continue;
      }
      if (s_.debug_enabled) trace_cluster_removal(winner, m, gap, sem, decision);
      details_[m] = DropDetail{"cluster_global_dedup", iw,
                               Json{{"gapSec", round_to(gap, 3)}, {"eventType", "cluster_removed"}}};
      in_drop_[m] = true;
      ++counters_.cluster_removed;
      ++counters_.global_pass_pairs_removed;
      ++counters_.pairs_removed;
      note_removed_index(m);
    }
  }

  void apply() {
    for (std::size_t idx = 0; idx < in_drop_.size(); ++idx) {
      // A phrase that was already removed is passed over, so it is not handed to remove_phrase a
      // second time.
      if (!in_drop_[idx] || is_removed(idx)) continue;
      const auto it = details_.find(idx);
      const std::string reason =
          it != details_.end() && !it->second.reason.empty() ? it->second.reason : "global_dedup";
      std::optional<long long> paired;
      Json extra;
      if (it != details_.end()) {
        // The partner is the take that won this comparison. It may have been marked itself in a
        // later one, so it is not certain to be among the kept phrases.
        if (it->second.paired_with >= 0) paired = it->second.paired_with;
        extra = it->second.extra;
      }
      // Raised for removals that the state accepted, so it can be lower than the number of marks.
      if (state_.remove_phrase(static_cast<long long>(idx), "global_dedup", reason, paired, extra)) {
        ++counters_.removed_by_score;
      }
    }
  }

  SemanticState& state_;
  const GlobalDedupSettings& s_;
  PairwiseFeatureCache& cache_;
  GlobalDedupCounters counters_;
  PairKeepChooser chooser_;
  Json stats_;  // global_dedup_stats while the pass runs
  // Indexed by phrase, not by place in kept_; true means dropped by this pass and not yet applied.
  std::vector<bool> in_drop_;
  // Ascending phrase indices, fixed once run() has built it. Drops are not erased from it, because
  // the lexical index refers to places in this list.
  std::vector<std::size_t> kept_;
  std::map<std::size_t, DropDetail> details_;
  // Built after kept_ is filled, hence optional; the measuring methods must not be called before
  // that.
  std::optional<PairLexicalIndex> index_;
  // Set once by index_shared_tokens from the thresholds. If the gates change, the conditions for
  // these two flags must change with them, or real duplicates would be skipped.
  bool skip_disjoint_ = false;
  bool skip_single_ = false;
};

}  // namespace

Json initial_global_dedup_stats(const GlobalDedupSettings& s) {
  Json g = Json::object();
  g["enabled"] = s.enabled;
  g["keepIndexInvariantEnabled"] = true;
  g["pickKeepTailOverrideDelta"] = round_to(s.keep.tail_override_delta, 3);
  g["pairTraceLimit"] = s.pair_trace_limit;
  g["successPairTraceLimit"] = s.success_trace_limit;
  g["softGapSec"] = round_to(s.soft_gap_sec, 3);
  g["reassignThresholds"] = reassign_thresholds(s);
  for (const char* key : kCounterKeys) g[key] = 0;
  // The lists must exist as arrays from the start: the recording of forced samples and removed
  // indices does nothing when it finds another type.
  g["invariantBlockedPairTraces"] = Json::array();
  g["successPairTraces"] = Json::array();
  g["guardVetoSamples"] = Json::array();
  g["invariantForcedSamples"] = Json::array();
  g["removedIndices"] = Json::array();
  return g;
}

Json global_dedup_run_values(const GlobalDedupSettings& s) {
  // Unlike the stats, these values are not rounded.
  return Json{{"global_sem_threshold", s.sem_threshold},
              {"global_overlap_min", s.overlap_min},
              {"global_length_ratio_min", s.length_ratio_min},
              {"global_min_shared", s.min_shared},
              {"global_soft_gap_sec", s.soft_gap_sec},
              {"short_template_max_words", s.short_template_max_words},
              {"short_template_min_partial", s.short_template_min_partial},
              {"short_template_min_ngram2", s.short_template_min_ngram2},
              {"short_template_min_overlap", s.short_template_min_overlap},
              {"short_template_window_sec", s.short_template_window_sec}};
}

void run_global_dedup_pass(SemanticState& state) {
  const GlobalDedupSettings settings = read_global_dedup_settings(
      state.options, state.settings.similarity_threshold, state.settings.lexical_gap,
      state.settings.phrase_gap, state.retake_full_pipeline_mode, state.settings.debug_enabled);
  // Values of another type are replaced by an empty object, so that the keys below can be set.
  if (!state.values.is_object()) state.values = Json::object();
  Json stats = initial_global_dedup_stats(settings);
  const Json run_values = global_dedup_run_values(settings);
  // Written before the enabled check, so the thresholds are reported for a run that is switched
  // off as well.
  for (auto it = run_values.begin(); it != run_values.end(); ++it) state.values[it.key()] = it.value();
  if (!state.values.contains("pass2_stats") || !state.values["pass2_stats"].is_object()) {
    state.values["pass2_stats"] = Json::object();
  }
  // Without a cache there is nothing to measure pairs with, so the run ends like a disabled one
  // and publishes the fresh stats with zero counters.
  if (!settings.enabled || !state.pairwise_cache) {
    state.values["global_dedup_stats"] = std::move(stats);
    return;
  }
  // The pass refers to the local settings, which live until this function returns; the stats are
  // handed over and come back through state.values.
  GlobalDedupPass pass(state, settings, std::move(stats));
  pass.run();
}

}  // namespace sonotrim::cleaner
