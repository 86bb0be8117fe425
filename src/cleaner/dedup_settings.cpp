// Option reading of the keep choice and the global duplicate pass. Values are converted without
// a silent fallback: a present value that is not a number makes the run fail, which the retake
// stage reports. "z" settings treat 0 and empty values as unset (the default applies).
#include <algorithm>
#include <stdexcept>
#include <string>

#include "cleaner/global_dedup.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

// Names the key and the offending value in the error, and never returns, so callers may read the
// number right after the check.
[[noreturn]] void not_a_number(const std::string& key, const Json& value) {
  throw std::runtime_error("option " + key + " is not a number: " + common::plain_text(value));
}

// Tells an absent key from one that is present but null, which the direct readers treat
// differently.
bool has_key(const Json& options, const std::string& key) {
  return options.is_object() && options.contains(key);
}

// Absent: the fallback; otherwise the number, or an error (a null included).
double direct_float(const Json& options, const std::string& key, double fallback) {
  // Only absence selects the fallback. An explicit 0 is returned as 0, unlike in the z readers.
  if (!has_key(options, key)) return fallback;
  const Json& value = option_value(options, key);
  const auto number = common::read_fraction(value);
  if (!number) not_a_number(key, value);
  return *number;
}

// Integer counterpart of direct_float, with the same split between an absent key and an unreadable
// value.
long long direct_int(const Json& options, const std::string& key, long long fallback) {
  if (!has_key(options, key)) return fallback;
  const Json& value = option_value(options, key);
  const auto number = common::read_int(value);
  if (!number) not_a_number(key, value);
  return *number;
}

// Unset (absent, null, false, 0, empty): the fallback; otherwise the number, or an error.
double z_float(const Json& options, const std::string& key, double fallback) {
  const Json& value = option_value(options, key);
  if (common::is_unset(value)) return fallback;
  // A set value goes through the direct reader, so text that is not a number still raises the
  // error instead of using the fallback.
  return direct_float(options, key, fallback);
}

// Integer counterpart of z_float: an explicit 0 selects the fallback.
long long z_int(const Json& options, const std::string& key, long long fallback) {
  const Json& value = option_value(options, key);
  if (common::is_unset(value)) return fallback;
  return direct_int(options, key, fallback);
}

// The clamp covers the fallback as well as the option. Since 0 means unset, a ratio of 0 has to be
// requested with a negative number: -1 is read as set and then clamped to 0.
double ratio(const Json& o, const std::string& key, double fallback) {
  return std::clamp(z_float(o, key, fallback), 0.0, 1.0);
}
// Raises anything below low up to it, the fallback included. With the usual low of 0, an explicit
// 0 gives the fallback while -1 gives 0.
double at_least(const Json& o, const std::string& key, double fallback, double low = 0.0) {
  return std::max(low, z_float(o, key, fallback));
}
// The limit applies after the fallback is chosen, so a fallback below low is raised too. Some
// callers pass a low computed from another setting and rely on this.
long long count_at_least(const Json& o, const std::string& key, long long fallback, long long low) {
  return std::max(low, z_int(o, key, fallback));
}
// The calls in these readers pass no fallback, so each switch is on by default, apart from those
// also tied to the full pipeline mode.
bool flag(const Json& o, const std::string& key, bool fallback = true) {
  return setting_flag(o, key, fallback);
}

// The first present, non-null key of a chain, read directly.
double chain_float(const Json& o, const std::string& first, const std::string& second, double fallback) {
  // A null under the first key counts as missing and moves on to the second, whereas a null under
  // the second key is an error. Zero is a real value for both.
  if (!option_value(o, first).is_null()) return direct_float(o, first, fallback);
  return direct_float(o, second, fallback);
}
// Integer form of chain_float, with the same treatment of null under either key.
long long chain_int(const Json& o, const std::string& first, const std::string& second, long long fallback) {
  if (!option_value(o, first).is_null()) return direct_int(o, first, fallback);
  return direct_int(o, second, fallback);
}

// Returns the mode trimmed and in lower case, so " Sentence_End " gives "sentence_end". The name
// is not compared with a list of known modes.
std::string length_mode(const Json& o) {
  const Json& value = option_value(o, "retakeExtendLastOccurrenceMode");
  if (value.is_null()) return "sentence_end";
  std::string mode =
      common::lower(common::trim(value.is_string() ? value.get<std::string>() : common::plain_text(value)));
  // A value made up only of blanks is treated like a missing one.
  return mode.empty() ? std::string("sentence_end") : mode;
}

}  // namespace

// Reads every number even when the switch it belongs to is off, so an unreadable value fails the
// run regardless of the switches. The threshold argument only shapes the default of
// latest_sem_min.
PairKeepSettings read_pair_keep_settings(const Json& o, double global_sem_threshold,
                                         bool full_pipeline_mode) {
  const bool fp = full_pipeline_mode;
  PairKeepSettings s;
  s.use_morph = flag(o, "retakeLexicalUseMorph");
  s.near_pair_scope_max_gap = at_least(o, "retakeGlobalNearPairScopeMaxGapSec", 0.35);
  s.near_pair_scope_min_overlap = ratio(o, "retakeGlobalNearPairScopeMinOverlapRatio", 0.8);
  s.near_pair_scope_min_length_ratio = ratio(o, "retakeGlobalNearPairScopeMinLengthRatio", 0.75);

  // Settings joined with fp are off outside the full pipeline mode whatever the option says; the
  // option can only turn them off within it.
  s.complete_tail_group_keep_lock = fp && flag(o, "retakeGlobalCompleteTailGroupKeepLockEnabled");
  s.complete_tail_lock_max_gap = at_least(o, "retakeGlobalCompleteTailGroupKeepLockMaxGapSec", 2.6);
  s.complete_tail_lock_min_overlap = ratio(o, "retakeGlobalCompleteTailGroupKeepLockMinOverlapRatio", 0.62);

  s.unique_veto = flag(o, "retakeGlobalUniqueVetoEnabled");
  s.unique_veto_min_tokens = count_at_least(o, "retakeGlobalUniqueVetoMinTokens", 2, 1);
  s.unique_veto_min_chars = count_at_least(o, "retakeGlobalUniqueVetoMinChars", 3, 1);
  s.unique_veto_complete_tail_bypass = fp && flag(o, "retakeGlobalUniqueVetoCompleteTailBypassEnabled");
  s.bypass_max_gap = at_least(o, "retakeGlobalUniqueVetoCompleteTailMaxGapSec", 3.2);
  s.bypass_min_overlap = ratio(o, "retakeGlobalUniqueVetoCompleteTailMinOverlapRatio", 0.72);
  s.bypass_min_length_ratio = ratio(o, "retakeGlobalUniqueVetoCompleteTailMinLengthRatio", 0.76);
  s.bypass_min_semantic = ratio(o, "retakeGlobalUniqueVetoCompleteTailMinSemantic", 0.7);
  // The minimum of 2 means a setting of 1 is raised to 2, while 0 gives the default of 4.
  s.bypass_tail_adv_min_chars = count_at_least(o, "retakeGlobalUniqueVetoCompleteTailTailAdvMinChars", 4, 2);
  s.near_pair_group_keep_lock = fp && flag(o, "retakeGlobalUniqueVetoNearPairGroupKeepLockEnabled");

  s.completion_signal = fp && flag(o, "retakeGlobalNearPairCompletionSignalEnabled");
  s.completion_signal_weight = at_least(o, "retakeGlobalNearPairCompletionSignalWeight", 0.22);
  s.completion_signal_min_delta = at_least(o, "retakeGlobalNearPairCompletionSignalMinDelta", 0.06);
  s.completion_signal_require_group_keep = flag(o, "retakeGlobalNearPairCompletionSignalRequireGroupKeep");

  s.head_contamination_penalty = fp && flag(o, "retakeGlobalNearPairHeadContaminationPenaltyEnabled");
  s.penalty_require_group_keep = flag(o, "retakeGlobalNearPairHeadContaminationPenaltyRequireGroupKeep");
  s.penalty_min_anchor_words =
      count_at_least(o, "retakeGlobalNearPairHeadContaminationPenaltyMinAnchorWords", 2, 1);
  s.penalty_min_shift_words =
      count_at_least(o, "retakeGlobalNearPairHeadContaminationPenaltyMinShiftWords", 1, 1);
  s.penalty_weight = at_least(o, "retakeGlobalNearPairHeadContaminationPenaltyWeight", 0.24);

  s.head_contam_veto_bypass = fp && flag(o, "retakeGlobalNearPairHeadContamVetoBypassEnabled");
  s.veto_bypass_min_delta = at_least(o, "retakeGlobalNearPairHeadContamVetoBypassMinDelta", 0.18);
  s.veto_bypass_require_group_keep = flag(o, "retakeGlobalNearPairHeadContamVetoBypassRequireGroupKeep");

  s.complete_tail_bonus = at_least(o, "retakeGlobalKeepCompleteTailBonus", 0.2);
  s.incomplete_tail_penalty = at_least(o, "retakeGlobalKeepIncompleteTailPenalty", 0.35);
  s.tail_quality_weight = at_least(o, "retakeTailQualityKeepScoreWeight", 0.85);
  s.tail_override_delta = at_least(o, "retakePickKeepTailOverrideDelta", 0.4);

  s.latest_override = flag(o, "retakePickKeepLatestOverrideEnabled");
  // The default follows the duplicate threshold but is at least 0.86: a threshold of 0.82 gives
  // 0.92, 0.70 gives 0.86, and 0.95 gives 1.05, which ratio lowers to 1.0.
  s.latest_sem_min = ratio(o, "retakePickKeepLatestSemMin", std::max(global_sem_threshold + 0.1, 0.86));
  s.latest_max_gap = at_least(o, "retakePickKeepLatestMaxGapSec", 8.0);
  s.latest_min_length_ratio = ratio(o, "retakePickKeepLatestMinLengthRatio", 0.72);

  s.clean_tail_head_guard = fp && flag(o, "retakeGlobalCleanTailHeadGuardEnabled");
  s.head_guard_min_sem = ratio(o, "retakeGlobalCleanTailHeadGuardMinSem", 0.72);
  s.head_guard_min_overlap = ratio(o, "retakeGlobalCleanTailHeadGuardMinOverlapRatio", 0.78);
  s.head_guard_max_gap = at_least(o, "retakeGlobalCleanTailHeadGuardMaxGapSec", 3.0);
  // Default and minimum are both 2, so this option can only ask for more anchor words.
  s.head_guard_anchor_words = count_at_least(o, "retakeGlobalCleanTailHeadGuardMinAnchorWords", 2, 2);
  s.head_guard_min_head_shift = count_at_least(o, "retakeGlobalCleanTailHeadGuardMinHeadShiftWords", 2, 1);
  s.head_guard_max_word_delta = count_at_least(o, "retakeGlobalCleanTailHeadGuardMaxWordDelta", 3, 1);
  // Settings of 1 or 2 become 3, while 0 restores the default of 5.
  s.head_guard_min_drop_words = count_at_least(o, "retakeGlobalCleanTailHeadGuardMinDropWords", 5, 3);
  s.head_guard_require_drop_complete_tail = flag(o, "retakeGlobalCleanTailHeadGuardRequireDropCompleteTail");
  s.head_guard_require_unique_drop_tail = flag(o, "retakeGlobalCleanTailHeadGuardRequireUniqueDropTail");
  s.head_guard_tail_token_bonus = at_least(o, "retakeGlobalCleanTailHeadGuardTailTokenBonus", 0.12);

  s.length_mode = length_mode(o);
  return s;
}

// Fills the settings for the global duplicate pass, with the keep choice nested at the end. The
// order of assignments matters, because several limits are derived from fields set earlier.
// Derived limits stop a stricter rule from ending up looser than the basic rule it builds on.
GlobalDedupSettings read_global_dedup_settings(const Json& o, double similarity_threshold, double lexical_gap,
                                               double phrase_gap, bool full_pipeline_mode,
                                               bool debug_enabled) {
  const bool fp = full_pipeline_mode;
  GlobalDedupSettings s;
  s.enabled = flag(o, "retakeGlobalDedupEnabled");
  s.debug_enabled = debug_enabled;

  // The margin loosens the general similarity threshold: 0.90 with the default margin of 0.08
  // gives 0.82. It is read directly, so a margin of 0 is honoured and leaves the threshold as it
  // is; the result does not go below 0.
  s.sem_threshold = std::max(0.0, similarity_threshold - direct_float(o, "retakeGlobalDedupSemMargin", 0.08));
  // This and the next value are read directly and not clamped, so 0 and numbers outside 0 to 1 are
  // taken as given.
  s.overlap_min = direct_float(o, "retakeGlobalDedupOverlapMin", 0.45);
  s.length_ratio_min = direct_float(o, "retakeGlobalDedupLengthRatioMin", 0.35);
  // Read directly, so an explicit 0 becomes 1 through the lower limit instead of returning to the
  // default of 2.
  s.min_shared = std::max(1LL, direct_int(o, "retakeGlobalDedupMinShared", 2));
  s.short_template_max_words = std::max(2LL, direct_int(o, "retakeShortTemplateMaxWords", 8));
  // The second key is consulted only when the first is absent or null, so when both are given the
  // first wins.
  s.short_template_min_partial =
      chain_float(o, "retakeShortTemplateMinPartial", "retakeGlobalShortBypassPartialMin", 0.5);
  s.short_template_min_ngram2 = direct_float(o, "retakeShortTemplateMinNgram2", 0.5);
  // The minimum is applied after the chain has picked a value, so 0 under either key ends as 1.
  s.short_template_min_overlap =
      std::max(1LL, chain_int(o, "retakeShortTemplateMinOverlap", "retakeGlobalShortBypassOverlapMin", 1));
  s.short_template_window_sec = chain_float(o, "retakeWindowSec", "retakeSemanticGroupMaxGapSec", 15.0);
  {
    // Reads the number itself instead of using direct_float, so a value that does not read as a
    // number selects the derived default and raises no error.
    const auto soft = common::read_fraction(option_value(o, "retakeGlobalSoftGapSec"));
    // The default is the largest of 0.6 and the two gaps passed in: gaps of 0.8 and 0.5 give 0.8.
    // An explicit 0 stays 0, and a negative value becomes 0.
    s.soft_gap_sec = std::max(0.0, soft ? *soft : std::max({0.6, lexical_gap, phrase_gap}));
  }

  // These reassign limits are the base for the strong limits below and must be set first.
  s.reassign_sem = ratio(o, "retakeGlobalReassignSemMin", 0.58);
  s.reassign_partial = ratio(o, "retakeGlobalReassignPartialMin", 0.56);
  s.reassign_overlap = ratio(o, "retakeGlobalReassignOverlapMin", 0.6);
  s.reassign_ngram2 = ratio(o, "retakeGlobalReassignNgram2Min", 0.4);
  s.reassign_max_gap = at_least(o, "retakeGlobalReassignMaxGapSec", 2.5);
  // Keeps the strong limit at least 0.08 above the reassign one, up to 1.0. The defaults give
  // max(0.66, 0.78) = 0.78; raising the reassign limit to 0.75 lifts this one to 0.83.
  s.strong_sem =
      std::clamp(std::max(s.reassign_sem + 0.08, z_float(o, "retakeGlobalKeepRebindSemMin", 0.78)), 0.0, 1.0);
  // Same scheme with a distance of 0.12: the defaults give max(0.68, 0.70) = 0.70.
  s.strong_partial = std::clamp(
      std::max(s.reassign_partial + 0.12, z_float(o, "retakeGlobalKeepRebindPartialMin", 0.7)), 0.0, 1.0);
  s.strong_overlap = std::clamp(
      std::max(s.reassign_overlap + 0.1, z_float(o, "retakeGlobalKeepRebindOverlapMin", 0.7)), 0.0, 1.0);
  // The distance here is 0.2, so a reassign limit of 0.9 would give 1.1 and is held at 1.0.
  s.strong_ngram2 = std::clamp(
      std::max(s.reassign_ngram2 + 0.2, z_float(o, "retakeGlobalKeepRebindNgram2Min", 0.65)), 0.0, 1.0);
  // For gaps the stricter side is the smaller one, so min is used: the defaults give 1.5, and a
  // reassign gap of 1.0 lowers this to 1.0 as well.
  s.strong_max_gap =
      std::max(0.0, std::min(s.reassign_max_gap, z_float(o, "retakeGlobalKeepRebindMaxGapSec", 1.5)));

  s.near_pair_rebind = flag(o, "retakeGlobalNearPairKeepLockOverrideEnabled");
  s.near_pair_min_words = count_at_least(o, "retakeGlobalNearPairMinWords", 3, 2);
  s.near_pair_sem = ratio(o, "retakeGlobalNearPairSemMin", 0.62);
  s.near_pair_partial = ratio(o, "retakeGlobalNearPairPartialMin", 0.54);
  s.near_pair_overlap = ratio(o, "retakeGlobalNearPairOverlapMin", 0.64);
  s.near_pair_ngram2 = ratio(o, "retakeGlobalNearPairNgram2Min", 0.48);
  // Cannot be looser than the general length ratio: the defaults give 0.45, while a general
  // minimum of 0.6 raises it to 0.6.
  s.near_pair_length_ratio = std::clamp(
      std::max(s.length_ratio_min, z_float(o, "retakeGlobalNearPairLengthRatioMin", 0.45)), 0.0, 1.0);
  s.near_pair_max_gap = at_least(o, "retakeGlobalNearPairMaxGapSec", 3.0);
  // The high-similarity variant never asks for less similarity than the plain near-pair rule; with
  // the defaults, 0.84 wins over 0.62.
  s.near_pair_high_sem = std::max(s.near_pair_sem, ratio(o, "retakeGlobalNearPairHighSemMin", 0.84));
  // With the defaults the near-pair limit decides, since 0.64 is above 0.60. Lowering only the
  // high-similarity option therefore changes nothing.
  s.near_pair_high_overlap =
      std::max(s.near_pair_overlap, ratio(o, "retakeGlobalNearPairHighSemOverlapMin", 0.6));
  // The defaults again resolve to the near-pair value, 0.48 over 0.45.
  s.near_pair_high_ngram2 =
      std::max(s.near_pair_ngram2, ratio(o, "retakeGlobalNearPairHighSemNgram2Min", 0.45));
  // The option has its own minimum of 1, but the near-pair word count is the effective lower
  // bound.
  s.near_pair_high_min_words =
      std::max(s.near_pair_min_words, count_at_least(o, "retakeGlobalNearPairHighSemMinWords", 6, 1));

  s.near_partial_rebind = flag(o, "retakeGlobalNearPartialKeepLockOverrideEnabled");
  s.near_partial_max_short_words = count_at_least(o, "retakeGlobalNearPartialMaxShortWords", 6, 2);
  // Tied to near_pair_sem, so raising that limit above 0.64 raises this one too.
  s.near_partial_sem = std::max(s.near_pair_sem, ratio(o, "retakeGlobalNearPartialSemMin", 0.64));
  // Capped at 0.08 so that the tolerance stays small: a setting of 0.5 becomes 0.08, and 0 gives
  // the default of 0.01.
  s.near_partial_epsilon = std::clamp(z_float(o, "retakeGlobalNearPartialEpsilon", 0.01), 0.0, 0.08);
  s.near_partial_overlap = ratio(o, "retakeGlobalNearPartialOverlapMin", 0.48);
  s.near_partial_ngram2 = ratio(o, "retakeGlobalNearPartialNgram2Min", 0.28);
  s.near_partial_contain = ratio(o, "retakeGlobalNearPartialContainTokMin", 0.5);
  s.near_partial_max_gap = at_least(o, "retakeGlobalNearPartialMaxGapSec", 12.0);
  s.near_partial_max_length_ratio = ratio(o, "retakeGlobalNearPartialMaxLengthRatio", 0.92);

  s.tail_containment_rebind = flag(o, "retakeGlobalTailContainmentKeepLockOverrideEnabled");
  s.tail_containment_max_short_words = count_at_least(o, "retakeGlobalTailContainmentMaxShortWords", 6, 2);
  // The lower bound keeps the short and long word counts from overlapping. With the default short
  // limit of 6 the bound is 7 and the default of 8 stands; a short limit of 10 lifts the result to
  // 11.
  s.tail_containment_min_long_words =
      count_at_least(o, "retakeGlobalTailContainmentMinLongWords", 8, s.tail_containment_max_short_words + 1);
  s.tail_containment_max_gap = at_least(o, "retakeGlobalTailContainmentMaxGapSec", 12.0);
  s.tail_containment_max_length_ratio = ratio(o, "retakeGlobalTailContainmentMaxLengthRatio", 0.35);
  s.tail_containment_overlap = ratio(o, "retakeGlobalTailContainmentOverlapMin", 0.65);
  s.tail_containment_ngram2 = ratio(o, "retakeGlobalTailContainmentNgram2Min", 0.5);
  s.tail_containment_partial = ratio(o, "retakeGlobalTailContainmentPartialMin", 0.66);
  s.tail_containment_sem = ratio(o, "retakeGlobalTailContainmentSemMin", 0.62);
  s.tail_containment_contain = ratio(o, "retakeGlobalTailContainmentContainTokMin", 0.75);
  s.tail_containment_edge_ratio = ratio(o, "retakeGlobalTailContainmentEdgeRatioMin", 0.75);

  // Any non-null force value decides alone, so an explicit false turns this off without looking at
  // the survivor option. Only a missing or null value passes the choice to that option.
  s.complete_tail_rebind = option_value(o, "retakePreferCompleteTailForce").is_null()
                               ? flag(o, "retakeSurvivorPreferCompleteTailForceEnabled")
                               : common::truthy(option_value(o, "retakePreferCompleteTailForce"));

  // Available only in full pipeline mode; the limits that follow are read and checked in either
  // mode.
  s.safe_profile_rebind = fp && flag(o, "retakeFullPipelineGroupKeepSafeOverrideEnabled");
  s.safe_sem = ratio(o, "retakeFullPipelineGroupKeepSafeOverrideSemMin", 0.66);
  s.safe_partial = ratio(o, "retakeFullPipelineGroupKeepSafeOverridePartialMin", 0.58);
  s.safe_overlap = ratio(o, "retakeFullPipelineGroupKeepSafeOverrideOverlapMin", 0.55);
  s.safe_contain = ratio(o, "retakeFullPipelineGroupKeepSafeOverrideContainTokMin", 0.55);
  s.safe_min_words = count_at_least(o, "retakeFullPipelineGroupKeepSafeOverrideMinWords", 6, 2);
  s.safe_min_length_ratio = ratio(o, "retakeFullPipelineGroupKeepSafeOverrideMinLengthRatio", 0.55);
  s.safe_max_gap = at_least(o, "retakeFullPipelineGroupKeepSafeOverrideMaxGapSec", 36.0);
  s.safe_require_complete_tail = flag(o, "retakeFullPipelineGroupKeepSafeOverrideRequireCompleteTail");

  s.preserve_quality_guard = flag(o, "retakeGlobalGroupScoreProtectedPreserveSwapQualityGuardEnabled");
  s.preserve_min_keep_words_delta =
      count_at_least(o, "retakeGlobalGroupScoreProtectedPreserveSwapMinKeepWordsDelta", 2, 1);
  s.preserve_min_tail_score_delta =
      at_least(o, "retakeGlobalGroupScoreProtectedPreserveSwapMinTailScoreDelta", 0.18);
  s.preserve_require_keep_complete_tail =
      flag(o, "retakeGlobalGroupScoreProtectedPreserveSwapRequireKeepCompleteTail");
  // Only this switch depends on the pipeline mode; the quality guard above follows its option in
  // both modes.
  s.preserve_fragment_guard = fp && flag(o, "retakeFullPipelinePreserveSwapFragmentGuardEnabled");
  s.fragment_min_keep_words = count_at_least(o, "retakeFullPipelinePreserveSwapFragmentMinKeepWords", 5, 2);
  s.fragment_max_drop_words = count_at_least(o, "retakeFullPipelinePreserveSwapFragmentMaxDropWords", 4, 1);
  s.fragment_min_word_adv = count_at_least(o, "retakeFullPipelinePreserveSwapFragmentMinWordAdv", 2, 1);
  s.fragment_min_overlap = ratio(o, "retakeFullPipelinePreserveSwapFragmentMinOverlap", 0.68);
  s.fragment_sem_min = ratio(o, "retakeFullPipelinePreserveSwapFragmentSemMin", 0.62);
  s.fragment_max_gap = at_least(o, "retakeFullPipelinePreserveSwapFragmentMaxGapSec", 16.0);
  s.fragment_require_keep_complete_tail =
      flag(o, "retakeFullPipelinePreserveSwapFragmentRequireKeepCompleteTail");

  s.protected_guard = flag(o, "retakeGlobalGroupScoreProtectedGuardEnabled");
  s.protected_min_gap = at_least(o, "retakeGlobalGroupScoreProtectedGuardMinGapSec", 8.0);
  // Inherits the guard gap when unset, so protected_min_gap has to be read first. An explicit 0
  // also inherits it, while a negative value gives 0.
  s.protected_preserve_swap_min_gap =
      at_least(o, "retakeGlobalGroupScoreProtectedPreserveSwapMinGapSec", s.protected_min_gap);
  s.protected_min_partial = ratio(o, "retakeGlobalGroupScoreProtectedGuardMinPartial", 0.3);
  s.protected_min_ngram2 = ratio(o, "retakeGlobalGroupScoreProtectedGuardMinNgram2", 0.55);
  s.protected_min_overlap = ratio(o, "retakeGlobalGroupScoreProtectedGuardMinOverlapRatio", 0.6);
  s.protected_min_contain = ratio(o, "retakeGlobalGroupScoreProtectedGuardMinContainTok", 0.75);
  s.strong_bypass = flag(o, "retakeGlobalGroupScoreProtectedGuardStrongBypassEnabled");
  s.strong_ev_sem = ratio(o, "retakeGlobalGroupScoreProtectedGuardStrongSemMin", 0.74);
  s.strong_ev_overlap = ratio(o, "retakeGlobalGroupScoreProtectedGuardStrongOverlapRatioMin", 0.7);
  s.strong_ev_ngram2 = ratio(o, "retakeGlobalGroupScoreProtectedGuardStrongNgram2Min", 0.3);
  s.strong_ev_partial = ratio(o, "retakeGlobalGroupScoreProtectedGuardStrongPartialMin", 0.56);
  s.strong_ev_max_gap = at_least(o, "retakeGlobalGroupScoreProtectedGuardStrongMaxGapSec", 80.0);

  s.weak_guard = flag(o, "retakeGlobalPairwiseLongGapWeakEvidenceGuardEnabled");
  s.weak_min_gap = at_least(o, "retakeGlobalPairwiseLongGapWeakEvidenceMinGapSec", 18.0);
  s.weak_min_partial = ratio(o, "retakeGlobalPairwiseLongGapWeakEvidenceMinPartial", 0.28);
  s.weak_min_ngram2 = ratio(o, "retakeGlobalPairwiseLongGapWeakEvidenceMinNgram2", 0.55);
  s.weak_min_overlap = ratio(o, "retakeGlobalPairwiseLongGapWeakEvidenceMinOverlapRatio", 0.6);
  s.weak_min_contain = ratio(o, "retakeGlobalPairwiseLongGapWeakEvidenceMinContainTok", 0.75);
  s.bridge_guard = flag(o, "retakeGlobalPairwiseLongGapBridgeGuardEnabled");
  s.bridge_min_gap = at_least(o, "retakeGlobalPairwiseLongGapBridgeMinGapSec", 10.0);
  s.bridge_max_neighbor_gap = at_least(o, "retakeGlobalPairwiseLongGapBridgeMaxNeighborGapSec", 0.22);
  s.bridge_min_words = count_at_least(o, "retakeGlobalPairwiseLongGapBridgeMinWords", 3, 1);
  // The lower bound keeps the word range from turning inside out: a minimum of 7 raises the
  // default maximum of 5 to 7.
  s.bridge_max_words = count_at_least(o, "retakeGlobalPairwiseLongGapBridgeMaxWords", 5, s.bridge_min_words);
  s.bridge_max_contain = ratio(o, "retakeGlobalPairwiseLongGapBridgeMaxContainTokToNeighbors", 0.2);

  // A limit of 0 counts as unset and gives 80 entries; a negative value is what yields a limit of
  // 0.
  s.pair_trace_limit = count_at_least(o, "retakeGlobalDedupPairTraceLimit", 80, 0);
  s.success_trace_limit = count_at_least(o, "retakeGlobalDedupSuccessTraceLimit", 80, 0);

  // Must come after sem_threshold is final, because the margin-reduced value, not the raw
  // similarity threshold, feeds the default for the latest-take override.
  s.keep = read_pair_keep_settings(o, s.sem_threshold, full_pipeline_mode);
  return s;
}

}  // namespace sonotrim::cleaner
