/*
 * Decides which of two similar takes to keep and notes why. A pick resets the stored decision,
 * measures the pair once and runs an ordered chain of rules, where the first rule to answer ends
 * the chain; if none does, the adjusted lengths are compared and the position in the list settles
 * near ties. Per-phrase results are memoised by index and not refreshed, so the phrases must stay
 * unchanged while a chooser is in use. The rules also bump shared counters, which are later added
 * into two JSON reports.
 */
#include "cleaner/pair_keep_choice.hpp"

#include <algorithm>
#include <cmath>

#include "cleaner/lexical.hpp"
#include "cleaner/semantic_context.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

Json rounded_or_null(const std::optional<double>& value) {
  // Null keeps a value that was not measured apart from a measured 0.
  if (!value) return Json();
  return Json(common::round_to(*value, 3));
}

void add_count(Json& record, const char* key, long long amount) {
  // A zero amount still creates a missing key, so the report also lists counters that did not
  // fire. An existing value is left as it is, whatever its type.
  if (amount == 0 && record.contains(key)) return;
  long long current = 0;
  // An existing value that is not a number counts as 0 and is replaced by the amount.
  if (record.contains(key) && record[key].is_number()) current = record[key].get<long long>();
  record[key] = current + amount;
}

bool contains_token(const TokenList& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

Json KeepDecision::to_json() const {
  Json out = Json::object();
  out["keepPolicy"] = keep_policy.empty() ? std::string("unknown") : keep_policy;
  out["headContamination"] = head_contamination;
  // JSON can't hold infinity or NaN, so such a gain is written as 0.
  out["tailGain"] = std::isfinite(tail_gain) ? common::round_to(tail_gain, 3) : 0.0;
  out["headShiftWords"] = head_shift_words ? Json(*head_shift_words) : Json();
  out["tailTokenAdvantage"] = tail_token_advantage;
  out["nearPairLockApplied"] = near_pair_lock_applied;
  out["nearPairLockSkipReason"] = near_pair_lock_skip_reason ? Json(*near_pair_lock_skip_reason) : Json();
  out["completionSignalA"] = rounded_or_null(completion_signal_a);
  out["completionSignalB"] = rounded_or_null(completion_signal_b);
  out["completionSignalDelta"] = rounded_or_null(completion_signal_delta);
  out["headContaminationScoreA"] = rounded_or_null(head_contamination_score_a);
  out["headContaminationScoreB"] = rounded_or_null(head_contamination_score_b);
  return out;
}

void GlobalDedupCounters::add_to(Json& g, Json& p) const {
  // Anything that is not an object is replaced, and its content is lost. On an object the amounts
  // are added to what is there, so calling this twice with the same counters counts them twice.
  if (!g.is_object()) g = Json::object();
  if (!p.is_object()) p = Json::object();
  // The three tables differ only in where they go: this one to g, the next to both reports, the
  // last to p. A new counter has to be put in one of them to be reported.
  const std::pair<const char*, long long> global_only[] = {
      {"pairsChecked", pairs_checked},
      {"pairsRemoved", pairs_removed},
      {"keptLast", kept_last},
      {"keptLonger", kept_longer},
      {"pickKeepTailOverride", pick_keep_tail_override},
      {"pickKeepLatestOverride", pick_keep_latest_override},
      {"headContaminationKeepSwaps", head_contamination_keep_swaps},
      {"invariantBlocked", invariant_blocked},
      {"invariantReassigned", invariant_reassigned},
      {"invariantForcedByEvidence", invariant_forced_by_evidence},
      {"invariantKeepLockBlocked", invariant_keep_lock_blocked},
      {"preserveSwapQualityBlocked", preserve_swap_quality_blocked},
      {"nearPairKeepLockOverrides", near_pair_keep_lock_overrides},
      {"nearPartialKeepLockOverrides", near_partial_keep_lock_overrides},
      {"nearPartialCandidateMatched", near_partial_candidate_matched},
      {"tailContainmentKeepLockOverrides", tail_containment_keep_lock_overrides},
      {"completeTailKeepLockOverrides", complete_tail_keep_lock_overrides},
      {"safeProfileKeepLockOverrides", safe_profile_keep_lock_overrides},
      {"groupScoreProtectedDropVetoes", group_score_protected_drop_vetoes},
      {"groupScoreProtectedPreserveSwapVetoes", group_score_protected_preserve_swap_vetoes},
      {"groupScoreProtectedStrongBypasses", group_score_protected_strong_bypasses},
      {"longGapWeakEvidenceVetoes", long_gap_weak_evidence_vetoes},
      {"longGapBridgeVetoes", long_gap_bridge_vetoes},
      {"softGapBlocked", soft_gap_blocked},
      {"uniqueVetoWins", unique_veto_wins},
      {"uniqueVetoCompleteTailBypassed", unique_veto_complete_tail_bypassed},
      {"nearPairUniqueVetoGroupKeepLocks", near_pair_unique_veto_group_keep_locks},
  };
  for (const auto& [key, value] : global_only) add_count(g, key, value);
  const std::pair<const char*, long long> both[] = {
      {"preserveSwapFragmentBlocked", preserve_swap_fragment_blocked},
      {"nearPairCompletionSignalApplied", near_pair_completion_signal_applied},
      {"nearPairHeadContaminationPenaltyApplied", near_pair_head_contamination_penalty_applied},
      {"nearPairUniqueVetoHeadContamBypasses", near_pair_unique_veto_head_contam_bypasses},
  };
  for (const auto& [key, value] : both) {
    add_count(g, key, value);
    add_count(p, key, value);
  }
  const std::pair<const char*, long long> pass2_only[] = {
      {"globalPassPairsChecked", global_pass_pairs_checked},
      {"globalPassPairsRemoved", global_pass_pairs_removed},
      {"globalPassInvariantBlocked", global_pass_invariant_blocked},
      {"globalPassInvariantReassigned", global_pass_invariant_reassigned},
      {"globalPassSoftGapBlocked", global_pass_soft_gap_blocked},
      {"shortTemplateBypassAccepted", short_template_bypass_accepted},
      {"shortTemplateRemovedByRule", short_template_removed_by_rule},
      {"shortSemanticBypassAccepted", short_semantic_bypass_accepted},
      {"clusterPairsChecked", cluster_pairs_checked},
      {"clusterComponents", cluster_components},
      {"clusterRemoved", cluster_removed},
      {"nearPairPromotedFull", near_pair_promoted_full},
      {"nearPartialPromotedFull", near_partial_promoted_full},
      {"nearPairPromotedCompleteTail", near_pair_promoted_complete_tail},
      {"globalPassSafeProfileOverrides", global_pass_safe_profile_overrides},
      {"globalPassHeadContaminationSwaps", global_pass_head_contamination_swaps},
      {"removedByScore", removed_by_score},
  };
  for (const auto& [key, value] : pass2_only) add_count(p, key, value);
  // Indexing creates a null entry when the key is missing, and the next line turns it into an
  // object.
  Json& modes = p["extendLastOccurrenceUsed"];
  if (!modes.is_object()) modes = Json::object();
  add_count(modes, "sentence_end", extend_sentence_end);
  add_count(modes, "longest_occurrence", extend_longest_occurrence);
  add_count(modes, "phrase_size", extend_phrase_size);
}

std::optional<long long> anchor_shift(const TokenList& short_tokens, const TokenList& long_tokens,
                                      long long n) {
  // Finds where the first n tokens of the short list occur in the long one, which tells how many
  // words the long one has in front. With n = 2, "мы едем домой" against "ну вот мы едем домой"
  // gives 2; lists with the same opening give 0.
  if (short_tokens.empty() || long_tokens.empty() || n <= 0) return std::nullopt;
  const auto width = static_cast<std::size_t>(n);
  // A list shorter than the anchor gives none; the anchor is not shortened to fit.
  if (short_tokens.size() < width || long_tokens.size() < width) return std::nullopt;
  // Adding width on the left avoids an unsigned subtraction. The scan goes left to right, so the
  // smallest shift wins when the anchor occurs more than once.
  for (std::size_t p = 0; p + width <= long_tokens.size(); ++p) {
    if (std::equal(short_tokens.begin(), short_tokens.begin() + static_cast<std::ptrdiff_t>(width),
                   long_tokens.begin() + static_cast<std::ptrdiff_t>(p))) {
      return static_cast<long long>(p);
    }
  }
  return std::nullopt;
}

// The memos get one empty slot for each phrase present now. For an index past them
// informative_tokens gives an empty set, ends_sentence gives false and completion_signal computes
// its value anew on each call.
PairKeepChooser::PairKeepChooser(SemanticState& state, const PairKeepSettings& settings,
                                 GlobalDedupCounters& counters)
    : state_(state),
      settings_(settings),
      counters_(counters),
      terminal_punct_memo_(state.phrases.size(), -1),
      informative_memo_(state.phrases.size()),
      completion_signal_memo_(state.phrases.size()) {}

const TokenSet& PairKeepChooser::informative_tokens(std::size_t idx) {
  static const TokenSet kNone;  // a phrase outside the list has no tokens
  if (idx >= informative_memo_.size()) return kNone;
  // The result is a reference into the memo. The vector is not resized here, so unique_veto can
  // hold the sets of both takes at once.
  std::optional<TokenSet>& memo = informative_memo_[idx];
  if (!memo)
    memo =
        informative_token_set(state_.pairwise_cache->tokens(static_cast<long long>(idx), settings_.use_morph),
                              settings_.unique_veto_min_chars);
  return *memo;
}

bool PairKeepChooser::ends_sentence(std::size_t idx) {
  if (idx >= terminal_punct_memo_.size()) return false;
  // Three states share the byte: -1 is not yet looked up, 0 is no and 1 is yes.
  signed char& memo = terminal_punct_memo_[idx];
  if (memo < 0) memo = has_terminal_punct(state_.phrases[idx].text) ? 1 : 0;
  return memo == 1;
}

double PairKeepChooser::completion_signal(std::size_t idx) {
  if (idx < completion_signal_memo_.size() && completion_signal_memo_[idx])
    return *completion_signal_memo_[idx];
  const auto i = static_cast<long long>(idx);
  const TailCompletionInfo& tail = state_.tails.tail_completion_info(i);
  const double quality = state_.tails.tail_quality_score_info(i).score;
  // The weights add up: a complete tail with a closing mark and quality 0.4 gives 0.6 + 0.08 + 0.1
  // = 0.78. Several tail faults can apply together, so a poor ending sinks step by step.
  double signal = 0.0;
  if (tail.complete_tail) signal += 0.6;
  if (tail.incomplete_tail) signal -= 0.38;
  if (tail.fragment_like_tail) signal -= 0.3;
  if (tail.short_tail_token) signal -= 0.16;
  if (tail.stem_stopword_tail) signal -= 0.1;
  if (ends_sentence(idx)) signal += 0.08;
  // Quality counts for at most a quarter either way, so a score beyond 1 or -1 has no further
  // effect.
  signal += std::clamp(quality * 0.25, -0.25, 0.25);
  // The sum above lies between -1.19 and 0.93, so with these weights only the lower bound can cut.
  const double clamped = std::clamp(signal, -1.0, 1.0);
  if (idx < completion_signal_memo_.size()) completion_signal_memo_[idx] = clamped;
  return clamped;
}

// The measures of a pair that the steps read: tails, tail qualities, tokens, whether group keep
// selection promoted either take for its complete tail, the near-pair scope, the completion
// signals and the head contamination scores.
struct PairKeepChooser::Pair {
  std::size_t a = 0, b = 0;
  bool template_mode = false;
  std::optional<double> sem_score, gap_sec, length_ratio, overlap_ratio;
  const TailCompletionInfo* tail_a = nullptr;
  const TailCompletionInfo* tail_b = nullptr;
  double quality_a = 0.0, quality_b = 0.0;
  const TokenList* tokens_a = nullptr;
  const TokenList* tokens_b = nullptr;
  bool hit_a = false, hit_b = false, group_keep_present = false;
  bool in_scope = false;
  // A positive delta means that a ends better than b.
  double signal_a = 0.0, signal_b = 0.0, delta = 0.0;
  // At most one of the two is above 0, because only the take with more tokens can be scored.
  double head_a = 0.0, head_b = 0.0;

  // These selectors treat every index other than a as b, so they must be given one of the pair's
  // own indices.
  const TailCompletionInfo& tail(std::size_t idx) const { return idx == a ? *tail_a : *tail_b; }
  const TokenList& tokens(std::size_t idx) const { return idx == a ? *tokens_a : *tokens_b; }
  double quality(std::size_t idx) const { return idx == a ? quality_a : quality_b; }
  double head(std::size_t idx) const { return idx == a ? head_a : head_b; }
  bool hit(std::size_t idx) const { return idx == a ? hit_a : hit_b; }
  std::size_t other(std::size_t idx) const { return idx == a ? b : a; }
  const char* side(std::size_t idx) const { return idx == a ? "a" : "b"; }
};

// Result of the near-pair group-keep lock.
struct PairKeepChooser::LockOutcome {
  std::size_t keep = 0;
  std::size_t drop = 0;
  std::string policy;
  bool applied = false;
  // Set whenever applied is false; an applied lock carries no reason.
  std::optional<std::string> skip_reason;
};

// Result of the clean-tail head guard when it fires.
struct PairKeepChooser::HeadGuardHit {
  long long head_shift_words = 0;
  bool tail_token_advantage = false;
  // How much better the shorter take ends than the longer one, with the bonus for a last word of
  // its own; it is reported, not tested.
  double tail_gain = 0.0;
};

PairKeepChooser::Pair PairKeepChooser::measure_pair(std::size_t a, std::size_t b, bool template_mode,
                                                    std::optional<double> sem_score,
                                                    std::optional<double> gap_sec,
                                                    std::optional<double> length_ratio,
                                                    std::optional<double> overlap_ratio) {
  const PairKeepSettings& s = settings_;
  const auto ia = static_cast<long long>(a);
  const auto ib = static_cast<long long>(b);
  Pair p;
  p.a = a;
  p.b = b;
  p.template_mode = template_mode;
  p.sem_score = sem_score;
  p.gap_sec = gap_sec;
  p.length_ratio = length_ratio;
  p.overlap_ratio = overlap_ratio;
  // The pair stores addresses, not copies. The tail infos and token lists must stay in place until
  // the pick is made, although later steps go on querying the same sources for other values.
  p.tail_a = &state_.tails.tail_completion_info(ia);
  p.tail_b = &state_.tails.tail_completion_info(ib);
  p.quality_a = state_.tails.tail_quality_score_info(ia).score;
  p.quality_b = state_.tails.tail_quality_score_info(ib).score;
  p.tokens_a = &state_.pairwise_cache->tokens(ia, s.use_morph);
  p.tokens_b = &state_.pairwise_cache->tokens(ib, s.use_morph);

  p.hit_a = state_.near_pair_complete_tail_keeps.count(a) > 0;
  p.hit_b = state_.near_pair_complete_tail_keeps.count(b) > 0;
  p.group_keep_present = p.hit_a || p.hit_b;

  // Gap and overlap must both be known for the pair to be in scope, while an unknown length ratio
  // is let through. The 1e-9 keeps a ratio that equals its limit, but for rounding, inside the
  // scope.
  p.in_scope = gap_sec.has_value() && overlap_ratio.has_value();
  if (p.in_scope && *gap_sec > s.near_pair_scope_max_gap) p.in_scope = false;
  if (p.in_scope && *overlap_ratio + 1e-9 < s.near_pair_scope_min_overlap) p.in_scope = false;
  if (p.in_scope && length_ratio && *length_ratio + 1e-9 < s.near_pair_scope_min_length_ratio)
    p.in_scope = false;

  p.signal_a = completion_signal(a);
  p.signal_b = completion_signal(b);
  p.delta = p.signal_a - p.signal_b;

  // Head contamination: the longer take starts with words the shorter one lacks.
  const TokenList& tokens_a = *p.tokens_a;
  const TokenList& tokens_b = *p.tokens_b;
  // Takes with equal token counts are left out, since neither is the longer one whose head could
  // be extra. Unless the settings waive it, group keep must also have promoted one of the takes.
  if (s.head_contamination_penalty && p.in_scope && (p.group_keep_present || !s.penalty_require_group_keep) &&
      !tokens_a.empty() && !tokens_b.empty() && tokens_a.size() != tokens_b.size()) {
    const bool a_longer = tokens_a.size() > tokens_b.size();
    const TokenList& shorter = a_longer ? tokens_b : tokens_a;
    const TokenList& longer = a_longer ? tokens_a : tokens_b;
    const auto shift = anchor_shift(shorter, longer, s.penalty_min_anchor_words);
    if (shift && *shift >= s.penalty_min_shift_words) {
      // The score is the share of the longer take that stands before the anchor: 2 extra words in
      // a take of 8 tokens give 0.25. Both scores stay 0 when no anchor is found or the shift is
      // too small.
      const double score = std::min(1.0, static_cast<double>(*shift) / static_cast<double>(longer.size()));
      (a_longer ? p.head_a : p.head_b) = score;
    }
  }
  return p;
}

void PairKeepChooser::record_signals(const Pair& p) {
  // The first two rules call this before they finish. Picks made by the later steps leave these
  // fields at their defaults, even though the values were measured.
  decision_.completion_signal_a = p.signal_a;
  decision_.completion_signal_b = p.signal_b;
  decision_.completion_signal_delta = p.delta;
  decision_.head_contamination_score_a = p.head_a;
  decision_.head_contamination_score_b = p.head_b;
}

PairKeepChooser::Pick PairKeepChooser::finish(const Pair& p, std::size_t keep, const std::string& policy) {
  // The dropped take is derived from the kept one, so keep must be one of the pair's indices. The
  // result is ordered as keep, then drop.
  decision_.keep_policy = policy;
  return std::make_pair(keep, p.other(keep));
}

// 1. Complete-tail group-keep lock: a near, overlapping pair keeps the take that group keep
// selection promoted for its complete tail.
std::optional<PairKeepChooser::Pick> PairKeepChooser::complete_tail_lock(const Pair& p) {
  const PairKeepSettings& s = settings_;
  // Exactly one take must be promoted; with both or neither there is nothing to prefer here, and
  // the pair moves on to the next rule. An unknown gap or overlap also rules the lock out, and
  // both limits are inclusive.
  if (!(s.complete_tail_group_keep_lock && p.gap_sec && *p.gap_sec <= s.complete_tail_lock_max_gap &&
        p.overlap_ratio && *p.overlap_ratio >= s.complete_tail_lock_min_overlap && p.hit_a != p.hit_b))
    return std::nullopt;
  ++counters_.complete_tail_keep_lock_overrides;
  decision_.near_pair_lock_applied = true;
  record_signals(p);
  return p.hit_a ? finish(p, p.a, "complete_tail_group_keep_lock_a")
                 : finish(p, p.b, "complete_tail_group_keep_lock_b");
}

// The near-pair group-keep lock around a unique-veto keep.
PairKeepChooser::LockOutcome PairKeepChooser::near_pair_lock(const Pair& p, std::size_t keep,
                                                             std::size_t drop, const std::string& policy) {
  const PairKeepSettings& s = settings_;
  const std::size_t a = p.a, b = p.b;
  // Starts from the veto's own choice. Each branch below either swaps the takes and sets applied,
  // or leaves the choice alone and names the reason.
  LockOutcome out{keep, drop, policy, false, std::nullopt};
  if (!s.near_pair_group_keep_lock) {
    out.skip_reason = "near_pair_lock_disabled";
  } else if (!p.in_scope) {
    out.skip_reason = "outside_near_pair_scope";
  } else if (!p.group_keep_present) {
    out.skip_reason = "no_near_pair_group_keep";
  } else if (p.hit_a && !p.hit_b) {
    // Applied means that the lock changed the outcome. If the promoted take was going to stay
    // anyway, that is reported as a skip, and the caller counts it as a win of the veto.
    if (keep != a) {
      out = {a, b, "near_pair_group_keep_lock_a", true, std::nullopt};
    } else {
      out.skip_reason = "group_keep_already_selected";
    }
  } else if (p.hit_b && !p.hit_a) {
    if (keep != b) {
      out = {b, a, "near_pair_group_keep_lock_b", true, std::nullopt};
    } else {
      out.skip_reason = "group_keep_already_selected";
    }
  } else if (p.delta >= s.completion_signal_min_delta && keep != a) {
    // From here on both takes are promoted, so the completion signal has to choose. With a minimum
    // of 0.3, a delta of 0.4 moves the keep from b to a. A weak delta, or one that backs the
    // present keep, falls through to the last branch and the veto's choice stands.
    out = {a, b, "near_pair_group_keep_lock_a", true, std::nullopt};
  } else if (p.delta <= -s.completion_signal_min_delta && keep != b) {
    out = {b, a, "near_pair_group_keep_lock_b", true, std::nullopt};
  } else {
    out.skip_reason = "ambiguous_group_keep_completion_signal";
  }
  return out;
}

namespace {

// The take's last token is long enough, differs from the other take's and is missing from it.
bool tail_advantage(const TailCompletionInfo& own, const TailCompletionInfo& other,
                    const TokenList& other_tokens, long long min_chars) {
  // An empty last token gives no advantage, even with a minimum of 0. The length is counted in
  // characters, because a Cyrillic letter takes two bytes.
  return !own.last_token_norm.empty() &&
         static_cast<long long>(common::char_length(own.last_token_norm)) >= min_chars &&
         own.last_token_norm != other.last_token_norm && !contains_token(other_tokens, own.last_token_norm);
}

}  // namespace

// `holder` has content that the other take lacks: it stays, unless the other's complete tail
// bypasses the veto, the holder's head is a false start, or the near-pair lock keeps the other.
PairKeepChooser::Pick PairKeepChooser::keep_unique_holder(const Pair& p, std::size_t holder,
                                                          int holder_priority, int other_priority,
                                                          bool bypass_gate) {
  const PairKeepSettings& s = settings_;
  const std::size_t other = p.other(holder);
  // Recorded before the branches, so that the signals appear in the decision whichever of the
  // three exits is taken.
  record_signals(p);
  // A priority runs from 0 to 2: one point for a complete tail, one for a last word that the other
  // take lacks. The other take must score strictly more, so on equal points the holder stays.
  if (bypass_gate && other_priority > holder_priority) {
    ++counters_.unique_veto_complete_tail_bypassed;
    // The points made the choice, not the quality, so this gain can be negative.
    decision_.tail_gain = p.quality(other) - p.quality(holder);
    decision_.near_pair_lock_applied = false;
    decision_.near_pair_lock_skip_reason = "complete_tail_unique_veto_bypass";
    return finish(p, other, std::string("complete_tail_unique_veto_bypass_") + p.side(other));
  }
  // Since only one head score can be above 0, this asks in effect how much of the holder is extra
  // head: 0.25 against 0 passes a limit of 0.2. By default of the settings' requirement flag, the
  // other take must also be promoted.
  if (s.head_contam_veto_bypass && p.in_scope && (p.hit(other) || !s.veto_bypass_require_group_keep) &&
      p.head(holder) - p.head(other) >= s.veto_bypass_min_delta) {
    ++counters_.near_pair_unique_veto_head_contam_bypasses;
    decision_.near_pair_lock_applied = true;
    decision_.near_pair_lock_skip_reason = "unique_veto_overridden_by_head_contam";
    return finish(p, other, std::string("near_pair_head_contam_veto_bypass_") + p.side(other));
  }
  // The veto's keep and policy go in as the default and come back unchanged unless the lock swaps
  // the takes.
  const LockOutcome lock = near_pair_lock(p, holder, other, std::string("unique_veto_") + p.side(holder));
  if (lock.applied) {
    ++counters_.near_pair_unique_veto_group_keep_locks;
    ++counters_.near_pair_promoted_complete_tail;
  } else {
    ++counters_.unique_veto_wins;
  }
  decision_.near_pair_lock_applied = lock.applied;
  decision_.near_pair_lock_skip_reason = lock.skip_reason;
  return finish(p, lock.keep, lock.policy);
}

// 2. Unique veto: a take holding content the other lacks stays.
std::optional<PairKeepChooser::Pick> PairKeepChooser::unique_veto(const Pair& p) {
  const PairKeepSettings& s = settings_;
  if (!s.unique_veto) return std::nullopt;
  const std::size_t a = p.a, b = p.b;
  const TokenSet& info_a = informative_tokens(a);
  const TokenSet& info_b = informative_tokens(b);
  // Taking the shared tokens off each set leaves what only that take says. Sets of 6 and 4 tokens
  // with 4 in common give 2 and 0, so with a minimum of 2 the first take is the holder.
  const auto shared_info = static_cast<long long>(info_a.intersection_size(info_b));
  const auto unique_a = static_cast<long long>(info_a.size()) - shared_info;
  const auto unique_b = static_cast<long long>(info_b.size()) - shared_info;
  const long long min_chars = s.bypass_tail_adv_min_chars;
  const int priority_a = (p.tail_a->complete_tail ? 1 : 0) +
                         (tail_advantage(*p.tail_a, *p.tail_b, *p.tokens_b, min_chars) ? 1 : 0);
  const int priority_b = (p.tail_b->complete_tail ? 1 : 0) +
                         (tail_advantage(*p.tail_b, *p.tail_a, *p.tokens_a, min_chars) ? 1 : 0);
  // Gap, overlap and length ratio must all be known and within limits. Only the semantic score may
  // be missing, and it then counts as passed.
  const bool bypass_gate =
      s.unique_veto_complete_tail_bypass && p.gap_sec && *p.gap_sec <= s.bypass_max_gap && p.overlap_ratio &&
      *p.overlap_ratio >= s.bypass_min_overlap && p.length_ratio &&
      *p.length_ratio >= s.bypass_min_length_ratio && (!p.sem_score || *p.sem_score >= s.bypass_min_semantic);
  // One side has to reach the minimum while the other stays below it. If both takes hold enough
  // content of their own, or neither does, the veto gives no answer and the later steps decide.
  if (unique_a >= s.unique_veto_min_tokens && unique_b < s.unique_veto_min_tokens) {
    return keep_unique_holder(p, a, priority_a, priority_b, bypass_gate);
  }
  if (unique_b >= s.unique_veto_min_tokens && unique_a < s.unique_veto_min_tokens) {
    return keep_unique_holder(p, b, priority_b, priority_a, bypass_gate);
  }
  return std::nullopt;
}

// 3. A take's length as the length mode measures it, with its tail's bonus and penalty.
double PairKeepChooser::take_length(const Pair& p, std::size_t idx) {
  const PairKeepSettings& s = settings_;
  const TailCompletionInfo& tail = p.tail(idx);
  double words = 0.0;
  double duration = 0.0;
  // An index outside the list measures as 0 words and 0 duration; only the tail terms below can
  // then change its length.
  if (idx < state_.phrases.size()) {
    words = static_cast<double>(state_.phrases[idx].word_count);
    duration = state_.phrases[idx].duration;
  }
  double length = 0.0;
  // This mode measures duration and the others measure words, each falling back to the other
  // measure when its own is 0. The bonuses and penalties below are added in whichever unit was
  // used, so their effect depends on the mode.
  if (s.length_mode == "longest_occurrence") {
    length = duration > 0.0 ? duration : words;
  } else {
    length = words > 0.0 ? words : duration;
    // In template mode half a word is enough to favour the take that closes its sentence when the
    // word counts are equal.
    if (s.length_mode != "phrase_size" && p.template_mode && ends_sentence(idx)) length += 0.5;
  }
  if (tail.complete_tail) length += s.complete_tail_bonus;
  // The floor of 0 covers this penalty only; a negative quality can still take the result below 0
  // on the return line.
  if (tail.incomplete_tail) length = std::max(0.0, length - s.incomplete_tail_penalty);
  return length + p.quality(idx) * s.tail_quality_weight;
}

// 6. Tail quality override: a clearly better-ending take stays.
std::optional<PairKeepChooser::Pick> PairKeepChooser::tail_quality_override(const Pair& p) {
  const PairKeepSettings& s = settings_;
  // The limit is inclusive. With a limit of 0 two equal qualities would keep a, because its test
  // runs first.
  if (p.quality_a - p.quality_b >= s.tail_override_delta) {
    ++counters_.pick_keep_tail_override;
    decision_.tail_gain = p.quality_a - p.quality_b;
    return finish(p, p.a, "tail_quality_override_a");
  }
  if (p.quality_b - p.quality_a >= s.tail_override_delta) {
    ++counters_.pick_keep_tail_override;
    decision_.tail_gain = p.quality_b - p.quality_a;
    return finish(p, p.b, "tail_quality_override_b");
  }
  return std::nullopt;
}

// 7. Latest override: of a close, similar pair of near length the later take stays.
std::optional<PairKeepChooser::Pick> PairKeepChooser::latest_override(const Pair& p) {
  const PairKeepSettings& s = settings_;
  // Score, gap and length ratio must all be known: a missing one switches the rule off instead of
  // counting as passed.
  if (!(s.latest_override && p.sem_score && *p.sem_score >= s.latest_sem_min && p.gap_sec &&
        *p.gap_sec <= s.latest_max_gap && p.length_ratio && *p.length_ratio >= s.latest_min_length_ratio))
    return std::nullopt;
  // Later is judged by start time, not by index. Equal starts give no answer, and the pair goes on
  // to the length comparison.
  const double start_a = p.a < state_.phrases.size() ? state_.phrases[p.a].start : 0.0;
  const double start_b = p.b < state_.phrases.size() ? state_.phrases[p.b].start : 0.0;
  if (start_b > start_a) {
    ++counters_.pick_keep_latest_override;
    return finish(p, p.b, "keep_latest_override_b");
  }
  if (start_a > start_b) {
    ++counters_.pick_keep_latest_override;
    return finish(p, p.a, "keep_latest_override_a");
  }
  return std::nullopt;
}

// The clean-tail head guard: does keep candidate k only add a false start in front of d?
std::optional<PairKeepChooser::HeadGuardHit> PairKeepChooser::head_guard(const Pair& p, std::size_t k,
                                                                         std::size_t d) {
  const PairKeepSettings& s = settings_;
  if (!s.clean_tail_head_guard) return std::nullopt;
  // A missing measure does not stop the guard here, unlike in latest_override; only a known value
  // outside its limit does. The 1e-6 lets a value through that misses its minimum by rounding
  // alone.
  if (p.sem_score && *p.sem_score + 1e-6 < s.head_guard_min_sem) return std::nullopt;
  if (p.overlap_ratio && *p.overlap_ratio + 1e-6 < s.head_guard_min_overlap) return std::nullopt;
  if (p.gap_sec && *p.gap_sec > s.head_guard_max_gap) return std::nullopt;
  const long long words_k = k < state_.phrases.size() ? state_.phrases[k].word_count : 0;
  const long long words_d = d < state_.phrases.size() ? state_.phrases[d].word_count : 0;
  // The candidate must have more words than d, but only by a few: with 6 words in d and a largest
  // difference of 3 it may have 7 to 9. A greater surplus is more than a false start would
  // explain.
  if (words_d < s.head_guard_min_drop_words || words_k <= words_d ||
      words_k > words_d + s.head_guard_max_word_delta) {
    return std::nullopt;
  }
  const TailCompletionInfo& tail_k = p.tail(k);
  const TailCompletionInfo& tail_d = p.tail(d);
  if (s.head_guard_require_drop_complete_tail && !tail_d.complete_tail) return std::nullopt;
  const TokenList& tokens_k = p.tokens(k);
  const TokenList& tokens_d = p.tokens(d);
  if (tokens_k.empty() || tokens_d.empty()) return std::nullopt;
  // The opening of d is looked up in k. For d "мы едем домой" and k "ну мы едем домой" the shift
  // is 1; a shift of 0 means that both start alike and the extra words lie elsewhere.
  const auto shift = anchor_shift(tokens_d, tokens_k, s.head_guard_anchor_words);
  if (!shift || *shift < s.head_guard_min_head_shift) return std::nullopt;
  // True when d ends on a word that k does not contain, so dropping d would lose it. No minimum
  // length is asked for here, unlike in tail_advantage.
  const bool advantage = !tail_d.last_token_norm.empty() &&
                         tail_d.last_token_norm != tail_k.last_token_norm &&
                         !contains_token(tokens_k, tail_d.last_token_norm);
  if (s.head_guard_require_unique_drop_tail && !advantage) return std::nullopt;
  // The guard has already fired by this point: the gain goes into the decision only, and a
  // negative one does not cancel the swap.
  double gain = p.quality(d) - p.quality(k);
  if (advantage) gain += s.head_guard_tail_token_bonus;
  return HeadGuardHit{*shift, advantage, common::round_to(gain, 3)};
}

// 8. The longer take, unless its head is a false start.
PairKeepChooser::Pick PairKeepChooser::keep_longer(const Pair& p, std::size_t longer, std::size_t shorter) {
  if (const auto hit = head_guard(p, longer, shorter)) {
    ++counters_.head_contamination_keep_swaps;
    // The same swap is counted twice on purpose, as add_to writes one counter to the global report
    // and the other to the pass report.
    ++counters_.global_pass_head_contamination_swaps;
    decision_.head_contamination = true;
    decision_.tail_gain = hit->tail_gain;
    decision_.head_shift_words = hit->head_shift_words;
    decision_.tail_token_advantage = hit->tail_token_advantage;
    return finish(p, shorter, std::string("clean_tail_head_guard_swap_") + p.side(shorter));
  }
  // Counted only when the longer take really stays; a swap by the guard returns before this.
  ++counters_.kept_longer;
  return finish(p, longer, std::string("keep_longer_") + p.side(longer));
}

std::pair<std::size_t, std::size_t> PairKeepChooser::pick_keep_and_drop(
    std::size_t a, std::size_t b, bool template_mode, std::optional<double> sem_score,
    std::optional<double> gap_sec, std::optional<double> length_ratio, std::optional<double> overlap_ratio) {
  const PairKeepSettings& s = settings_;
  // The decision is shared by all the rules, so it is cleared first; otherwise fields set for an
  // earlier pair would show up in this one.
  decision_ = KeepDecision{};
  const Pair p = measure_pair(a, b, template_mode, sem_score, gap_sec, length_ratio, overlap_ratio);

  if (auto pick = complete_tail_lock(p)) return *pick;  // 1.
  if (auto pick = unique_veto(p)) return *pick;         // 2.

  // 3. Lengths.
  if (template_mode) {
    // These counters cover only template pairs that got past the first two rules, because those
    // return earlier.
    if (s.length_mode == "longest_occurrence") {
      ++counters_.extend_longest_occurrence;
    } else if (s.length_mode == "phrase_size") {
      ++counters_.extend_phrase_size;
    } else {
      ++counters_.extend_sentence_end;
    }
  }
  // Held as plain variables, because steps 4 and 5 shift them before steps 8 and 9 compare them.
  double length_a = take_length(p, a);
  double length_b = take_length(p, b);

  // 4. Completion signal.
  if (s.completion_signal && p.in_scope &&
      (p.group_keep_present || !s.completion_signal_require_group_keep) &&
      std::abs(p.delta) >= s.completion_signal_min_delta) {
    // Each take moves by its own signal, so the distance between them changes by delta times the
    // weight. Signals of 0.6 and -0.4 with a weight of 2 add 1.2 to a and take 0.8 from b, a
    // change of 2.
    length_a += p.signal_a * s.completion_signal_weight;
    length_b += p.signal_b * s.completion_signal_weight;
    ++counters_.near_pair_completion_signal_applied;
  }

  // 5. Head contamination.
  if (p.head_a > 0.0) length_a -= p.head_a * s.penalty_weight;
  // The penalty is the extra head's share times the weight: 0.25 with a weight of 4 takes 1 off
  // the length.
  if (p.head_b > 0.0) length_b -= p.head_b * s.penalty_weight;
  if (p.head_a > 0.0 || p.head_b > 0.0) ++counters_.near_pair_head_contamination_penalty_applied;

  // Steps 6 and 7 do not read the lengths, so they can overrule whatever steps 3 to 5 worked out.
  // The counters of those steps have been raised by then all the same.
  if (auto pick = tail_quality_override(p)) return *pick;  // 6.
  if (auto pick = latest_override(p)) return *pick;        // 7.

  // 8. The longer take, by a margin.
  const double factor = template_mode ? 1.25 : 1.12;
  // The lead must exceed the factor. Against a length of 8, a 9 passes 8 * 1.12 = 8.96 and counts
  // as longer; in template mode it would have to be above 8 * 1.25 = 10, so the pair goes to step
  // 9.
  if (length_a > length_b * factor) return keep_longer(p, a, b);
  if (length_b > length_a * factor) return keep_longer(p, b, a);

  // 9. Otherwise the later take wins.
  const double span = static_cast<double>(std::max<std::size_t>(state_.phrases.size(), 2) - 1);
  // The position adds at most 0.05, so it decides only between nearly equal lengths. With 21
  // phrases the span is 20, and indices 4 and 8 get 0.01 and 0.02. Counting at least 2 phrases
  // keeps the span from being 0.
  const double score_a = length_a + static_cast<double>(a) / span * 0.05;
  const double score_b = length_b + static_cast<double>(b) / span * 0.05;
  // Counts every pair that gets this far, including those where a wins on length.
  ++counters_.kept_last;
  // An exact tie goes to b.
  if (score_b >= score_a) return finish(p, b, "keep_last_b");
  return finish(p, a, "keep_last_a");
}

}  // namespace sonotrim::cleaner
