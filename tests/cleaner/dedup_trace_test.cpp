/*
 * Feeds small hand-made inputs to the functions that record why a pair was removed, blocked or
 * vetoed, and compares the JSON they produce. The payload builders return a new object, while the
 * capped append and the summary diagnostics write into one the caller passes in. Much of what is
 * checked is the form of edge values: what is rounded, cut short, set to null or left out. Each
 * test makes its own inputs, so their order does not matter.
 */
#include "cleaner/dedup_trace.hpp"

#include <gtest/gtest.h>

#include "cleaner/diagnostics.hpp"

namespace sonotrim::cleaner {
namespace {

TEST(DedupTraceTest, CappedAppend) {
  // With a cap of 0 nothing is stored and both calls count as dropped. The counter does not exist
  // beforehand, so the first drop has to create it.
  Json stats = {{"traces", Json::array()}};
  const Json item = {{"a", 1}};
  append_capped_trace(stats, "traces", "dropped", item, 0, true);
  append_capped_trace(stats, "traces", "dropped", item, 0, true);
  EXPECT_EQ(stats["traces"].size(), 0u);
  EXPECT_EQ(stats["dropped"], 2);

  // Three calls that must change nothing: tracing switched off, a target list that is absent, and
  // an item that is an array instead of an object. Comparing the whole object also shows that no
  // "dropped" counter and no "missing" list appear.
  Json off = {{"traces", Json::array()}};
  append_capped_trace(off, "traces", "dropped", item, 5, false);
  append_capped_trace(off, "missing", "dropped", item, 5, true);
  append_capped_trace(off, "traces", "dropped", Json::array(), 5, true);
  EXPECT_EQ(off, (Json{{"traces", Json::array()}}));

  Json two = {{"traces", Json::array()}, {"dropped", 0}};
  for (int i = 0; i < 3; ++i) append_capped_trace(two, "traces", "dropped", item, 2, true);
  EXPECT_EQ(two["traces"].size(), 2u);
  EXPECT_EQ(two["dropped"], 1);
}

TEST(DedupTraceTest, OrientationMetrics) {
  // One empty token list is enough to give zeros throughout, even with 0.9 as the third argument.
  // Comparing the dumped text pins the key order and the 0.0 form as well, which a comparison of
  // values would not do for the numbers.
  const Json empty = build_global_pair_orient_metrics({}, {"мы"}, 0.9);
  EXPECT_EQ(
      empty.dump(),
      R"({"partialScore":0.0,"partialDetail":{"reason":"empty_tokens"},"containTok":0.0,"prefixRatio":0.0,)"
      R"("suffixRatio":0.0,"edgeRatio":0.0})");

  // The second list is the first with one extra word in front. All three words are contained in
  // it, so containTok is 1. Read from the front, "мы" meets "и" and the prefix fails at once; read
  // from the back, all three words match. The edge ratio comes out as the larger of the two.
  const Json m =
      build_global_pair_orient_metrics({"мы", "идем", "домой"}, {"и", "мы", "идем", "домой"}, std::nullopt);
  EXPECT_EQ(m["containTok"], 1.0);
  EXPECT_EQ(m["prefixRatio"], 0.0);
  EXPECT_EQ(m["suffixRatio"], 1.0);
  EXPECT_EQ(m["edgeRatio"], 1.0);
  EXPECT_TRUE(m["partialDetail"].contains("containTok"));
}

TEST(DedupTraceTest, TraceRecordsRoundTruncateAndNullEmptyValues) {
  // The inputs are picked to show each conversion: 200 characters are cut to 160, 0.87654 becomes
  // 0.877 and 0.12345 becomes 0.123. The gap and the tokens stay unset, which must give null and
  // the "empty_tokens" reason.
  InvariantBlockTraceInputs block;
  block.a_index = 1;
  block.b_index = 4;
  block.a_text = std::string(200, 'a');
  block.pick_before = {4, 1};
  block.pick_after = {4, 1};
  block.features.semantic = 0.87654;
  block.features.overlap = 3;
  block.blocked_reason = "insufficient_evidence";
  block.partial_score = 0.12345;
  const Json b = build_invariant_block_trace_payload(block);
  EXPECT_EQ(b["aText"].get<std::string>().size(), 160u);
  EXPECT_EQ(b["features"]["semantic"], 0.877);
  EXPECT_TRUE(b["features"]["gapSec"].is_null());
  EXPECT_EQ(b["features"]["orientationAB"]["partialDetail"]["reason"], "empty_tokens");
  EXPECT_EQ(b["invariantContext"]["partialScore"], 0.123);
  EXPECT_EQ(b["tailContainmentAggressive"]["keepLockRejectReason"], "removed_by_cleanup");

  SuccessTraceInputs ok;
  // The path "none" is written as null, not as text. No reassign reason is set yet, so the policy
  // of the decision is also the stage after.
  ok.override_path = "none";
  ok.decision = {{"keepPolicy", "longer"}, {"tailGain", 0.33333}, {"headShiftWords", nullptr}};
  const Json plain = build_global_success_trace_payload(ok);
  EXPECT_EQ(plain["reason"], "global_dedup");
  EXPECT_TRUE(plain["overridePath"].is_null());
  EXPECT_EQ(plain["keepPolicy"], "longer");
  EXPECT_EQ(plain["policy_stage_after"], "longer");
  EXPECT_EQ(plain["tailGain"], 0.333);
  EXPECT_TRUE(plain["headShiftWords"].is_null());
  EXPECT_TRUE(plain["invariantContext"]["invariantReassigned"].is_null());

  // A reassign reason takes over keepPolicy and the later stage, while the earlier stage still
  // holds "longer" from the decision. An empty reason string becomes null.
  ok.reassign_reason = "invariant_reassign";
  ok.invariant_reassign_reason = "";
  const Json reassigned = build_global_success_trace_payload(ok);
  EXPECT_EQ(reassigned["keepPolicy"], "invariant_reassign");
  EXPECT_EQ(reassigned["policy_stage_before"], "longer");
  EXPECT_EQ(reassigned["policy_stage_after"], "invariant_reassign");
  EXPECT_TRUE(reassigned["invariantContext"]["invariantReassignReason"].is_null());

  GuardVetoInputs veto;
  veto.event_type = "cluster_guard_veto";
  // Without pair context the invariantContext key is absent altogether, whereas an unset feature
  // such as lengthRatio stays present as null.
  veto.pair_context = false;
  veto.guard_meta = {{"guard", "protected_drop"}};
  const Json v = build_guard_veto_sample(veto);
  EXPECT_FALSE(v.contains("invariantContext"));
  EXPECT_TRUE(v["features"]["lengthRatio"].is_null());
  EXPECT_EQ(v["guardMeta"]["guard"], "protected_drop");
}

TEST(SummaryDiagnosticsTest, RepeatedTrigramMassAndAlerts) {
  // Phrases 0 and 1 repeat "a b c d"; the cut keeps 1 and 2.
  const std::vector<TokenList> tokens = {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"e", "f"}};
  // The getter returns a reference into `tokens`, so that list has to outlive the call below.
  const PhraseTokenGetter getter = [&](std::size_t i) -> const TokenList& { return tokens[i]; };
  const Json stub = {{"removed", 2}};
  // Examples 0 and 2 are rejected, but only the first comes back: this call passes 1 where the
  // later ones pass 10.
  const Json candidates = {{"partialScoreAccepted", 0},
                           {"partialExamples", Json::array({Json{{"accepted", false}, {"i", 0}},
                                                            Json{{"accepted", true}, {"i", 1}},
                                                            Json{{"accepted", false}, {"i", 2}}})}};
  // The alert is in the list before the call and must still be there just once afterwards.
  Json summary = {{"alerts", Json::array({"partial_channel_dead"})}};
  // Trigrams run across phrase borders. The full stream has eight, two of them second occurrences;
  // the kept stream a b c d e f has four, all different. The reduction is (2 - 0) / 2, or 100
  // percent.
  apply_summary_diagnostics(summary, {1, 2}, tokens.size(), getter, Json::array(), candidates, Json::object(),
                            1, stub);
  // Full stream a b c d a b c d e f: "a b c" and "b c d" twice -> mass 2; kept stream has none.
  EXPECT_EQ(summary["diagnostics"],
            (Json{{"duplicateReductionPct", 100.0}, {"duplicatesOriginal", 2}, {"duplicatesCut", 0}}));
  EXPECT_EQ(summary["diagnosticsV2"]["rep3"], 0);
  EXPECT_EQ(summary["alerts"], Json::array({"partial_channel_dead"}));
  EXPECT_EQ(summary["partialRejectedExamples"], Json::array({Json{{"accepted", false}, {"i", 0}}}));
  EXPECT_EQ(summary["stubSuppression"], stub);
  EXPECT_EQ(summary["residualMismatch"]["isMismatch"], false);

  // Four distinct kept trigrams that repeat, no residual pair: a mismatch.
  const std::vector<TokenList> loop = {{"x", "y", "z", "w", "x", "y", "z", "w", "x", "y"}};
  const PhraseTokenGetter loop_getter = [&](std::size_t i) -> const TokenList& { return loop[i]; };
  Json mismatch = Json::object();
  apply_summary_diagnostics(mismatch, {0}, 1, loop_getter, Json::array(), {{"partialScoreAccepted", 3}},
                            Json::object(), 10, Json::object());
  // Ten words give eight trigrams: xyz, yzw, zwx and wxy, each twice. The count is of distinct
  // repeated trigrams, so it is 4 and not 8.
  EXPECT_EQ(mismatch["residualMismatch"]["repeat3grams"], 4);
  EXPECT_EQ(mismatch["residualMismatch"]["isMismatch"], true);
  // The only phrase is kept, so the cut has the same repeats as the original and nothing was
  // reduced.
  EXPECT_EQ(mismatch["diagnostics"]["duplicateReductionPct"], 0.0);
  EXPECT_EQ(mismatch["alerts"], Json::array());
  EXPECT_FALSE(mismatch.contains("partialRejectedExamples"));

  Json plain = Json::object();
  const std::vector<TokenList> unique = {{"a", "b", "c"}};
  const PhraseTokenGetter unique_getter = [&](std::size_t i) -> const TokenList& { return unique[i]; };
  apply_summary_diagnostics(plain, {0}, 1, unique_getter, Json::array({Json::array({0, 1})}),
                            {{"partialScoreAccepted", 1}}, Json::object(), 10, Json::object());
  // Three words make a single trigram, so the original mass is 0. The percentage must then be 0.0
  // and not the result of a division by zero.
  EXPECT_EQ(plain["diagnosticsV2"],
            (Json{{"dupMassOriginal", 0}, {"dupMassCut", 0}, {"dupReductionPctV2", 0.0}, {"rep3", 0}}));
  EXPECT_EQ(plain["residualMismatch"]["residualCount"], 1);
}

}  // namespace
}  // namespace sonotrim::cleaner
