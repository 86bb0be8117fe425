/*
 * Checks which phrase of a group of retakes is kept, which is removed, and when a removal is held
 * back. A state is built by hand with the tested group in first place, so neither the grouping
 * step nor an embedding model has to run. The selection writes its results into that same state
 * (keep map, removed flags, provenance log and JSON records), and the tests read them back from
 * there. The guard against losing words is exercised both by direct call and through a whole
 * selection run. The last test covers how the numeric settings are read.
 */
#include "cleaner/semantic_dedup.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cleaner/grouping.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/tail_measures.hpp"
#include "driver_test_support.hpp"

namespace sonotrim::cleaner {
namespace {

using testing::options_with;
using testing::TakeSpec;

// A run state over the takes, with every phrase in a group of its own except `group`.
std::unique_ptr<SemanticState> make_state(const std::vector<TakeSpec>& takes, const PhraseGroup& group,
                                          const Json& options,
                                          std::vector<semantic_embed::EmbeddingVector> vectors = {}) {
  // The state lives on the heap because the provenance log and the tail measures are handed the
  // address of its phrases member; returning the unique_ptr leaves that address valid.
  auto state = std::make_unique<SemanticState>();
  state->options = options;
  // Phrases must be set first: the removed flags, the default vectors and the singleton groups
  // below are all sized by their count.
  state->phrases = testing::make_phrases(takes);
  state->removed.assign(state->phrases.size(), false);
  state->phrase_removal_provenance = RemovalProvenanceLog(&state->phrases);
  state->tails = TailMeasures(&state->phrases, read_tail_settings(options));
  // Without vectors from the caller, all phrases get the same one, so embeddings cannot tell two
  // takes apart and the outcome rests on their words, times and tails.
  if (vectors.empty()) vectors.assign(state->phrases.size(), testing::at_angle(0));
  state->attach_vectors(std::move(vectors));
  // Pushed ahead of the singletons so that it becomes group 0, the index that group_entry and
  // group_keep_map.at(0) rely on.
  state->groups.push_back(group);
  // For group {0, 1} and 12 phrases this adds {2} to {11}: 11 groups in which each phrase occurs
  // once.
  for (std::size_t i = 0; i < state->phrases.size(); ++i)
    if (std::find(group.begin(), group.end(), i) == group.end()) state->groups.push_back({i});
  return state;
}

// Ten filler phrases after the takes, so that lateness (position / phrase count) stays small.
std::vector<TakeSpec> with_fillers(std::vector<TakeSpec> takes) {
  const char* fillers[] = {"красная машина стоит у дома",    "синий автобус едет по улице",
                           "зеленое дерево растет в саду",   "белый кот спит на диване",
                           "черная собака бежит через поле", "желтая птица поет на ветке",
                           "старый дом стоит на холме",      "новый мост построили через реку",
                           "теплый ветер дует с моря",       "холодная вода течет в ручье"};
  // The fillers run from 100 s to 192 s, far behind takes that end by 7 s. The takes stay at the
  // front with indices 0 and 1, so the later one is second of 12 phrases.
  double t = 100.0;
  for (const char* text : fillers) {
    takes.push_back({text, t, t + 2.0});
    t += 10.0;
  }
  return takes;
}

// The reference points into the state's own JSON, so the state must outlive it. The entry exists
// only after select_group_keeps has run.
const Json& group_entry(const SemanticState& state) {
  return state.values["group_details"][0];
}

// Each row checks the kept index together with the reason, because different rules can pick the
// same take: index 0 is kept under "score", "longer_pass2" and "near_pair_force_complete_tail"
// alike.
TEST(GroupKeepSelectionTest, KeepReasonByScoringRule) {
  struct Case {
    const char* name;
    std::vector<TakeSpec> takes;
    Json options;
    std::size_t keep;
    const char* reason;
  };
  const Json legacy = options_with({{"retakePass2Enabled", false}});
  const Json faint_tails = options_with({{"retakePass2IncompleteTailPenalty", 0.0001},
                                         {"retakePass2FragmentTailPenalty", 0.0001},
                                         {"retakePass2CompleteTailBonus", 0.0001}});
  // The legacy rows bracket the default tie margin: 0.0955 apart is a tie, while 7.05 against 6.15
  // in the first row is not. In the second row both takes have 8 words, so the tail decides, 7.05
  // against 8.15. The fourth row widens the margin to 6, enough to tie 7 words with 2, and 2 / 7 =
  // 0.29 then falls under the 0.6 limit.
  const std::vector<Case> cases = {
      // Word count dominates the legacy score: 8 - 0.95 beats 6 + 0.15.
      {"legacy: more words beat a complete tail",
       {{"мы сегодня поедем на дачу к бабушке и", 0.0, 3.0}, {"мы поедем к нашей бабушке сегодня", 4.0, 7.0}},
       legacy,
       0,
       "score"},
      {"legacy: complete tail wins among equal lengths",
       {{"мы сегодня поедем на дачу к бабушке и", 0.0, 3.0},
        {"мы сегодня поедем на дачу к любимой бабушке", 4.0, 7.0}},
       legacy,
       1,
       "score"},
      // 7 + 0.15 (complete tail) against 8 - 0.95 + a small lateness: 0.0955 apart, a tie.
      {"legacy: close scores tie and keep the last",
       {{"мы сегодня поедем на дачу к бабушке", 0.0, 3.0},
        {"мы сегодня поедем на дачу к бабушке и", 4.0, 7.0}},
       legacy,
       1,
       "last_tie"},
      // A wide tie margin hands the group to the last take, which has under 0.6 of the words.
      {"legacy: a much shorter tie winner yields to the best take",
       {{"мы сегодня поедем на дачу к бабушке", 0.0, 3.0}, {"к бабушке", 4.0, 5.0}},
       options_with({{"retakePass2Enabled", false}, {"retakeSemanticScoreTieEps", 6.0}}),
       0,
       "score_abort_last"},
      {"pass 2: equal takes tie and keep the last",
       {{"мы сегодня поедем на дачу к бабушке", 0.0, 3.0}, {"мы сегодня поедем на дачу к бабушке", 4.0, 7.0}},
       options_with(),
       1,
       "last_tie_pass2"},
      // The two takes tie on score (the last is kept) but the longer one is within 0.08 of it.
      {"pass 2: a take 15 % longer replaces the tie winner",
       {{"и вот мы сегодня поедем к бабушке домой", 0.0, 3.0},
        {"мы сегодня поедем к бабушке домой", 4.0, 6.0}},
       options_with(),
       0,
       "longer_pass2"},
      // With the tail terms made negligible the unfinished later take wins the tie; a nearby
      // member with a complete tail then takes over.
      {"pass 2: a complete tail nearby is preferred",
       {{"мы сегодня поедем на дачу к бабушке", 0.0, 3.0},
        {"мы сегодня поедем на дачу к бабушке и", 3.5, 6.5}},
       faint_tails,
       0,
       "near_pair_prefer_complete_tail"},
      {"pass 2: a complete tail with as many words is forced",
       {{"мы сегодня поедем на дачу к любимой бабушке", 0.0, 3.0},
        {"мы сегодня поедем на дачу к бабушке и", 3.5, 6.5}},
       faint_tails,
       0,
       "near_pair_force_complete_tail"},
      // The later take, padded with small words, is chosen by the score; the earlier take
      // lasts longer and names two things the kept one lacks, so it is promoted.
      {"pass 2: a nearby fuller take is preferred",
       {{"мы поедем к доброй старой бабушке", 0.0, 3.0}, {"ну да мы и я поедем к бабушке", 3.5, 5.5}},
       options_with(),
       0,
       "near_pair_prefer_full"},
      {"pass 2: a fragment loses to the full take",
       {{"мы сегодня поедем на дачу к бабушке", 0.0, 3.0}, {"мы сегодня поедем на", 4.0, 5.0}},
       options_with(),
       0,
       "pass2_score"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row, since the selection leaves its flags, counts and log entries in
    // it.
    auto state = make_state(with_fillers(c.takes), {0, 1}, c.options);
    select_group_keeps(*state, read_group_keep_settings(c.options));
    const Json& entry = group_entry(*state);
    EXPECT_EQ(entry["keepIndex"], c.keep);
    EXPECT_EQ(entry["keepReason"], c.reason);
    EXPECT_EQ(state->group_keep_map.at(0), c.keep);
    EXPECT_FALSE(state->removed[c.keep]);
    // With two takes in the group, 1 - keep is the other one. A row with three takes would need
    // another way to find the removed ones.
    EXPECT_TRUE(state->removed[1 - c.keep]);
    // Exactly one removal also proves that the ten filler singletons were left alone.
    EXPECT_EQ(state->removed_count, 1);
    const Json* provenance = state->phrase_removal_provenance.payload(static_cast<long long>(1 - c.keep));
    // A failure here ends the whole test, later rows included, because the next lines dereference
    // the pointer.
    ASSERT_NE(provenance, nullptr);
    EXPECT_EQ((*provenance)["removedByPass"], "group_score");
    EXPECT_EQ((*provenance)["reason"], c.reason);
    EXPECT_EQ((*provenance)["pairedWithIndex"], c.keep);
  }
}

// Ten fillers and no takes give group {0} plus the singletons {1} to {9}. All ten count as kept by
// score, but none as a processed group.
TEST(GroupKeepSelectionTest, SingletonGroupsKeepTheirPhraseByScore) {
  const Json options = options_with();
  auto state = make_state(with_fillers({}), {0}, options);
  select_group_keeps(*state, read_group_keep_settings(options));
  EXPECT_EQ(state->values["pass2_stats"]["keptByScore"], 10);
  EXPECT_EQ(state->values["pass2_stats"]["groupsProcessed"], 0);
  for (const auto& entry : state->values["group_keep_reasons"]) EXPECT_EQ(entry["keep"], "score");
  EXPECT_EQ(state->removed_count, 0);
}

// Calls the guard directly, with the drop index before the keep index, so that a refusal and an
// approval can be compared on one state.
TEST(GroupKeepSelectionTest, CoverageGuardProtectsADropWithUniqueContent) {
  // The dropped take says two things the kept take lacks ("новый", "велосипед").
  const std::vector<TakeSpec> takes = {{"мы купили новый велосипед вчера вечером", 0.0, 3.0},
                                       {"мы купили вчера вечером", 4.0, 6.0}};
  const Json options = options_with({{"retakePass2Enabled", false}});
  auto state = make_state(with_fillers(takes), {0, 1}, options);
  const GroupKeepSettings settings = read_group_keep_settings(options);
  const Json blocked = evaluate_group_score_drop_guard(*state, settings, 0, 1, 2, "score");
  EXPECT_FALSE(blocked["allowDrop"].get<bool>());
  EXPECT_EQ(blocked["guardDecision"], "block_unique_content");
  EXPECT_EQ(blocked["contentCoverage"]["uniqueDropCount"], 2);

  // The same pair reversed: all four words of the short take also occur in the long one, so
  // dropping it loses nothing.
  const Json small = evaluate_group_score_drop_guard(*state, settings, 1, 0, 2, "score");
  EXPECT_TRUE(small["allowDrop"].get<bool>());
  EXPECT_EQ(small["guardDecision"], "coverage_ok");

  // Pairs the guard does not judge.
  EXPECT_EQ(evaluate_group_score_drop_guard(*state, settings, 1, 1, 2, "score")["guardDecision"],
            "invalid_pair");
  // Two takes and ten fillers give indices 0 to 11, so 99 is out of range. The guard reports that
  // as a decision and does not throw.
  EXPECT_EQ(evaluate_group_score_drop_guard(*state, settings, 99, 1, 2, "score")["guardDecision"],
            "index_error");
  // Same pair as the blocked one above, so the different decision comes from the switch alone.
  auto off = read_group_keep_settings(options_with({{"retakeGroupScoreContentCoverageGuardEnabled", false}}));
  EXPECT_EQ(evaluate_group_score_drop_guard(*state, off, 0, 1, 2, "score")["guardDecision"],
            "guard_disabled");
}

TEST(GroupKeepSelectionTest, ProtectedDropStaysAndIsTraced) {
  // Pass 2 keeps the later, complete take; the earlier one holds two words it lacks.
  const std::vector<TakeSpec> takes = {{"мы купили новый велосипед вчера вечером", 0.0, 3.0},
                                       {"мы купили себе вчера вечером подарок", 4.0, 7.0}};
  const Json options = options_with();
  auto state = make_state(with_fillers(takes), {0, 1}, options);
  select_group_keeps(*state, read_group_keep_settings(options));
  // The group still has a keep although nothing is removed: a blocked drop leaves both takes in
  // place.
  const std::size_t keep = state->group_keep_map.at(0);
  const std::size_t drop = 1 - keep;
  EXPECT_FALSE(state->removed[drop]);
  // Checked before the lookup below, because operator[] on a standard map would add an empty entry
  // for a missing key.
  ASSERT_EQ(state->protected_drops.count(drop), 1u);
  EXPECT_EQ(state->protected_drops[drop]["guardDecision"], "block_unique_content");
  const Json& traces = state->values["group_score_removal_traces"];
  EXPECT_EQ(traces["guardBlocked"], 1);
  // A group of two can lose one take at most and singletons lose none, so the total and the count
  // for this decision are both 1.
  EXPECT_EQ(traces["guardBlockedByReason"], (Json{{"block_unique_content", 1}}));
  ASSERT_EQ(traces["guardBlockedSamples"].size(), 1u);
  EXPECT_EQ(traces["guardBlockedSamples"][0]["dropIndex"], drop);
  EXPECT_EQ(traces["guardBlockedSamples"][0]["removed"], false);
}

TEST(GroupKeepSelectionTest, UnconvertibleWeightFailsTheRun) {
  EXPECT_THROW(read_group_keep_settings(options_with({{"retakePass2SemanticWeight", nullptr}})),
               std::runtime_error);
  EXPECT_THROW(read_group_keep_settings(options_with({{"retakeSemanticScoreTieEps", "abc"}})),
               std::runtime_error);
  // Numeric text is converted, so only null and text that is not a number fail for these weights
  // and margins.
  EXPECT_DOUBLE_EQ(read_group_keep_settings(options_with({{"retakePass2TieEps", "0.5"}})).tie_eps, 0.5);
  // Unclamped settings where 0 and empty values mean the default still fail on other non-numbers.
  const char* low_quality_max = "retakeGroupScoreContentCoverageGuardLowQualityTailScoreMax";
  EXPECT_THROW(read_group_keep_settings(options_with({{low_quality_max, "abc"}})), std::runtime_error);
  EXPECT_DOUBLE_EQ(
      read_group_keep_settings(options_with({{low_quality_max, 0}})).guard_low_quality_tail_score_max, 0.05);
  EXPECT_DOUBLE_EQ(
      read_group_keep_settings(options_with({{low_quality_max, nullptr}})).guard_low_quality_tail_score_max,
      0.05);
  EXPECT_THROW(read_group_keep_settings(
                   options_with({{"retakeGroupScoreContentCoverageGuardLowQualityKeepBetterDelta", "x"}})),
               std::runtime_error);
}

}  // namespace
}  // namespace sonotrim::cleaner
