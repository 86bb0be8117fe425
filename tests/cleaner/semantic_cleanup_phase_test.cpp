/*
 * Runs run_cleanup_phase on small hand-built states and checks which phrases end up removed, the
 * pass and reason recorded for them, and the counters left in state->values. The cases exercise
 * stub suppression, the tie-last pass, head and tail cleanup, and the rescue that puts a removed
 * clause back. As these all work on the same removed flags, several tests switch neighbouring
 * passes off through the options, so that a result can be traced to one of them.
 */
#include "cleaner/semantic_cleanup_phase.hpp"

#include <gtest/gtest.h>

#include "cleaner/phase_fixture.hpp"

namespace sonotrim::cleaner {
namespace {

using testing::make_state;
using testing::provenance_of;

// Seven words. The stubs below repeat its opening: "мы сегодня" exactly, "мы и" only in its first
// word.
const char* kLong7 = "мы сегодня поговорим о новых функциях программы";

TEST(CleanupPhaseTest, PrefixStubIsRemovedEvenWhenTheLongTakeIsRemoved) {
  for (bool long_removed : {false, true}) {
    auto state = make_state({{"мы сегодня", 0.0, 0.8}, {kLong7, 3.8, 7.0}});
    // Taking the long phrase out beforehand shows that a stub is still matched against a take that
    // is itself gone. The total is then 2: this removal plus the stub's.
    if (long_removed) state->remove_phrase(1, "global_dedup", "test");
    run_cleanup_phase(*state);
    EXPECT_TRUE(state->removed[0]) << long_removed;
    const Json payload = provenance_of(*state, 0);
    EXPECT_EQ(payload["removedByPass"], "stub_suppression");
    EXPECT_EQ(payload["reason"], "prefix_retake_longer");
    EXPECT_EQ(payload["pairedWithIndex"], 1);
    const Json& stub = state->values["stub_suppression"];
    EXPECT_EQ(stub["prefixMatched"], 1);
    ASSERT_EQ(stub["samples"].size(), 1u);
    EXPECT_EQ(stub["samples"][0]["longRemoved"], long_removed);
    // Comparing the dump fixes the key order as well as the values. The guard lets the removal
    // through because a stub of two words is below its minimum length.
    EXPECT_EQ(stub["samples"][0]["guardDecision"].dump(),
              R"({"enabled":true,"allowed":true,"decision":"short_below_min_words","shortWords":2})");
    EXPECT_EQ(state->removed_count, long_removed ? 2 : 1);
  }
}

TEST(CleanupPhaseTest, StopwordTailStubMatchesTheSentenceItBegins) {
  // "мы и" is not a plain prefix, since the sentence goes on with "сегодня"; it matches only once
  // the trailing stopword is set aside.
  auto state = make_state({{"мы и", 0.0, 0.6}, {kLong7, 1.6, 5.0}});
  run_cleanup_phase(*state);
  ASSERT_TRUE(state->removed[0]);
  EXPECT_EQ(provenance_of(*state, 0)["reason"], "stopword_tail_prefix");
  EXPECT_EQ(state->values["stub_suppression"]["stopwordTailMatched"], 1);
}

TEST(CleanupPhaseTest, ContainedStubOnlyWithinTheWindow) {
  struct Case {
    double gap;
    bool removed;
  };
  // The gap runs from the stub's end at 0.8, so the longer phrase starts at 5.8 or 15.8. The
  // stub's words lie in its middle, which rules out a prefix match. The exact window limit is not
  // pinned, only that it falls between these gaps.
  for (const Case c : {Case{5.0, true}, Case{15.0, false}}) {
    auto state =
        make_state({{"дом стоит", 0.0, 0.8}, {"вчера наш дом стоит на горе один", 0.8 + c.gap, 3.8 + c.gap}},
                   Json{{"retakeTailHeadCleanupEnabled", false}});
    run_cleanup_phase(*state);
    EXPECT_EQ(state->removed[0], c.removed) << c.gap;
    if (c.removed) {
      EXPECT_EQ(provenance_of(*state, 0)["reason"], "contained_by_longer");
    }
  }
}

TEST(CleanupPhaseTest, CoverageGuardKeepsAStubWithUniqueWords) {
  // Only "большой" comes back unchanged; "дом" and "стоит" return as "домик" and "стоял". That
  // leaves two words the later phrase does not cover, enough for the guard to block the removal.
  auto state =
      make_state({{"большой дом стоит", 0.0, 1.2}, {"большой домик стоял у реки вчера вечером", 2.0, 5.0}},
                 Json{{"retakeTailHeadCleanupEnabled", false}});
  run_cleanup_phase(*state);
  EXPECT_FALSE(state->removed[0]);
  const Json& stub = state->values["stub_suppression"];
  EXPECT_EQ(stub["contentCoverageGuardBlocked"], 1);
  ASSERT_EQ(stub["contentCoverageGuardSamples"].size(), 1u);
  EXPECT_GE(stub["contentCoverageGuardSamples"][0]["missingUniqueCount"].get<long long>(), 2);
}

TEST(CleanupPhaseTest, TieLastDropsEarlierTakesUpToItsCap) {
  const char* take = "мы сегодня поговорим о планах на завтра";
  struct Case {
    long long max_removals;
    std::vector<bool> removed;
  };
  // Removal starts from the earliest take, so a cap of 1 drops only the first. A cap of 6 still
  // removes just two, because the last take is kept.
  for (const Case& c : {Case{1, {true, false, false}}, Case{6, {true, true, false}}}) {
    auto state = make_state({{take, 0.0, 3.0, 0.0}, {take, 5.0, 8.0, 0.0}, {take, 10.0, 13.0, 0.0}},
                            Json{{"retakeTieLastHighConfidenceMaxRemovals", c.max_removals}});
    // Built from the state's options, so the cap must already be in them. It is stored before the
    // phase runs because the removed count is read from it below.
    state->values["tie_last_hc_stats"] = build_tie_last_hc_stats(state->options);
    run_cleanup_phase(*state);
    EXPECT_EQ(state->removed, c.removed) << c.max_removals;
    EXPECT_EQ(provenance_of(*state, 0)["removedByPass"], "tie_last_hc");
    EXPECT_EQ(provenance_of(*state, 0)["reason"], "high_confidence_tie_last_postpass");
    EXPECT_EQ(state->values["tie_last_hc_stats"]["removed"], c.max_removals == 1 ? 1 : 2);
  }
}

TEST(CleanupPhaseTest, HeadAndTailRepeatsOfALongerPhrase) {
  // Stub suppression also removes short openings of longer phrases, so it is off to leave them to
  // the head and tail cleanup.
  const Json no_stubs{{"retakeStubSuppressEnabled", false}};
  const char* sentence = "сегодня мы поговорим о планах";
  struct Case {
    std::vector<testing::PhraseInput> phrases;
    std::size_t short_idx;
    bool removed;
    const char* reason;
  };
  // The last two cases differ only in the angle: 0.5 is removed and 0.4 kept, so the similarity
  // limit for a tail repeat lies between them.
  const Case cases[] = {
      // a single word 0.5 s before the sentence it begins (exact single head)
      {{{"сегодня", 0.0, 0.5, 0.0}, {sentence, 1.0, 3.0, testing::angle_for(0.6)}},
       0,
       true,
       "head_prefix_longer"},
      // the last words repeated 1 s after the sentence
      {{{sentence, 0.0, 2.0, 0.0}, {"о планах", 3.0, 3.6, testing::angle_for(0.5)}},
       1,
       true,
       "tail_suffix_longer"},
      {{{sentence, 0.0, 2.0, 0.0}, {"о планах", 3.0, 3.6, testing::angle_for(0.4)}}, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    auto state = make_state(c.phrases, no_stubs);
    run_cleanup_phase(*state);
    const Json& stats = state->values["tail_head_cleanup_stats"];
    EXPECT_EQ(state->removed[c.short_idx], c.removed) << state->phrases[c.short_idx].text;
    if (c.removed) {
      EXPECT_EQ(provenance_of(*state, static_cast<long long>(c.short_idx))["reason"], c.reason);
      EXPECT_EQ(stats["reasons"][c.reason], 1);
    } else {
      // This counter shows that the kept phrase got as far as the similarity check and was not
      // turned away earlier.
      EXPECT_EQ(stats["tailHeadCleanupRejectedBySimilarity"], 1);
    }
  }
}

TEST(CleanupPhaseTest, ClauseContinuityRescuePutsBackARunningClause) {
  struct Case {
    double gap_next;
    bool rescued;
  };
  for (const Case c : {Case{0.3, true}, Case{1.0, false}}) {
    // The pause before the middle clause is 0.3 s in both cases, from 1.5 to 1.8. Only the pause
    // after it changes: the next clause starts at 2.9 or at 3.6, and the longer pause blocks the
    // rescue.
    const double mid_end = 2.6;
    auto state =
        make_state({{"утром солнце светило ярко", 0.0, 1.5, 0.0},
                    {"потом пошел дождь", 1.8, mid_end, testing::angle_for(0.2)},
                    {"вечером стало холодно", mid_end + c.gap_next, mid_end + c.gap_next + 1.2,
                     2 * testing::angle_for(0.2)}},
                   Json{{"retakeStubSuppressEnabled", false}, {"retakeTailHeadCleanupEnabled", false}});
    // The rescue acts on removed phrases, so the clause has to be taken out first, through
    // remove_phrase so that there is a provenance record to undo.
    state->remove_phrase(1, "global_dedup", "duplicate", 0);
    run_cleanup_phase(*state);
    const Json& stats = state->values["clause_continuity_rescue_stats"];
    EXPECT_EQ(!state->removed[1], c.rescued) << c.gap_next;
    const auto& log = state->phrase_removal_provenance;
    if (c.rescued) {
      EXPECT_EQ(stats["rescued"], 1);
      // A rescue must undo the bookkeeping too: the total, the seen mark, the pass count and the
      // sample all go back, or the report would list a phrase that was kept.
      EXPECT_EQ(state->removed_count, 0);
      EXPECT_FALSE(log.seen(1));
      EXPECT_EQ(log.counts_by_pass["global_dedup"], 0);
      EXPECT_TRUE(log.samples.empty());
    } else {
      EXPECT_EQ(stats["rejectedByGap"], 1);
      EXPECT_EQ(log.counts_by_pass["global_dedup"], 1);
    }
    EXPECT_EQ(state->values["phrase_bounds_local"], true);
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
