#pragma once
// The global duplicate pass. Grouping only links a phrase to earlier phrases nearby, so takes of
// one sentence can survive in different groups. This pass compares every pair of phrases still
// kept across the whole transcript, drops the weaker take of each duplicate pair, then joins
// chains of duplicates (a ~ b ~ c) into components and keeps one phrase per component. A group
// never loses its last survivor without strong evidence, and removals that look like continuous
// speech or rest on weak evidence at long range are refused. Removals are applied at the end.
#include "cleaner/pair_keep_choice.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;

// Settings of the pass, read once per run (the keep choice's settings included).
struct GlobalDedupSettings {
  bool enabled = true;
  bool debug_enabled = true;

  // gates
  double sem_threshold = 0.59;
  double overlap_min = 0.45;
  double length_ratio_min = 0.35;
  long long min_shared = 2;
  long long short_template_max_words = 8;
  double short_template_min_partial = 0.5;
  double short_template_min_ngram2 = 0.5;
  long long short_template_min_overlap = 1;
  double short_template_window_sec = 15.0;
  double soft_gap_sec = 1.2;

  // reassign evidence and strong rebind
  double reassign_sem = 0.58, reassign_partial = 0.56, reassign_overlap = 0.6, reassign_ngram2 = 0.4,
         reassign_max_gap = 2.5;
  double strong_sem = 0.78, strong_partial = 0.7, strong_overlap = 0.7, strong_ngram2 = 0.65,
         strong_max_gap = 1.5;

  // near-pair rebind
  bool near_pair_rebind = true;
  long long near_pair_min_words = 3;
  double near_pair_sem = 0.62, near_pair_partial = 0.54, near_pair_overlap = 0.64, near_pair_ngram2 = 0.48,
         near_pair_length_ratio = 0.45, near_pair_max_gap = 3.0;
  double near_pair_high_sem = 0.84, near_pair_high_overlap = 0.64, near_pair_high_ngram2 = 0.48;
  long long near_pair_high_min_words = 6;

  // near-partial rebind
  bool near_partial_rebind = true;
  long long near_partial_max_short_words = 6;
  double near_partial_sem = 0.64, near_partial_epsilon = 0.01, near_partial_overlap = 0.48,
         near_partial_ngram2 = 0.28, near_partial_contain = 0.5, near_partial_max_gap = 12.0,
         near_partial_max_length_ratio = 0.92;

  // tail-containment rebind
  bool tail_containment_rebind = true;
  long long tail_containment_max_short_words = 6, tail_containment_min_long_words = 8;
  double tail_containment_max_gap = 12.0, tail_containment_max_length_ratio = 0.35,
         tail_containment_overlap = 0.65, tail_containment_ngram2 = 0.5, tail_containment_partial = 0.66,
         tail_containment_sem = 0.62, tail_containment_contain = 0.75, tail_containment_edge_ratio = 0.75;

  bool complete_tail_rebind = true;

  // safe-profile rebind (full pipeline only)
  bool safe_profile_rebind = false;
  double safe_sem = 0.66, safe_partial = 0.58, safe_overlap = 0.55, safe_contain = 0.55;
  long long safe_min_words = 6;
  double safe_min_length_ratio = 0.55, safe_max_gap = 36.0;
  bool safe_require_complete_tail = true;

  // preserve-swap guards
  bool preserve_quality_guard = true;
  long long preserve_min_keep_words_delta = 2;
  double preserve_min_tail_score_delta = 0.18;
  bool preserve_require_keep_complete_tail = true;
  bool preserve_fragment_guard = false;  // full pipeline only
  long long fragment_min_keep_words = 5, fragment_max_drop_words = 4, fragment_min_word_adv = 2;
  double fragment_min_overlap = 0.68, fragment_sem_min = 0.62, fragment_max_gap = 16.0;
  bool fragment_require_keep_complete_tail = true;

  // protected-drop guard and strong evidence
  bool protected_guard = true;
  double protected_min_gap = 8.0, protected_preserve_swap_min_gap = 8.0;
  double protected_min_partial = 0.3, protected_min_ngram2 = 0.55, protected_min_overlap = 0.6,
         protected_min_contain = 0.75;
  bool strong_bypass = true;
  double strong_ev_sem = 0.74, strong_ev_overlap = 0.7, strong_ev_ngram2 = 0.3, strong_ev_partial = 0.56,
         strong_ev_max_gap = 80.0;

  // long-gap guards
  bool weak_guard = true;
  double weak_min_gap = 18.0, weak_min_partial = 0.28, weak_min_ngram2 = 0.55, weak_min_overlap = 0.6,
         weak_min_contain = 0.75;
  bool bridge_guard = true;
  double bridge_min_gap = 10.0, bridge_max_neighbor_gap = 0.22;
  long long bridge_min_words = 3, bridge_max_words = 5;
  double bridge_max_contain = 0.2;

  long long pair_trace_limit = 80;
  long long success_trace_limit = 80;

  PairKeepSettings keep;
};

// Reads every setting from the options. `similarity_threshold`, `lexical_gap` and `phrase_gap`
// are the cleaner's own settings (the global threshold and the soft-gap fallback derive from
// them). Throws for a present value that does not convert to a number.
GlobalDedupSettings read_global_dedup_settings(const Json& options, double similarity_threshold,
                                               double lexical_gap, double phrase_gap, bool full_pipeline_mode,
                                               bool debug_enabled);

// `global_dedup_stats` before the pass: flags, echoes, zero counters and empty lists.
Json initial_global_dedup_stats(const GlobalDedupSettings& settings);

// {global_sem_threshold, global_overlap_min, global_length_ratio_min, global_min_shared,
//  global_soft_gap_sec, short_template_max_words, short_template_min_partial,
//  short_template_min_ngram2, short_template_min_overlap, short_template_window_sec}.
Json global_dedup_run_values(const GlobalDedupSettings& settings);

// Reads the settings, fills the state's `global_dedup_stats` and run values, and, when
// `retakeGlobalDedupEnabled` is on, runs the pair pass, the cluster pass and applies the drops
// (removal flags, provenance, removed count, `pass2_stats`). Call it after group keep selection.
void run_global_dedup_pass(SemanticState& state);

}  // namespace sonotrim::cleaner
