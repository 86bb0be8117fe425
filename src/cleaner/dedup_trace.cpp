/*
 * Turns the outcome of comparing two texts for duplication into JSON trace records, and keeps
 * lists of such records within a size limit. A caller fills an input struct, a builder turns it
 * into one JSON object, and the appender stores that object in a list inside the shared stats
 * object or counts it as dropped. The list must already exist in stats, since it is not created
 * here. When building a record is costly, the caller can ask first whether the list is full; a yes
 * has already counted the drop, so the append must then be skipped.
 */
#include "cleaner/dedup_trace.hpp"

#include <algorithm>

#include "cleaner/lexical.hpp"
#include "cleaner/tail_measures.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// Applies to each text separately, so a record with two texts carries up to twice this much.
constexpr std::size_t kTraceTextChars = 160;

// An absent value becomes null rather than 0, so a reader can tell "not measured" from a measured
// 0.0. For example, 0.66667 is written as 0.667.
Json r3(const std::optional<double>& value) {
  return value ? Json(round_to(*value, 3)) : Json();
}

// For flags and counts, which need no rounding; fractional values go through r3 instead.
template <typename T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

std::string snippet(const std::string& text) {
  return common::substr_chars(text, 0, kTraceTextChars);
}

// A decision-record number at 3 places; null and non-numbers stay as they are.
Json decision_number(const Json& decision, const char* key) {
  // Only floating-point values are rounded: 0.12345 becomes 0.123, while an integer 3, a flag or a
  // string passes through with its type intact. This lets one loop copy keys of mixed types.
  const Json& value = common::member(decision, key);
  if (value.is_number_float()) return round_to(value.get<double>(), 3);
  return value;
}

// Shared by the success and veto records, so a key added here shows up in both. The block record
// builds its own features object and needs a separate change.
Json features_json(const TracePairFeatures& f) {
  return Json{{"semantic", r3(f.semantic)},          {"gapSec", r3(f.gap_sec)},
              {"overlap", opt(f.overlap)},           {"overlapRatio", r3(f.overlap_ratio)},
              {"lengthRatio", r3(f.length_ratio)},   {"ngram2", r3(f.ngram2)},
              {"partialScore", r3(f.partial_score)}, {"partialDetail", f.partial_detail}};
}

// Folds three ways of saying "no override" (unset, empty, the exact word "none") into null, so
// readers have one case to test.
Json override_path_json(const std::optional<std::string>& path) {
  if (!path || path->empty() || *path == "none") return Json();
  return *path;
}

}  // namespace

void append_capped_trace(Json& stats, const std::string& trace_key, const std::string& dropped_key,
                         const Json& item, long long limit, bool enabled) {
  // The type check on stats must come before the lookups and the keyed write below, which need an
  // object.
  if (!enabled || !stats.is_object() || !item.is_object()) return;
  auto it = stats.find(trace_key);
  if (it == stats.end() || !it->is_array()) return;
  // The size is cast to signed because limit is signed: compared as unsigned, a limit of -1 would
  // turn into a huge number and lift the cap. As written, a limit of 0 or less drops every item.
  if (static_cast<long long>(it->size()) >= limit) {
    // Indexing inserts a null entry when the counter is missing, and to_int then falls back to 0,
    // so the first drop writes 1. The insertion may disturb iterators, so the list iterator is not
    // used after this point.
    Json& dropped = stats[dropped_key];
    dropped = common::to_int(dropped, 0) + 1;
    return;
  }
  it->push_back(item);
}

// Has no enabled flag, so a caller with tracing switched off must not call it, or drops are still
// counted. Calling append_capped_trace after a true result would count the same item twice. With a
// limit of 2 and two stored items it returns true and adds 1; with one stored item it returns
// false and changes nothing.
bool count_trace_past_cap(Json& stats, const std::string& trace_key, const std::string& dropped_key,
                          long long limit) {
  if (!stats.is_object()) return false;
  auto it = stats.find(trace_key);
  // A missing list also gives false, which does not promise that an append will succeed:
  // append_capped_trace ignores that case too.
  if (it == stats.end() || !it->is_array() || static_cast<long long>(it->size()) < limit) return false;
  Json& dropped = stats[dropped_key];
  dropped = common::to_int(dropped, 0) + 1;
  return true;
}

// Unset indexes are written as -1, not as null.
Json KeepPick::to_json() const {
  return Json{{"keepIndex", keep_index}, {"dropIndex", drop_index}};
}

// The result depends on argument order, so callers wanting both views call it twice with the lists
// swapped.
Json build_global_pair_orient_metrics(const TokenList& tokens_left, const TokenList& tokens_right,
                                      std::optional<double> sem_score) {
  // Returns the same six keys as the normal path, so readers need no special case for empty lists.
  if (tokens_left.empty() || tokens_right.empty()) {
    return Json{{"partialScore", 0.0}, {"partialDetail", Json{{"reason", "empty_tokens"}}},
                {"containTok", 0.0},   {"prefixRatio", 0.0},
                {"suffixRatio", 0.0},  {"edgeRatio", 0.0}};
  }
  // The sets are passed by pointer below, so they must match the two lists in order and outlive
  // the scoring call.
  const TokenSet left_set = TokenSet::of(tokens_left);
  const TokenSet right_set = TokenSet::of(tokens_right);
  const auto [score, detail] =
      hybrid_partial_score(tokens_left, tokens_right, Json(sem_score.value_or(0.0)), &left_set, &right_set);
  const double prefix = prefix_chain_stats(tokens_left, tokens_right, 2).ratio;
  const double suffix = suffix_chain_stats_local(tokens_left, tokens_right, 2).ratio;
  // Replaces a null or empty detail with a reason, so partialDetail is never blank; containTok
  // falls back to 0.0 when the detail lacks it.
  const bool has_detail = detail.is_object() && !detail.empty();
  return Json{{"partialScore", round_to(score, 3)},
              {"partialDetail", has_detail ? detail : Json{{"reason", "none"}}},
              {"containTok", round_to(common::to_float(common::member(detail, "containTok"), 0.0), 3)},
              {"prefixRatio", round_to(prefix, 3)},
              {"suffixRatio", round_to(suffix, 3)},
              {"edgeRatio", round_to(std::max(prefix, suffix), 3)}};
}

Json build_invariant_block_trace_payload(const InvariantBlockTraceInputs& in) {
  // A static empty list gives the references below something lasting to bind to when a pointer is
  // null; both orientations then report empty_tokens.
  static const TokenList none;
  const TokenList& a_tokens = in.a_tokens ? *in.a_tokens : none;
  const TokenList& b_tokens = in.b_tokens ? *in.b_tokens : none;
  const TracePairFeatures& f = in.features;
  // Leaves out the partial score and detail held in the features struct; this record takes them
  // from the input's own fields and writes them in the context below. An unset semantic is null
  // here but counts as 0.0 inside the two orientations.
  Json features = Json{{"semantic", r3(f.semantic)},
                       {"gapSec", r3(f.gap_sec)},
                       {"overlap", opt(f.overlap)},
                       {"overlapRatio", r3(f.overlap_ratio)},
                       {"lengthRatio", r3(f.length_ratio)},
                       {"ngram2", r3(f.ngram2)},
                       {"orientationAB", build_global_pair_orient_metrics(a_tokens, b_tokens, f.semantic)},
                       {"orientationBA", build_global_pair_orient_metrics(b_tokens, a_tokens, f.semantic)}};
  Json context = Json{{"dropIsGroupKeep", in.drop_is_group_keep},
                      {"evidenceOk", in.evidence_ok},
                      {"strongRebindOk", in.strong_rebind_ok},
                      {"nearPairRebindOk", in.near_pair_rebind_ok},
                      {"nearPartialRebindOk", in.near_partial_rebind_ok},
                      {"tailContainmentRebindOk", in.tail_containment_rebind_ok},
                      {"completeTailRebindOk", in.complete_tail_rebind_ok},
                      {"tailContainmentAggressiveRebindOk", in.tail_containment_aggressive_rebind_ok},
                      {"forceEvidenceOk", in.force_evidence_ok},
                      {"allowKeepLockOverride", in.allow_keep_lock_override},
                      {"semHit", in.sem_hit},
                      {"partialHit", in.partial_hit},
                      {"overlapHit", in.overlap_hit},
                      {"ngramHit", in.ngram_hit},
                      {"gapHit", in.gap_hit},
                      {"partialScore", round_to(in.partial_score, 3)},
                      {"partialDetail", in.partial_detail},
                      {"tailContainmentEdgeRatio", round_to(in.tail_containment_edge_ratio, 3)}};
  // The tailContainmentAggressive entry is constant and ignores the inputs; the flag measured for
  // the pair is tailContainmentAggressiveRebindOk in the context.
  return Json{{"aIndex", in.a_index},
              {"bIndex", in.b_index},
              {"aText", snippet(in.a_text)},
              {"bText", snippet(in.b_text)},
              {"pickBefore", in.pick_before.to_json()},
              {"pickAfter", in.pick_after.to_json()},
              {"features", std::move(features)},
              {"invariantBlockedReason", in.blocked_reason},
              {"invariantContext", std::move(context)},
              {"tailContainmentAggressive", Json{{"preferredActivated", false},
                                                 {"preferredRejectReason", "removed_by_cleanup"},
                                                 {"keepLockActivated", false},
                                                 {"keepLockRejectReason", "removed_by_cleanup"}}}};
}

Json build_global_success_trace_payload(const SuccessTraceInputs& in) {
  const Json& decision = in.decision;
  const Json policy = common::member(decision, "keepPolicy");
  // A non-empty reassign reason takes the place of the decision's policy in keepPolicy and
  // policy_stage_after, while policy_stage_before keeps the original. With policy "p" and reason
  // "r" the three read "r", "r" and "p"; with no reason all three read "p".
  const bool reassigned = !in.reassign_reason.empty();
  Json trace = Json::object();
  trace["eventType"] = in.event_type;
  trace["reason"] = in.reason.empty() ? "global_dedup" : in.reason;
  trace["overridePath"] = override_path_json(in.override_path);
  trace["aIndex"] = in.a_index;
  trace["bIndex"] = in.b_index;
  trace["aText"] = snippet(in.a_text);
  trace["bText"] = snippet(in.b_text);
  trace["pickBefore"] = in.pick_before.to_json();
  trace["pickAfter"] = in.pick_after.to_json();
  trace["keepPolicy"] = reassigned ? Json(in.reassign_reason) : policy;
  trace["policy_stage_before"] = policy;
  trace["policy_stage_after"] = reassigned ? Json(in.reassign_reason) : policy;
  // Each key has the same name in the decision record and in the trace, so renaming one in the
  // decision means changing it here as well.
  for (const char* key :
       {"headContamination", "tailGain", "headShiftWords", "tailTokenAdvantage", "nearPairLockApplied",
        "nearPairLockSkipReason", "completionSignalA", "completionSignalB", "completionSignalDelta",
        "headContaminationScoreA", "headContaminationScoreB"}) {
    trace[key] = decision_number(decision, key);
  }
  trace["dropWasGroupKeep"] = opt(in.drop_was_group_keep);
  trace["group_keep_overridden"] = in.group_keep_overridden;
  trace["features"] = features_json(in.features);
  // Unset and empty both become null, but unlike the override path the word "none" is kept as
  // text.
  const bool empty_reassign_reason = !in.invariant_reassign_reason || in.invariant_reassign_reason->empty();
  trace["invariantContext"] =
      Json{{"dropWasGroupKeep", opt(in.ctx_drop_was_group_keep)},
           {"invariantReassigned", opt(in.invariant_reassigned)},
           {"invariantReassignReason", empty_reassign_reason ? Json() : Json(*in.invariant_reassign_reason)},
           {"completeTailRebindOk", opt(in.complete_tail_rebind_ok)},
           {"nearPairRebindOk", opt(in.near_pair_rebind_ok)},
           {"nearPartialRebindOk", opt(in.near_partial_rebind_ok)},
           {"tailContainmentRebindOk", opt(in.tail_containment_rebind_ok)},
           {"usedTemplateRule", opt(in.used_template_rule)}};
  return trace;
}

// Carries no text snippets, unlike the two other records, so a reader has to find the pair by its
// indexes.
Json build_guard_veto_sample(const GuardVetoInputs& in) {
  Json sample = Json::object();
  sample["eventType"] = in.event_type;
  sample["reason"] = in.reason;
  sample["overridePath"] = override_path_json(in.override_path);
  sample["aIndex"] = in.a_index;
  sample["bIndex"] = in.b_index;
  sample["pickBefore"] = in.pick_before.to_json();
  sample["pickAfter"] = in.pick_after.to_json();
  sample["features"] = features_json(in.features);
  // Without pair context the invariantContext key is absent altogether rather than null, so
  // readers must test for its presence.
  if (in.pair_context) {
    const bool empty_reason = !in.invariant_reassign_reason || in.invariant_reassign_reason->empty();
    sample["invariantContext"] =
        Json{{"invariantReassigned", opt(in.invariant_reassigned)},
             {"invariantReassignReason", empty_reason ? Json() : Json(*in.invariant_reassign_reason)},
             {"dropWasGroupKeep", opt(in.drop_was_group_keep)}};
  }
  sample["guardMeta"] = in.guard_meta;
  return sample;
}

}  // namespace sonotrim::cleaner
