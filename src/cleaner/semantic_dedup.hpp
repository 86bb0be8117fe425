#pragma once
// Group keep selection: which take of each group the cleaner keeps (pass-2 scoring, or the
// legacy word-count score), and the removal of the other members unless the content-coverage
// guard protects them.
#include <cstddef>
#include <string>

#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;  // semantic_context.hpp

// A number converted as it is: an absent key gives the fallback; a present value that is not a
// number (null included) throws, so a misconfigured run fails instead of guessing.
double option_float_direct(const Json& options, const std::string& key, double fallback);

// Settings of group keep selection, read once per run.
struct GroupKeepSettings {
  bool pass2_enabled = true;
  bool use_morph = true;
  double w_semantic = 0.55;
  double w_lexical = 0.25;
  double w_length = 0.1;
  double w_late = 0.1;
  double tie_eps = 0.03;
  double repeat_penalty_weight = 0.18;
  double repeat_penalty_max = 0.35;
  double repeat_penalty_relief = 0.65;
  long long repeat_relief_min_unique = 2;
  double fragment_tail_penalty = 0.24;
  double unique_token_boost = 0.08;
  long long unique_token_max = 3;
  long long unique_token_min_chars = 3;
  double incomplete_tail_penalty = 0.3;
  double complete_tail_bonus = 0.1;
  double near_pair_max_gap_sec = 1.2;
  double near_pair_min_overlap_ratio = 0.45;
  long long near_pair_min_inf_adv = 2;
  bool prefer_complete_tail_enabled = true;
  double prefer_complete_tail_max_gap_sec = 2.4;
  double prefer_complete_tail_min_overlap_ratio = 0.42;
  double prefer_complete_tail_score_margin = 0.08;
  long long prefer_complete_tail_min_words = 3;
  double legacy_tie_eps = 0.1;
  double legacy_late_bias = 0.05;
  double legacy_duration_weight = 0.1;
  double legacy_incomplete_tail_penalty = 0.95;
  double legacy_complete_tail_bonus = 0.15;
  double abort_last_ratio = 0.6;
  bool guard_enabled = true;
  long long guard_min_drop_words = 4;
  long long guard_min_unique_tokens = 2;
  double guard_min_unique_ratio = 0.34;
  long long guard_targeted_min_unique_tokens = 2;
  double guard_targeted_min_unique_ratio = 0.22;
  long long guard_chain_min_group = 3;
  bool guard_skip_low_quality_drop = true;
  double guard_low_quality_tail_score_max = 0.05;
  double guard_low_quality_keep_better_delta = 0.08;
  long long guard_low_quality_min_group = 2;
  long long trace_limit = 80;
  long long guard_blocked_sample_limit = 40;
};
// Throws for an unclamped numeric setting whose value does not convert to a number.
GroupKeepSettings read_group_keep_settings(const Json& options);

// `pass2_stats` with every counter at zero.
Json initial_pass2_stats();
// `group_score_removal_traces` before keep selection (samples recorded only when enabled).
Json initial_group_score_removal_traces(const GroupKeepSettings& settings, bool debug_enabled);

// {allowDrop, guardDecision, targetedStrict, contentCoverage, quality} for dropping phrase
// `drop_idx` in favour of `keep_idx` (indices may be negative or out of range: they are judged,
// not trusted).
Json evaluate_group_score_drop_guard(SemanticState& state, const GroupKeepSettings& settings,
                                     long long drop_idx, long long keep_idx, std::size_t group_size,
                                     const std::string& keep_reason);

// Chooses the kept take of every group of `state.groups`, fills the group records of the state
// (group id map, keep reasons, details, keep maps, protected drops, removal traces, semantic
// samples) and removes the members the guard lets go.
void select_group_keeps(SemanticState& state, const GroupKeepSettings& settings);

}  // namespace sonotrim::cleaner
