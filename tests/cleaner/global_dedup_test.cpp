#include "cleaner/global_dedup.hpp"

#include <gtest/gtest.h>

#include "dedup_fixture.hpp"

namespace sonotrim::cleaner {
namespace {

using testing_support::DedupRun;
using testing_support::Take;

std::string reason_of(const DedupRun& run, std::size_t idx) {
  const Json* p = run.provenance(idx);
  return p ? (*p)["reason"].get<std::string>() : std::string("kept");
}

// Eight words; the second half of each reappears in the next in reverse order, so neighbours
// share half their tokens but no bigram.
const char* const kChainA = "кошка собака лошадь корова овца коза курица утка";
const char* const kChainB = "утка курица коза овца машина дорога город река";
const char* const kChainC = "река город дорога машина окно стена крыша дверь";

TEST(GlobalDedupTest, ShortTemplateRemovesWithoutSimilarity) {
  // Orthogonal vectors: only the template rule can accept the pair, 20 s apart.
  DedupRun run({{"мы идем домой сейчас", 0.0, 0.0}, {"мы идем домой сейчас", 20.0, 90.0}});
  run_global_dedup_pass(run.state);
  EXPECT_TRUE(run.state.removed[0]);
  EXPECT_FALSE(run.state.removed[1]);
  EXPECT_EQ(run.state.removed_count, 1);
  const Json* p = run.provenance(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["removedByPass"], "global_dedup");
  EXPECT_EQ((*p)["reason"], "pairwise_global_dedup_template");
  EXPECT_EQ((*p)["pairedWithIndex"], 1);
  const Json& pass2 = run.state.values["pass2_stats"];
  EXPECT_EQ(pass2["shortTemplateRemovedByRule"], 1);
  EXPECT_EQ(pass2["shortSemanticBypassAccepted"], 1);
  EXPECT_EQ(pass2["removedByScore"], 1);
  EXPECT_EQ(run.stats()["pairsRemoved"], 1);
  EXPECT_EQ(run.stats()["removedIndices"], Json::array({0}));
  const Json& traces = run.stats()["successPairTraces"];
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0]["eventType"], "pair_removed");
  EXPECT_EQ(traces[0]["keepPolicy"], "keep_last_b");
  EXPECT_TRUE(traces[0]["features"]["semantic"].is_null());
  EXPECT_EQ(run.state.values["short_template_max_words"], 6);
}

TEST(GlobalDedupTest, DisabledPassOnlyReportsItsSettings) {
  DedupRun run({{"мы идем домой сейчас", 0.0}, {"мы идем домой сейчас", 5.0}},
               Json{{"retakeGlobalDedupEnabled", false}});
  run_global_dedup_pass(run.state);
  EXPECT_EQ(run.state.removed_count, 0);
  EXPECT_EQ(run.stats()["enabled"], false);
  EXPECT_EQ(run.stats()["pairsChecked"], 0);
  EXPECT_DOUBLE_EQ(run.stats()["softGapSec"].get<double>(), 1.2);
  EXPECT_EQ(run.stats()["reassignThresholds"]["nearPairMinWords"], 3);
  EXPECT_NEAR(run.state.values["global_sem_threshold"].get<double>(), 0.59, 1e-12);
}

TEST(GlobalDedupTest, PartialCandidateBeyondTheSoftGapIsBlocked) {
  // Same opening, different content: a partial take, but neither a lexical duplicate nor a template.
  DedupRun run({{"мы пошли в магазин за хлебом и молоком вчера вечером", 0.0, 0.0},
                {"мы пошли гулять по парку с собакой долго очень спокойно", 6.0, 0.0}});
  ASSERT_TRUE(run.state.pairwise_cache->partial_candidate(0, 1));
  ASSERT_GT(run.state.pairwise_cache->gap_sec(0, 1), 1.2);
  run_global_dedup_pass(run.state);
  EXPECT_EQ(run.state.removed_count, 0);
  EXPECT_EQ(run.stats()["softGapBlocked"], 1);
  EXPECT_EQ(run.state.values["pass2_stats"]["globalPassSoftGapBlocked"], 1);
}

TEST(GlobalDedupTest, LastSurvivorOfAGroupIsPreservedBySwapping) {
  // The keep choice keeps the longer take 0 and drops take 2, the only member of its group;
  // take 0's group still has take 1, so the pair swaps and take 0 goes.
  DedupRun run({{"мы идем домой мы идем домой мы идем домой сегодня", 0.0, 0.0, 0, true},
                {"совсем другое предложение про погоду", 4.0, 90.0, 0},
                {"мы идем домой мы идем домой сегодня", 7.0, 10.0, 1, true}});
  run_global_dedup_pass(run.state);
  EXPECT_TRUE(run.state.removed[0]);
  EXPECT_FALSE(run.state.removed[2]);
  EXPECT_EQ(run.provenance(0)->at("pairedWithIndex"), 2);
  EXPECT_EQ(run.stats()["invariantReassigned"], 1);
  EXPECT_EQ(run.stats()["successPairTraces"][0]["keepPolicy"], "preserve_group_survivor_swap");
  EXPECT_EQ(run.stats()["successPairTraces"][0]["policy_stage_before"], "keep_longer_a");
}

TEST(GlobalDedupTest, PreserveSwapRefusedWhenTheKeepIsClearlyBetter) {
  // Take 2 ends on a dangling "и" and has two words fewer: keeping it instead is refused.
  DedupRun run({{"мы идем домой через старый парк сегодня вечером", 0.0, 0.0, 0, true},
                {"совсем другое предложение про погоду", 4.0, 90.0, 0},
                {"мы идем домой через старый и", 7.0, 10.0, 1, true}});
  run_global_dedup_pass(run.state);
  EXPECT_EQ(run.state.removed_count, 0);
  EXPECT_EQ(run.stats()["preserveSwapQualityBlocked"], 1);
  EXPECT_EQ(run.stats()["invariantBlocked"], 1);
}

TEST(GlobalDedupTest, LastSurvivorsNeedEvidenceToGo) {
  // Two identical takes 1 s apart, each the only member of its group.
  const char* text = "мы идем домой сегодня вечером через парк";
  struct Case {
    double angle_deg;          // 36.87 gives similarity 0.8, 53.13 gives 0.6
    bool first_is_group_keep;  // the dropped take is take 0
    const char* reason;
    const char* override_path;
    const char* blocked;
  };
  const Case cases[] = {
      {36.87, true, "pairwise_global_dedup_invariant_forced", "near_pair_keep_lock", nullptr},
      {53.13, true, "kept", nullptr, "keep_lock_override_not_allowed"},
      {53.13, false, "pairwise_global_dedup_invariant_forced", "evidence_only", nullptr},
  };
  for (const Case& c : cases) {
    DedupRun run({{text, 0.0, 0.0, 0, c.first_is_group_keep}, {text, 3.1, c.angle_deg, 1, true}});
    run_global_dedup_pass(run.state);
    EXPECT_EQ(reason_of(run, 0), c.reason) << c.angle_deg;
    EXPECT_FALSE(run.state.removed[1]);
    if (c.override_path) {
      EXPECT_EQ(run.provenance(0)->at("overridePath"), c.override_path);
      EXPECT_EQ(run.stats()["invariantForcedByEvidence"], 1);
      ASSERT_EQ(run.stats()["invariantForcedSamples"].size(), 1u);
    } else {
      ASSERT_EQ(run.stats()["invariantBlockedPairTraces"].size(), 1u);
      EXPECT_EQ(run.stats()["invariantBlockedPairTraces"][0]["invariantBlockedReason"], c.blocked);
      EXPECT_EQ(run.stats()["invariantKeepLockBlocked"], 1);
    }
  }
}

TEST(GlobalDedupTest, ProtectedDropNeedsStrongEvidenceAtRange) {
  // Half the tokens shared, no bigram: a lexical duplicate with weak wording evidence, 9 s away.
  const Json strict_partial = {{"retakeGlobalGroupScoreProtectedGuardMinPartial", 0.95}};
  DedupRun vetoed({{kChainA, 0.0, 0.0}, {kChainB, 11.4, 40.0}}, strict_partial);
  vetoed.state.protected_drops[0] = Json{{"guardDecision", "block_unique_content"}};
  run_global_dedup_pass(vetoed.state);
  EXPECT_EQ(vetoed.state.removed_count, 0);
  EXPECT_EQ(vetoed.stats()["groupScoreProtectedDropVetoes"], 1);
  const Json& veto = vetoed.stats()["guardVetoSamples"].at(0);
  EXPECT_EQ(veto["reason"], "group_score_protected_downstream_veto");
  EXPECT_EQ(veto["guardMeta"]["groupScoreGuardMeta"]["guardDecision"], "block_unique_content");

  // The same drop without protection passes the pass's own rules; it still stays, because half
  // of its words (кошка собака лошадь корова) are in no other phrase.
  DedupRun unprotected({{kChainA, 0.0, 0.0}, {kChainB, 11.4, 40.0}}, strict_partial);
  run_global_dedup_pass(unprotected.state);
  EXPECT_EQ(reason_of(unprotected, 0), "kept");
  EXPECT_EQ(unprotected.state.unique_content.blocked_by_pass["global_dedup"], 1);
  // The pass's own rules alone, with the unique-content check off, let it go.
  DedupRun rules_only({{kChainA, 0.0, 0.0}, {kChainB, 11.4, 40.0}}, strict_partial);
  rules_only.state.unique_content.settings.enabled = false;
  run_global_dedup_pass(rules_only.state);
  EXPECT_EQ(reason_of(rules_only, 0), "pairwise_global_dedup");

  // Strong evidence (similarity 0.94 with a relaxed overlap minimum) bypasses the guard.
  Json strong_options = strict_partial;
  strong_options["retakeGlobalGroupScoreProtectedGuardStrongOverlapRatioMin"] = 0.5;
  strong_options["retakeGlobalGroupScoreProtectedGuardStrongPartialMin"] = 0.3;
  DedupRun strong({{kChainA, 0.0, 0.0}, {kChainB, 11.4, 20.0}}, strong_options);
  strong.state.protected_drops[0] = Json::object();
  strong.state.unique_content.settings.enabled = false;  // the chains carry words of their own
  run_global_dedup_pass(strong.state);
  EXPECT_EQ(reason_of(strong, 0), "pairwise_global_dedup");
  EXPECT_EQ(strong.stats()["groupScoreProtectedStrongBypasses"], 1);
}

TEST(GlobalDedupTest, ShortPhraseGluedBetweenNeighboursIsNotRemovedFromAfar) {
  // Take 1 (4 words) sits 0.1 s after take 0 and 0.15 s before take 2, shares nothing with them,
  // and is matched 12 s later by its reversed wording (lexical and semantic gates, no template).
  struct Case {
    double next_start;
    bool vetoed;
  };
  for (const Case c : {Case{2.65, true}, Case{3.2, false}}) {
    DedupRun run({{"мы пришли сюда утром", 0.0, 80.0},
                  {"красный синий зеленый желтый", 1.3, 0.0},
                  {"потом ушли домой вечером", c.next_start, -80.0},
                  {"желтый зеленый синий красный", 14.5, 40.0}});
    run_global_dedup_pass(run.state);
    EXPECT_EQ(run.state.removed[1], !c.vetoed) << c.next_start;
    EXPECT_EQ(run.stats()["longGapBridgeVetoes"], c.vetoed ? 1 : 0) << c.next_start;
    if (c.vetoed) {
      const Json& meta = run.stats()["guardVetoSamples"].at(0)["guardMeta"]["bridgeMeta"];
      EXPECT_EQ(meta["prevIndex"], 0);
      EXPECT_EQ(meta["nextIndex"], 2);
      EXPECT_DOUBLE_EQ(meta["gapNextSec"].get<double>(), 0.15);
    }
  }
}

TEST(GlobalDedupTest, ClusterPassResolvesChainsThePairPassVetoed) {
  // a ~ b and b ~ c, 19.6 s apart each (the weak-evidence guard vetoes both pairs); a and c share
  // nothing. With a soft gap wide enough to link them, the cluster keeps the last take.
  const Json options = {{"retakeGlobalSoftGapSec", 30.0},
                        {"retakeGlobalPairwiseLongGapWeakEvidenceMinPartial", 0.95}};
  struct Case {
    long long b_group;  // b alone in a group is its last survivor and stays
    const char* b_reason;
  };
  for (const Case c : {Case{-1, "cluster_global_dedup"}, Case{0, "kept"}}) {
    DedupRun run({{kChainA, 0.0, 0.0}, {kChainB, 22.0, 40.0, c.b_group, true}, {kChainC, 44.0, 80.0}},
                 options);
    // The chains carry words of their own; this is about the pass's own rules.
    run.state.unique_content.settings.enabled = false;
    run_global_dedup_pass(run.state);
    EXPECT_EQ(run.stats()["longGapWeakEvidenceVetoes"], 2);
    EXPECT_EQ(run.state.values["pass2_stats"]["clusterComponents"], 1);
    EXPECT_EQ(reason_of(run, 0), "cluster_global_dedup");
    EXPECT_EQ(run.provenance(0)->at("pairedWithIndex"), 2);
    EXPECT_EQ(reason_of(run, 1), c.b_reason);
    EXPECT_FALSE(run.state.removed[2]);
  }
}

TEST(GlobalDedupTest, ClusterPassKeepsAProtectedTakeWithWeakEvidence) {
  // The chain of the test above with a longer first take, which the keep choice then keeps. The
  // last take shares no word with it; protected by the group-score guard, it stays.
  const Json options = {{"retakeGlobalSoftGapSec", 30.0},
                        {"retakeGlobalPairwiseLongGapWeakEvidenceMinPartial", 0.95}};
  const std::string longer = std::string(kChainA) + " гусь индюк";
  for (bool protect : {false, true}) {
    DedupRun run({{longer, 0.0, 0.0}, {kChainB, 22.0, 40.0, -1, true}, {kChainC, 44.0, 80.0}}, options);
    run.state.unique_content.settings.enabled = false;
    if (protect) run.state.protected_drops[2] = Json{{"guardDecision", "block_unique_content"}};
    run_global_dedup_pass(run.state);
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    EXPECT_EQ(reason_of(run, 0), "kept");
    EXPECT_EQ(reason_of(run, 1), "cluster_global_dedup");
    EXPECT_EQ(reason_of(run, 2), protect ? "kept" : "cluster_global_dedup");
    EXPECT_EQ(run.stats()["groupScoreProtectedDropVetoes"], protect ? 1 : 0);
    if (!protect) continue;
    ASSERT_FALSE(run.stats()["guardVetoSamples"].empty());
    Json veto = run.stats()["guardVetoSamples"].back();
    ASSERT_EQ(veto["eventType"], "cluster_guard_veto");
    EXPECT_EQ(veto["reason"], "group_score_protected_cluster_veto");
    EXPECT_EQ(veto["bIndex"], 2);
    EXPECT_EQ(veto["guardMeta"]["groupScoreGuardMeta"]["guardDecision"], "block_unique_content");
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
