#pragma once
// Which take of a duplicate pair survives. The default keeps the longer take, and between takes of
// similar length the later one; around that default a fixed sequence of locks and overrides
// protects a take with content the other lacks, a take that ends cleanly, and the take that group
// keep selection promoted for its complete tail, and refuses a longer take whose head is a false
// start. Every call rewrites the run's decision record, which the dedup traces report.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;

// Settings of the keep choice, read once per run. The switches marked "full pipeline" in the
// option table are already folded with the run mode here (off outside it).
struct PairKeepSettings {
  bool use_morph = true;  // retakeLexicalUseMorph: which token lists the pair is judged by
  double near_pair_scope_max_gap = 0.35;
  double near_pair_scope_min_overlap = 0.8;
  double near_pair_scope_min_length_ratio = 0.75;

  bool complete_tail_group_keep_lock = true;
  double complete_tail_lock_max_gap = 2.6;
  double complete_tail_lock_min_overlap = 0.62;

  bool unique_veto = true;
  long long unique_veto_min_tokens = 2;
  long long unique_veto_min_chars = 3;
  bool unique_veto_complete_tail_bypass = true;
  double bypass_max_gap = 3.2;
  double bypass_min_overlap = 0.72;
  double bypass_min_length_ratio = 0.76;
  double bypass_min_semantic = 0.7;
  long long bypass_tail_adv_min_chars = 4;
  bool near_pair_group_keep_lock = true;

  bool completion_signal = true;
  double completion_signal_weight = 0.22;
  double completion_signal_min_delta = 0.06;
  bool completion_signal_require_group_keep = true;

  bool head_contamination_penalty = true;
  bool penalty_require_group_keep = true;
  long long penalty_min_anchor_words = 2;
  long long penalty_min_shift_words = 1;
  double penalty_weight = 0.24;

  bool head_contam_veto_bypass = true;
  double veto_bypass_min_delta = 0.18;
  bool veto_bypass_require_group_keep = true;

  double complete_tail_bonus = 0.2;
  double incomplete_tail_penalty = 0.35;
  double tail_quality_weight = 0.85;
  double tail_override_delta = 0.4;

  bool latest_override = true;
  double latest_sem_min = 0.86;
  double latest_max_gap = 8.0;
  double latest_min_length_ratio = 0.72;

  bool clean_tail_head_guard = true;
  double head_guard_min_sem = 0.72;
  double head_guard_min_overlap = 0.78;
  double head_guard_max_gap = 3.0;
  long long head_guard_anchor_words = 2;
  long long head_guard_min_head_shift = 2;
  long long head_guard_max_word_delta = 3;
  long long head_guard_min_drop_words = 5;
  bool head_guard_require_drop_complete_tail = true;
  bool head_guard_require_unique_drop_tail = true;
  double head_guard_tail_token_bonus = 0.12;

  std::string length_mode = "sentence_end";
};

// Reads the settings. `global_sem_threshold` sets the default of the latest-override similarity.
// Throws for a present value that does not convert to a number.
PairKeepSettings read_pair_keep_settings(const Json& options, double global_sem_threshold,
                                         bool full_pipeline_mode);

// The decision record of the latest keep choice.
struct KeepDecision {
  std::string keep_policy = "unknown";
  bool head_contamination = false;
  double tail_gain = 0.0;
  std::optional<long long> head_shift_words;
  bool tail_token_advantage = false;
  bool near_pair_lock_applied = false;
  std::optional<std::string> near_pair_lock_skip_reason;
  std::optional<double> completion_signal_a;
  std::optional<double> completion_signal_b;
  std::optional<double> completion_signal_delta;
  std::optional<double> head_contamination_score_a;
  std::optional<double> head_contamination_score_b;
  // All twelve keys, numbers to 3 places.
  Json to_json() const;
};

// Counters the keep choice and the global duplicate pass keep while they run; added to
// `global_dedup_stats` and `pass2_stats` once at the end of the pass.
struct GlobalDedupCounters {
  // global_dedup_stats only
  long long pairs_checked = 0, pairs_removed = 0, kept_last = 0, kept_longer = 0, pick_keep_tail_override = 0,
            pick_keep_latest_override = 0, head_contamination_keep_swaps = 0, invariant_blocked = 0,
            invariant_reassigned = 0, invariant_forced_by_evidence = 0, invariant_keep_lock_blocked = 0,
            preserve_swap_quality_blocked = 0, near_pair_keep_lock_overrides = 0,
            near_partial_keep_lock_overrides = 0, near_partial_candidate_matched = 0,
            tail_containment_keep_lock_overrides = 0, complete_tail_keep_lock_overrides = 0,
            safe_profile_keep_lock_overrides = 0, group_score_protected_drop_vetoes = 0,
            group_score_protected_preserve_swap_vetoes = 0, group_score_protected_strong_bypasses = 0,
            long_gap_weak_evidence_vetoes = 0, long_gap_bridge_vetoes = 0, soft_gap_blocked = 0,
            unique_veto_wins = 0, unique_veto_complete_tail_bypassed = 0,
            near_pair_unique_veto_group_keep_locks = 0;
  // in both records
  long long preserve_swap_fragment_blocked = 0, near_pair_completion_signal_applied = 0,
            near_pair_head_contamination_penalty_applied = 0, near_pair_unique_veto_head_contam_bypasses = 0;
  // pass2_stats only
  long long extend_sentence_end = 0, extend_longest_occurrence = 0, extend_phrase_size = 0;
  long long global_pass_pairs_checked = 0, global_pass_pairs_removed = 0, global_pass_invariant_blocked = 0,
            global_pass_invariant_reassigned = 0, global_pass_soft_gap_blocked = 0,
            short_template_bypass_accepted = 0, short_template_removed_by_rule = 0,
            short_semantic_bypass_accepted = 0, cluster_pairs_checked = 0, cluster_components = 0,
            cluster_removed = 0, near_pair_promoted_full = 0, near_partial_promoted_full = 0,
            near_pair_promoted_complete_tail = 0, global_pass_safe_profile_overrides = 0,
            global_pass_head_contamination_swaps = 0, removed_by_score = 0;

  // Adds every counter to the two records (missing members count as 0).
  void add_to(Json& global_dedup_stats, Json& pass2_stats) const;
};

// Index of the first position p in `long_tokens` where its n tokens equal the first n tokens of
// `short_tokens`: the number of words the longer take has in front of the shorter take's opening.
// None when either list is empty, n <= 0, either list is shorter than n, or there is no such p.
std::optional<long long> anchor_shift(const TokenList& short_tokens, const TokenList& long_tokens,
                                      long long n);

// The keep choice over one run's phrases.
class PairKeepChooser {
 public:
  PairKeepChooser(SemanticState& state, const PairKeepSettings& settings, GlobalDedupCounters& counters);

  // (keep, drop), always {a, b} in some order; rewrites the decision record.
  std::pair<std::size_t, std::size_t> pick_keep_and_drop(std::size_t a, std::size_t b,
                                                         bool template_mode = false,
                                                         std::optional<double> sem_score = std::nullopt,
                                                         std::optional<double> gap_sec = std::nullopt,
                                                         std::optional<double> length_ratio = std::nullopt,
                                                         std::optional<double> overlap_ratio = std::nullopt);

  const KeepDecision& decision() const { return decision_; }

  // How a phrase ends, in [-1, 1]: complete tails and final punctuation raise it, incomplete,
  // fragment-like, short and stop-word tails lower it.
  double completion_signal(std::size_t idx);

 private:
  SemanticState& state_;
  const PairKeepSettings& settings_;
  GlobalDedupCounters& counters_;
  KeepDecision decision_;
  // A chooser serves one pass, over which the phrases' tokens and tails do not change, so each
  // phrase's informative tokens (for the unique veto), final punctuation and completion signal are
  // worked out once (the memos hold one entry per phrase).
  const TokenSet& informative_tokens(std::size_t idx);
  // has_terminal_punct of the phrase's text.
  bool ends_sentence(std::size_t idx);
  std::vector<signed char> terminal_punct_memo_;  // -1: not yet known
  std::vector<std::optional<TokenSet>> informative_memo_;
  std::vector<std::optional<double>> completion_signal_memo_;

  // The steps of one choice, in their order, over the measures of the pair being judged.
  struct Pair;
  struct LockOutcome;
  struct HeadGuardHit;
  using Pick = std::pair<std::size_t, std::size_t>;  // (keep, drop)
  Pair measure_pair(std::size_t a, std::size_t b, bool template_mode, std::optional<double> sem_score,
                    std::optional<double> gap_sec, std::optional<double> length_ratio,
                    std::optional<double> overlap_ratio);
  void record_signals(const Pair& p);
  Pick finish(const Pair& p, std::size_t keep, const std::string& policy);
  std::optional<Pick> complete_tail_lock(const Pair& p);
  LockOutcome near_pair_lock(const Pair& p, std::size_t keep, std::size_t drop, const std::string& policy);
  std::optional<Pick> unique_veto(const Pair& p);
  Pick keep_unique_holder(const Pair& p, std::size_t holder, int holder_priority, int other_priority,
                          bool bypass_gate);
  double take_length(const Pair& p, std::size_t idx);
  std::optional<Pick> tail_quality_override(const Pair& p);
  std::optional<Pick> latest_override(const Pair& p);
  std::optional<HeadGuardHit> head_guard(const Pair& p, std::size_t k, std::size_t d);
  Pick keep_longer(const Pair& p, std::size_t longer, std::size_t shorter);
};

}  // namespace sonotrim::cleaner
