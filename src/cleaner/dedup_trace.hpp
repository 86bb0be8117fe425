#pragma once
// Trace records of the global duplicate pass: the capped list append, orientation metrics of a
// pair, and the records that explain a blocked pair, a removal and a guard veto. The builders
// only copy, round (3 decimals) and truncate texts (160 characters).
#include <optional>
#include <string>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

// Appends the item to stats[trace_key] while that list holds fewer than `limit` items, else adds
// 1 to stats[dropped_key] (missing counts as 0). Does nothing when not enabled, when stats or
// the item is not a map, or when stats has no list under trace_key.
void append_capped_trace(Json& stats, const std::string& trace_key, const std::string& dropped_key,
                         const Json& item, long long limit, bool enabled);
// True when stats[trace_key] is a list already holding `limit` items: then it adds 1 to
// stats[dropped_key] as append_capped_trace would, and the caller need not build the item.
bool count_trace_past_cap(Json& stats, const std::string& trace_key, const std::string& dropped_key,
                          long long limit);

// {partialScore, partialDetail, containTok, prefixRatio, suffixRatio, edgeRatio} of left against
// right, with the pair's similarity (0.0 when none); zeros and {reason: "empty_tokens"} when
// either list is empty.
Json build_global_pair_orient_metrics(const TokenList& tokens_left, const TokenList& tokens_right,
                                      std::optional<double> sem_score);

struct KeepPick {
  long long keep_index = -1;
  long long drop_index = -1;
  Json to_json() const;
};

// Pair features as measured; none is written as null.
struct TracePairFeatures {
  std::optional<double> semantic;
  std::optional<double> gap_sec;
  std::optional<long long> overlap;
  std::optional<double> overlap_ratio;
  std::optional<double> length_ratio;
  std::optional<double> ngram2;
  std::optional<double> partial_score;
  Json partial_detail;  // null when not computed
};

struct InvariantBlockTraceInputs {
  long long a_index = -1;
  long long b_index = -1;
  std::string a_text;
  std::string b_text;
  KeepPick pick_before;
  KeepPick pick_after;
  TracePairFeatures features;
  const TokenList* a_tokens = nullptr;  // for the two orientations; null reads as empty
  const TokenList* b_tokens = nullptr;
  std::string
      blocked_reason;  // insufficient_evidence, keep_lock_override_not_allowed, group_keep_no_evidence
  // invariantContext
  bool drop_is_group_keep = false;
  bool evidence_ok = false;
  bool strong_rebind_ok = false;
  bool near_pair_rebind_ok = false;
  bool near_partial_rebind_ok = false;
  bool tail_containment_rebind_ok = false;
  bool complete_tail_rebind_ok = false;
  bool tail_containment_aggressive_rebind_ok = false;
  bool force_evidence_ok = false;
  bool allow_keep_lock_override = false;
  bool sem_hit = false;
  bool partial_hit = false;
  bool overlap_hit = false;
  bool ngram_hit = false;
  bool gap_hit = false;
  double partial_score = 0.0;
  Json partial_detail;
  double tail_containment_edge_ratio = 0.0;
};
Json build_invariant_block_trace_payload(const InvariantBlockTraceInputs& in);

struct SuccessTraceInputs {
  std::string event_type = "pair_removed";   // or "cluster_removed"
  std::string reason;                        // "global_dedup" when empty
  std::optional<std::string> override_path;  // "" and "none" are written as null
  long long a_index = -1;
  long long b_index = -1;
  std::string a_text;
  std::string b_text;
  KeepPick pick_before;
  KeepPick pick_after;
  std::string reassign_reason;  // empty: no reassignment
  Json decision;                // the keep choice's decision record
  std::optional<bool> drop_was_group_keep;
  bool group_keep_overridden = false;
  TracePairFeatures features;
  // invariantContext; none is written as null
  std::optional<bool> ctx_drop_was_group_keep;
  std::optional<bool> invariant_reassigned;
  std::optional<std::string> invariant_reassign_reason;
  std::optional<bool> complete_tail_rebind_ok;
  std::optional<bool> near_pair_rebind_ok;
  std::optional<bool> near_partial_rebind_ok;
  std::optional<bool> tail_containment_rebind_ok;
  std::optional<bool> used_template_rule;
};
Json build_global_success_trace_payload(const SuccessTraceInputs& in);

struct GuardVetoInputs {
  std::string event_type = "pair_guard_veto";  // or "cluster_guard_veto"
  std::string reason;
  std::optional<std::string> override_path;
  long long a_index = -1;
  long long b_index = -1;
  KeepPick pick_before;
  KeepPick pick_after;
  TracePairFeatures features;  // a cluster veto leaves overlap and lengthRatio unset
  bool pair_context = true;    // a pair veto carries invariantContext
  std::optional<bool> invariant_reassigned;
  std::optional<std::string> invariant_reassign_reason;
  std::optional<bool> drop_was_group_keep;
  Json guard_meta;
};
Json build_guard_veto_sample(const GuardVetoInputs& in);

}  // namespace sonotrim::cleaner
