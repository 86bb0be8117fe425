#include "cleaner/postpass_sweeps.hpp"

#include <gtest/gtest.h>

#include "cleaner/phase_fixture.hpp"

namespace sonotrim::cleaner {
namespace {

using testing::angle_for;
using testing::make_state;
using testing::provenance_of;

const Json kFullPipeline{{"retakeRunContext", " Full_Pipeline "}};

TEST(PostpassSweepsTest, CharacterMeasures) {
  EXPECT_DOUBLE_EQ(char_fuzzy_ratio("абв", "абв"), 1.0);
  EXPECT_DOUBLE_EQ(char_fuzzy_ratio("поговоримо", "поговоримопланахназавтра"), 1.0);
  EXPECT_LT(char_fuzzy_ratio("кот", "собака"), 0.5);
  EXPECT_EQ(longest_common_block("поговоримо", "апоговорим"), 9u);
  EXPECT_EQ(longest_common_block("абв", "где"), 0u);
  EXPECT_EQ(longest_common_block("", "где"), 0u);
}

TEST(PostpassSweepsTest, LatestFullDuplicateKeepsTheLaterCompleteTake) {
  struct Case {
    const char* later;
    double later_start;
    bool removed;
  };
  // The first take ends at 4.1; a later start of 18.1 is the 14 s maximum gap, whose computed
  // difference lands a hair above 14.
  for (const Case c :
       {Case{"мы сегодня поговорим о новых планах.", 8.0, true}, Case{"мы сегодня поговорим.", 8.0, false},
        Case{"мы сегодня поговорим о новых планах.", 18.1, true},
        Case{"мы сегодня поговорим о новых планах.", 18.2, false}}) {
    auto state = make_state({{"мы сегодня поговорим о новых планах", 0.0, 4.1, 0.0},
                             {c.later, c.later_start, c.later_start + 3.0, angle_for(0.8)}});
    run_postpass_sweeps(*state);
    EXPECT_EQ(state->removed[0], c.removed) << c.later << " at " << c.later_start;
    EXPECT_FALSE(state->removed[1]);
    if (c.removed) {
      const Json p = provenance_of(*state, 0);
      EXPECT_EQ(p["removedByPass"], "latest_full_sweep");
      EXPECT_EQ(p["reason"], "latest_full_duplicate");
      EXPECT_EQ(p["pairedWithIndex"], 1);
      EXPECT_EQ(state->values["pass2_stats"]["latestFullDuplicateSweepRemoved"], 1);
    }
  }
}

TEST(PostpassSweepsTest, GluedSingletonBridgeOnlyInFullPipelineMode) {
  const std::vector<testing::PhraseInput> phrases = {{"поговоримо", 0.0, 0.8},
                                                     {"поговорим о планах на завтра.", 2.8, 5.0}};
  auto full = make_state(phrases, kFullPipeline);
  full->retake_full_pipeline_mode = true;
  run_postpass_sweeps(*full);
  ASSERT_TRUE(full->removed[0]);
  EXPECT_EQ(provenance_of(*full, 0)["reason"], "singleton_glued_bridge_char");
  EXPECT_EQ(full->values["pass2_stats"]["singletonGluedBridgeRemoved"], 1);

  auto plain = make_state(phrases);
  run_postpass_sweeps(*plain);
  const Json& stats = plain->values["pass2_stats"];
  for (const char* key :
       {"singletonGluedBridgeChecked", "singletonGluedBridgeRemoved", "singletonNoiseStubChecked",
        "singletonNoiseStubRemoved", "shortFragmentCrossGroupBridgeChecked",
        "shortFragmentCrossGroupBridgeRemoved", "shortFragmentLateSweepGluedAccepted"}) {
    EXPECT_EQ(stats[key], 0) << key;
  }
}

TEST(PostpassSweepsTest, ShortUnfinishedFragmentBeforeACompletePhrase) {
  auto state = make_state({{"мы сегодня", 0.0, 0.8}, {"мы сегодня поговорим о планах.", 3.8, 6.0}});
  run_postpass_sweeps(*state);
  ASSERT_TRUE(state->removed[0]);
  EXPECT_EQ(provenance_of(*state, 0)["reason"], "short_fragment_late_full");
  EXPECT_EQ(state->values["pass2_stats"]["shortFragmentLateSweepRemoved"], 1);
}

TEST(PostpassSweepsTest, ShortFragmentModesFollowTheFallbackThatMatched) {
  // The latest full sweep and the glued singleton bridge are off so that only the fragment
  // sweep can remove the first phrase.
  const Json full{{"retakeRunContext", " Full_Pipeline "},
                  {"retakeSingletonGluedBridgeEnabled", false},
                  {"retakeLatestFullDuplicateSweepEnabled", false}};
  Json full_no_cross = full;
  full_no_cross["retakeShortFragmentCrossGroupBridgeEnabled"] = false;
  const Json plain{{"retakeLatestFullDuplicateSweepEnabled", false}};
  struct Case {
    const char* label;
    const char* fragment;
    const char* later;
    const Json& options;
    bool same_group;
    const char* mode;  // nullptr: kept
    const char* counter;
  };
  const char* plans = "поговорим о планах на завтра.";
  const char* five = "мы сегодня поговорим о планах";
  const char* seven = "мы сегодня поговорим о планах на завтра.";
  for (const Case& c : {
           // No shared token, but the first words open alike and the last word comes back.
           Case{"fuzzy", "гора там", "говорим там о планах на завтра.", plain, false,
                "short_fragment_late_fuzzy", "shortFragmentLateSweepFuzzyAccepted"},
           // Two words said as one: its letters match the later words run together. The glued
           // fallback (full pipeline mode only) names the match before the fuzzy one.
           Case{"glued", "поговоримопланах", plans, full_no_cross, false, "short_fragment_late_glued",
                "shortFragmentLateSweepGluedAccepted"},
           Case{"glued off", "поговоримопланах", plans, plain, false, "short_fragment_late_fuzzy",
                "shortFragmentLateSweepFuzzyAccepted"},
           // With the cross-group bridge on, a phrase whose tail looks finished is taken only as a
           // bridge, and the bridge needs its own wording overlap.
           Case{"bridge needs overlap", "поговоримопланах", plans, full, false, nullptr, nullptr},
           // A finished-looking phrase of five words is taken only as a bridge to another group.
           Case{"cross", five, seven, full, false, "short_fragment_cross_group_bridge",
                "shortFragmentCrossGroupBridgeRemoved"},
           Case{"cross same group", five, seven, full, true, nullptr, nullptr},
           // Without the bridge five words are more than a fragment may have.
           Case{"cross off", five, seven, plain, false, nullptr, nullptr},
       }) {
    auto state = make_state({{c.fragment, 0.0, 0.8}, {c.later, 3.0, 6.0}}, c.options);
    state->retake_full_pipeline_mode = c.options.contains("retakeRunContext");
    if (c.same_group) {
      state->groups = {{0, 1}};
      state->group_id_map = {0, 0};
    }
    run_postpass_sweeps(*state);
    const Json& stats = state->values["pass2_stats"];
    if (!c.mode) {
      EXPECT_FALSE(state->removed[0]) << c.label;
      EXPECT_EQ(stats["shortFragmentLateSweepRemoved"], 0) << c.label;
      continue;
    }
    ASSERT_TRUE(state->removed[0]) << c.label;
    const Json p = provenance_of(*state, 0);
    EXPECT_EQ(p["removedByPass"], "short_fragment_late_sweep") << c.label;
    EXPECT_EQ(p["reason"], c.mode) << c.label;
    EXPECT_EQ(p["pairedWithIndex"], 1) << c.label;
    EXPECT_EQ(stats["shortFragmentLateSweepRemoved"], 1) << c.label;
    EXPECT_EQ(stats[c.counter], 1) << c.label;
  }
}

TEST(PostpassSweepsTest, CompleteShortSentenceAndSameStartPartnerAreLeftAlone) {
  // A finished three-word sentence takes no part in the fragment sweep, in either mode.
  for (bool full_mode : {false, true}) {
    auto state = make_state({{"мы идем домой.", 0.0, 1.0}, {"мы идем домой вместе с друзьями.", 3.0, 6.0}});
    state->retake_full_pipeline_mode = full_mode;
    run_postpass_sweeps(*state);
    EXPECT_FALSE(state->removed[0]) << full_mode;
    EXPECT_EQ(state->values["pass2_stats"]["shortFragmentLateSweepChecked"], 0);
  }
  // A later phrase starting at the same time is skipped; the search goes on to the next one.
  auto state = make_state({{"мы сегодня", 0.0, 0.8},
                           {"мы сегодня поговорим о планах.", 0.0, 2.5},
                           {"мы сегодня поговорим о планах.", 4.0, 6.0}});
  run_postpass_sweeps(*state);
  ASSERT_TRUE(state->removed[0]);
  EXPECT_EQ(provenance_of(*state, 0)["pairedWithIndex"], 2);
}

// A one-word phrase is a fragment of a later take only when its word matches one of the take's
// words; a one- or two-letter word of the take ("а", "и") that merely begins it or sits inside it
// is no match, so the last word of a sentence said once stays.
TEST(PostpassSweepsTest, AShortWordOfTheLaterTakeIsNoTailMatch) {
  struct Case {
    const char* fragment;
    bool removed;
  };
  for (const Case c : {Case{"автобус", false}, Case{"остановки", false}, Case{"поговори", true}}) {
    auto state = make_state({{c.fragment, 0.0, 0.8}, {"а потом и мы сегодня поговорим о планах", 3.0, 6.0}});
    run_postpass_sweeps(*state);
    EXPECT_EQ(state->removed[0], c.removed) << c.fragment;
    EXPECT_FALSE(state->removed[1]);
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
