/*
 * Checks which of two overlapping takes survives a duplicate comparison and which rule is credited
 * with the choice. A DedupRun holds the takes and the options; pick() reads the settings from
 * those options, runs one PairKeepChooser on two phrase positions and returns the kept and dropped
 * positions with the decision record and counters. The measured similarity, gap and ratios are
 * passed in by hand, so a case can sit on either side of a threshold whatever its texts would
 * give. Further cases cover the anchor_shift helper and the parsing of the option map.
 */
#include "cleaner/pair_keep_choice.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cleaner/global_dedup.hpp"
#include "dedup_fixture.hpp"

namespace sonotrim::cleaner {
namespace {

using testing_support::DedupRun;
using testing_support::Take;

// Measures handed to the chooser for one pair. Positional initialisers such as {0.9, 1.0, 0.6,
// 0.6} fill sem, gap, length_ratio and overlap in that order, so reordering the fields would
// silently change the cases.
struct PickCall {
  std::optional<double> sem;
  std::optional<double> gap;
  std::optional<double> length_ratio;
  std::optional<double> overlap;
  bool template_mode = false;
};

struct Picked {
  std::size_t keep = 0;
  std::size_t drop = 0;
  KeepDecision decision;
  GlobalDedupCounters counters;
};

// Settings are read again on each call, so a test can edit run.state.options between two picks and
// the second one sees the change. Counters start afresh in each result, which is why the tests
// expect 1 even after several picks on the same run.
Picked pick(DedupRun& run, std::size_t a, std::size_t b, const PickCall& call, bool full_pipeline = false) {
  const PairKeepSettings settings = read_pair_keep_settings(run.state.options, 0.59, full_pipeline);
  Picked out;
  PairKeepChooser chooser(run.state, settings, out.counters);
  std::tie(out.keep, out.drop) = chooser.pick_keep_and_drop(a, b, call.template_mode, call.sem, call.gap,
                                                            call.length_ratio, call.overlap);
  // The decision is read only after the pick has filled it in.
  out.decision = chooser.decision();
  return out;
}

TEST(PairKeepChoiceTest, AnchorShiftCountsWordsBeforeTheSharedOpening) {
  const TokenList longer = {"ну", "вот", "мы", "идем", "домой"};
  // The first two words of the first list are searched for in the longer one: "мы идем" begins at
  // index 2, so two words precede it.
  EXPECT_EQ(anchor_shift({"мы", "идем"}, longer, 2), 2);
  EXPECT_EQ(anchor_shift({"ну", "вот", "мы"}, longer, 2), 0);
  EXPECT_EQ(anchor_shift({"мы", "стоим"}, longer, 2), std::nullopt);
  EXPECT_EQ(anchor_shift({"мы"}, longer, 2), std::nullopt);  // shorter than the anchor
  // An anchor of zero words gives no shift rather than a match at position 0.
  EXPECT_EQ(anchor_shift({"мы", "идем"}, longer, 0), std::nullopt);
  EXPECT_EQ(anchor_shift({}, longer, 1), std::nullopt);
}

TEST(PairKeepChoiceTest, UniqueContentKeepsItsTakeWhateverTheLengths) {
  // a names two things that b lacks; b is longer but adds only repeats.
  DedupRun run(
      {{"мы купили свежий хлеб молоко", 0.0}, {"мы купили хлеб мы купили хлеб мы купили хлеб", 3.0}});
  // The two words only a has are "свежий" and "молоко". Although b has nine words against five,
  // its vocabulary is just "мы купили хлеб", so length does not get to decide.
  const Picked p = pick(run, 0, 1, {0.9, 1.0, 0.6, 0.6});
  EXPECT_EQ(p.keep, 0u);
  EXPECT_EQ(p.decision.keep_policy, "unique_veto_a");
  // The skip reason is filled in even though the lock plays no part here: pick() runs with
  // full_pipeline false, and the record says so.
  EXPECT_EQ(p.decision.near_pair_lock_skip_reason, std::optional<std::string>("near_pair_lock_disabled"));
  EXPECT_EQ(p.counters.unique_veto_wins, 1);
  const Json record = p.decision.to_json();
  EXPECT_EQ(record.size(), 12u);
  EXPECT_EQ(record["headContaminationScoreA"], 0.0);  // the veto records the signals
  EXPECT_TRUE(record["completionSignalA"].is_number());
}

TEST(PairKeepChoiceTest, TailQualityBeatsLength) {
  // a ends cleanly (0.53); b is longer but ends on a dangling "и".
  DedupRun run({{"мы идем домой сейчас.", 0.0}, {"мы идем домой сейчас мы идем и", 3.0}});
  // Each word of a also occurs in b, so a has no unique words to win by, and b is the longer take.
  // That leaves the cleaner ending as what keeps a.
  const Picked p = pick(run, 0, 1, {0.9, 1.0, 0.7, 0.8});
  EXPECT_EQ(p.keep, 0u);
  EXPECT_EQ(p.decision.keep_policy, "tail_quality_override_a");
  EXPECT_GT(p.decision.tail_gain, 1.0);
  EXPECT_EQ(p.counters.pick_keep_tail_override, 1);
}

TEST(PairKeepChoiceTest, LatestOverrideKeepsTheLaterStart) {
  // Identical texts leave nothing to choose by content, length or ending, so only the start times,
  // 0.0 and 3.2, differ.
  DedupRun run({{"мы идем домой сегодня", 0.0}, {"мы идем домой сегодня", 3.2}});
  const Picked forward = pick(run, 0, 1, {0.9, 2.0, 0.8, 1.0});
  EXPECT_EQ(forward.keep, 1u);
  EXPECT_EQ(forward.decision.keep_policy, "keep_latest_override_b");
  // The suffix of a policy names the argument slot, not the phrase: phrase 1 is kept in both
  // orders, but here it is passed as a, so the policy ends in _a.
  const Picked backward = pick(run, 1, 0, {0.9, 2.0, 0.8, 1.0});
  EXPECT_EQ(backward.keep, 1u);
  EXPECT_EQ(backward.decision.keep_policy, "keep_latest_override_a");
  EXPECT_EQ(backward.counters.pick_keep_latest_override, 1);
  // Below the similarity minimum (0.86) the later take wins by the tie rule instead.
  EXPECT_EQ(pick(run, 0, 1, {0.8, 2.0, 0.8, 1.0}).decision.keep_policy, "keep_last_b");
}

TEST(PairKeepChoiceTest, LengthsDecideBetweenLongerAndLaterTakes) {
  // The five takes share the vocabulary "мы идем домой", so no case can be settled by words that
  // one side lacks.
  DedupRun run({{"мы идем домой мы идем домой идем домой", 0.0},           // 8 words
                {"мы идем домой мы идем домой мы идем домой домой", 4.0},  // 10 words
                {"мы идем домой мы идем домой", 9.0},                      // 6 words
                {"мы идем домой идем домой", 12.0},                        // 5 words
                {"мы идем домой идем домой", 15.0}});                      // 5 words
  struct Case {
    std::size_t a, b;
    bool template_mode;
    std::size_t keep;
    const char* policy;
  };
  const Case cases[] = {
      {0, 1, false, 1, "keep_longer_b"},  // 10 > 8 x 1.12
      {1, 0, false, 1, "keep_longer_a"},
      {2, 3, true, 2, "keep_last_a"},  // 6 is not above 5 x 1.25: the score rule keeps the longer
      {3, 4, true, 4, "keep_last_b"},  // equal lengths: the later take
      {4, 3, true, 4, "keep_last_a"},
  };
  for (const Case& c : cases) {
    // No similarity is given and the other measures are fixed, so the outcome depends only on the
    // takes, their order and template_mode.
    const Picked p = pick(run, c.a, c.b, {std::nullopt, 1.0, 0.8, 1.0, c.template_mode});
    EXPECT_EQ(p.keep, c.keep) << c.a << "," << c.b;
    EXPECT_EQ(p.decision.keep_policy, c.policy) << c.a << "," << c.b;
    // The counter rises once per template-mode pick whichever take wins, and stays at zero
    // otherwise.
    EXPECT_EQ(p.counters.extend_sentence_end, c.template_mode ? 1 : 0);
  }
}

TEST(PairKeepChoiceTest, CleanTailHeadGuardRefusesAFalseStartInFullPipelineMode) {
  DedupRun run({{"ну вот мы идем домой сегодня вечером", 0.0},  // false start of two words
                {"мы идем домой сегодня пешком", 3.0},
                {"вот мы идем домой сегодня вечером", 6.0}});  // false start of one word
  const PickCall call{0.9, 0.5, 0.7, 0.8};
  // Seven words against five would win on length, since 7 is above 5 x 1.12 = 5.6. The guard then
  // turns that choice round, because b's opening "мы идем" is found two words into a.
  const Picked swapped = pick(run, 0, 1, call, true);
  EXPECT_EQ(swapped.keep, 1u);
  EXPECT_EQ(swapped.decision.keep_policy, "clean_tail_head_guard_swap_b");
  EXPECT_TRUE(swapped.decision.head_contamination);
  EXPECT_EQ(swapped.decision.head_shift_words, std::optional<long long>(2));
  EXPECT_TRUE(swapped.decision.tail_token_advantage);
  EXPECT_EQ(swapped.counters.global_pass_head_contamination_swaps, 1);

  EXPECT_EQ(pick(run, 0, 1, call, false).decision.keep_policy, "keep_longer_a");  // guard is off
  // Six words still beat 5.6, and "вот" alone shifts the shared opening by one word only, which is
  // too little for the guard.
  EXPECT_EQ(pick(run, 2, 1, call, true).decision.keep_policy, "keep_longer_a");   // one-word false start
}

TEST(PairKeepChoiceTest, GroupKeepLocksInFullPipelineMode) {
  DedupRun run({{"мы купили свежий хлеб молоко", 0.0}, {"мы купили хлеб", 1.6}});
  // Marks phrase 1 as a take its group has already chosen to keep. Without this entry, the two
  // words only a has would decide for a.
  run.state.near_pair_complete_tail_keeps.insert(1);
  const PickCall near{0.9, 0.2, 0.8, 0.85};
  const Picked locked = pick(run, 0, 1, near, true);
  EXPECT_EQ(locked.keep, 1u);
  EXPECT_EQ(locked.decision.keep_policy, "complete_tail_group_keep_lock_b");
  EXPECT_TRUE(locked.decision.near_pair_lock_applied);
  EXPECT_EQ(locked.counters.complete_tail_keep_lock_overrides, 1);

  // Without the complete-tail lock, the unique veto's near-pair lock still yields to the group keep.
  run.state.options["retakeGlobalCompleteTailGroupKeepLockEnabled"] = false;
  const Picked near_lock = pick(run, 0, 1, near, true);
  EXPECT_EQ(near_lock.keep, 1u);
  EXPECT_EQ(near_lock.decision.keep_policy, "near_pair_group_keep_lock_b");
  EXPECT_EQ(near_lock.counters.near_pair_unique_veto_group_keep_locks, 1);
  EXPECT_EQ(near_lock.counters.near_pair_promoted_complete_tail, 1);

  // Outside the near-pair scope the veto stands.
  const Picked far = pick(run, 0, 1, {0.9, 1.0, 0.8, 0.85}, true);
  EXPECT_EQ(far.decision.keep_policy, "unique_veto_a");
  EXPECT_EQ(far.decision.near_pair_lock_skip_reason, std::optional<std::string>("outside_near_pair_scope"));
}

TEST(PairKeepChoiceTest, CompleteTailBypassesTheUniqueVetoInFullPipelineMode) {
  // a holds two words b lacks but trails off on "и"; b ends cleanly on words a already has.
  DedupRun run({{"мы купили свежий хлеб молоко и", 0.0}, {"мы купили хлеб.", 3.0}});
  const PickCall call{0.9, 1.0, 0.8, 0.8};
  // Worked out from the run's own tail scores, so the expected gain follows the scoring instead of
  // being a copied number. The assertion below stops the test if the texts no longer give b the
  // better ending, since the bypass cases rest on that.
  const double gain =
      run.state.tails.tail_quality_score_info(1).score - run.state.tails.tail_quality_score_info(0).score;
  ASSERT_GT(gain, 0.0);
  struct Case {
    std::size_t a, b;
    const char* policy;
  };
  for (const Case& c :
       {Case{0, 1, "complete_tail_unique_veto_bypass_b"}, Case{1, 0, "complete_tail_unique_veto_bypass_a"}}) {
    const Picked p = pick(run, c.a, c.b, call, true);
    EXPECT_EQ(p.keep, 1u) << c.policy;
    EXPECT_EQ(p.drop, 0u) << c.policy;
    EXPECT_EQ(p.decision.keep_policy, c.policy);
    EXPECT_FALSE(p.decision.near_pair_lock_applied);
    EXPECT_EQ(p.decision.near_pair_lock_skip_reason,
              std::optional<std::string>("complete_tail_unique_veto_bypass"));
    // The gain is the kept take's score minus the dropped one's: it has the same value and sign in
    // both argument orders, not b minus a.
    EXPECT_DOUBLE_EQ(p.decision.tail_gain, gain);
    EXPECT_EQ(p.counters.unique_veto_complete_tail_bypassed, 1);
    EXPECT_EQ(p.counters.unique_veto_wins, 0);
  }

  // Outside full-pipeline mode, or with the lengths too far apart, the veto keeps a.
  for (const auto& [call_used, full] :
       {std::pair{call, false}, std::pair{PickCall{0.9, 1.0, 0.7, 0.8}, true}}) {
    const Picked p = pick(run, 0, 1, call_used, full);
    EXPECT_EQ(p.keep, 0u);
    EXPECT_EQ(p.decision.keep_policy, "unique_veto_a");
    EXPECT_EQ(p.counters.unique_veto_complete_tail_bypassed, 0);
    EXPECT_EQ(p.counters.unique_veto_wins, 1);
  }
}

TEST(PairKeepChoiceTest, HeadContaminationOverridesTheUniqueVetoOfAFalseStart) {
  // a's only "unique" words are a two-word false start: head score 2 / 5 = 0.4 against b's 0.
  DedupRun run({{"короче значит мы идем домой", 0.0}, {"мы идем домой", 1.6}});
  run.state.near_pair_complete_tail_keeps.insert(1);
  // With the complete-tail lock on, the group keep would settle the pair before the head scores
  // could, as the locking test above shows.
  run.state.options["retakeGlobalCompleteTailGroupKeepLockEnabled"] = false;
  const PickCall near{0.9, 0.2, 0.8, 0.85};
  struct Case {
    double min_delta;
    const char* policy;
    bool bypassed;
  };
  const Case cases[] = {
      {0.18, "near_pair_head_contam_veto_bypass_b", true},  // default minimum
      {0.4, "near_pair_head_contam_veto_bypass_b", true},   // delta exactly at the minimum
      {0.41, "near_pair_group_keep_lock_b", false},         // just below: the group-keep lock decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_delta);
    run.state.options["retakeGlobalNearPairHeadContamVetoBypassMinDelta"] = c.min_delta;
    const Picked p = pick(run, 0, 1, near, true);
    // Phrase 1 is kept in all three cases, so only the policy, the skip reason and the counters
    // tell which rule decided.
    EXPECT_EQ(p.keep, 1u);
    EXPECT_EQ(p.decision.keep_policy, c.policy);
    EXPECT_TRUE(p.decision.near_pair_lock_applied);
    EXPECT_EQ(p.decision.head_contamination_score_a, std::optional<double>(0.4));
    EXPECT_EQ(p.decision.head_contamination_score_b, std::optional<double>(0.0));
    EXPECT_EQ(p.counters.near_pair_unique_veto_head_contam_bypasses, c.bypassed ? 1 : 0);
    EXPECT_EQ(p.counters.near_pair_unique_veto_group_keep_locks, c.bypassed ? 0 : 1);
    if (c.bypassed) {
      EXPECT_EQ(p.decision.near_pair_lock_skip_reason,
                std::optional<std::string>("unique_veto_overridden_by_head_contam"));
      Json global = Json::object();
      Json pass2 = Json::object();
      // One call writes the count under the same key into both summary objects.
      p.counters.add_to(global, pass2);
      EXPECT_EQ(global["nearPairUniqueVetoHeadContamBypasses"], 1);
      EXPECT_EQ(pass2["nearPairUniqueVetoHeadContamBypasses"], 1);
    }
  }

  // Without the group keep on b the bypass (and the lock) do not apply: the veto stands.
  run.state.near_pair_complete_tail_keeps.clear();
  // The loop left the minimum at 0.41. Putting back 0.18 makes sure the bypass is missing because
  // of the cleared group keep and not because of the delta.
  run.state.options["retakeGlobalNearPairHeadContamVetoBypassMinDelta"] = 0.18;
  const Picked plain = pick(run, 0, 1, near, true);
  EXPECT_EQ(plain.keep, 0u);
  EXPECT_EQ(plain.decision.keep_policy, "unique_veto_a");
}

TEST(PairKeepChoiceTest, SettingsRejectValuesThatAreNotNumbers) {
  const Json base = analysis::default_options();
  Json bad = base;
  bad["retakeGlobalDedupOverlapMin"] = "abc";
  EXPECT_THROW(read_global_dedup_settings(bad, 0.67, 0.45, 0.6, false, true), std::runtime_error);
  // A key that is present but null is rejected, not treated as missing.
  bad["retakeGlobalDedupOverlapMin"] = nullptr;
  EXPECT_THROW(read_global_dedup_settings(bad, 0.67, 0.45, 0.6, false, true), std::runtime_error);
  // Starts again from valid options, so the exception below can only come from the tail setting.
  bad = base;
  // An array is refused even when it holds a single number.
  bad["retakePickKeepTailOverrideDelta"] = Json::array({1});
  EXPECT_THROW(read_pair_keep_settings(bad, 0.59, false), std::runtime_error);
  // 0 takes the default for "z" settings; the full-pipeline switches stay off outside that mode.
  Json zero = base;
  zero["retakePickKeepTailOverrideDelta"] = 0;
  const PairKeepSettings s = read_pair_keep_settings(zero, 0.59, false);
  EXPECT_DOUBLE_EQ(s.tail_override_delta, 0.4);
  EXPECT_DOUBLE_EQ(s.latest_sem_min, 0.86);
  EXPECT_FALSE(s.clean_tail_head_guard);
  EXPECT_TRUE(read_pair_keep_settings(zero, 0.59, true).clean_tail_head_guard);
  const GlobalDedupSettings g = read_global_dedup_settings(base, 0.67, 0.45, 0.6, false, true);
  EXPECT_NEAR(g.sem_threshold, 0.59, 1e-12);
  EXPECT_EQ(g.short_template_max_words, 6);
  EXPECT_DOUBLE_EQ(g.short_template_window_sec, 22.0);
  EXPECT_DOUBLE_EQ(g.strong_sem, 0.78);
  EXPECT_DOUBLE_EQ(g.strong_max_gap, 1.5);
}

}  // namespace
}  // namespace sonotrim::cleaner
