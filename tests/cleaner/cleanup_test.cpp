#include "cleaner/cleanup.hpp"

#include <gtest/gtest.h>

#include "cleaner/semantic_phrases.hpp"

namespace sonotrim::cleaner {
namespace {

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

Json harsh_record(bool force, Json force_cap = nullptr, double max_word = 1.2) {
  return Json{{"enabled", true},
              {"maxSnapMs", 180},
              {"forceSnapInsideWord", force},
              {"forceSnapMaxSec", force_cap},
              {"maxWordSec", max_word},
              {"snappedStarts", 0},
              {"snappedEnds", 0},
              {"forcedSnapStartCount", 0},
              {"forcedSnapEndCount", 0},
              {"forcedSnapTooLargeSkippedCount", 0},
              {"forcedSnapOnLongWord", 0},
              {"skippedSnapsTooLarge", 0},
              {"boundaryInsideWordSamples", Json::array()},
              {"examples", Json::array()}};
}

void expect_ranges(const RangeList& got, const RangeList& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << i;
  }
}

TEST(CutRangeTest, MergesHandlesAndClamps) {
  expect_ranges(merge_ranges({{2.08, 3.0}, {1.0, 2.0}}), {{1.0, 3.0}});
  expect_ranges(merge_ranges({{1.0, 2.0}, {2.2, 3.0}}), {{1.0, 2.0}, {2.2, 3.0}});
  expect_ranges(merge_ranges({{1.0, 2.0}, {2.08, 3.0}}, kPhraseMergeGapSec), {{1.0, 2.0}, {2.08, 3.0}});
  expect_ranges(merge_ranges({{1.0, 5.0}, {2.0, 3.0}}), {{1.0, 5.0}});  // a contained range
  EXPECT_TRUE(merge_ranges({}).empty());

  expect_ranges(apply_handle_ranges({{0.05, 1.0}}, 0.1), {{0.0, 1.1}});
  expect_ranges(apply_handle_ranges({{0.5, 1.0}}, 0.0), {{0.5, 1.0}});
  expect_ranges(apply_handle_ranges({{0.5, 1.0}}, -1.0), {{0.5, 1.0}});

  const std::vector<Phrase> phrases = prepare_phrases_for_grouping(Json::array(
      {Json{{"text", "a b"}, {"start", 2.0}, {"end", 3.0}, {"words", Json::array({word("a", 2.0, 3.0)})}},
       Json{{"text", "c d"}, {"start", 0.5}, {"end", 1.0}, {"words", Json::array({word("c", 0.5, 1.0)})}}}));
  // The clamp never shortens a range; it only drops empty ones.
  const auto [clamped, stats] =
      apply_universal_clamp_with_stats({{0.4, 2.5}, {3.0, 3.0}, {4.0, 3.0}}, phrases, 0.15);
  expect_ranges(clamped, {{0.4, 2.5}});
  EXPECT_EQ(
      stats.dump(),
      R"({"enabled":true,"guardSec":0.15,"clamped":0,"dropped":2,"maxClampSec":0.0,"nextStartsSample":[0.5,2.0],"samples":[]})");
  const auto [untouched, off] = apply_universal_clamp_with_stats({{4.0, 3.0}}, {}, 0.15);
  expect_ranges(untouched, {{4.0, 3.0}});
  EXPECT_EQ(off["enabled"], false);

  Json micro = stats;
  expect_ranges(drop_micro_cuts({{0.0, 0.05}, {1.0, 1.2}, {2.0, 2.07}}, 0.08, &micro), {{1.0, 1.2}});
  EXPECT_EQ(micro["microCutsDropped"], 2);
  EXPECT_EQ(micro["microCutsMinSec"], 0.08);
  Json untouched_stats = Json::object();
  expect_ranges(drop_micro_cuts({{0.0, 0.05}}, 0.0, &untouched_stats), {{0.0, 0.05}});
  EXPECT_TRUE(untouched_stats.empty());
}

TEST(CutRangeTest, SnapsBoundariesInsideWordsToWordEdges) {
  const Json words = Json::array({word("слово", 5.2, 5.6), word("дальше", 6.0, 6.4)});
  // Forced: the start inside [5.2, 5.6] moves to 5.2 however far it is inside.
  Json forced = harsh_record(true);
  expect_ranges(snap_ranges_to_words({{5.3, 5.9}}, words, 180, forced), {{5.2, 5.9}});
  EXPECT_EQ(forced["forcedSnapStartCount"], 1);
  EXPECT_EQ(forced["boundaryInsideWordSamples"][0]["reason"], "inside_word_force");
  EXPECT_EQ(forced["boundaryInsideWordSamples"][0]["action"], "snap");
  EXPECT_EQ(forced["examples"][0]["orig"], Json::array({5.3, 5.9}));
  EXPECT_EQ(forced["examples"][0]["deltaStartSec"], 0.1);
  EXPECT_EQ(forced["examples"][0]["startWord"]["word"], "слово");
  EXPECT_TRUE(forced["examples"][0]["endWord"].is_null());

  // Not forced and a 50 ms limit: a 0.1 s move is too large; a 40 ms one is made.
  Json limited = harsh_record(false);
  expect_ranges(snap_ranges_to_words({{5.3, 5.9}}, words, 50, limited), {{5.3, 5.9}});
  EXPECT_EQ(limited["skippedSnapsTooLarge"], 1);
  EXPECT_TRUE(limited["examples"].empty());
  expect_ranges(snap_ranges_to_words({{5.24, 5.9}, {5.95, 6.37}}, words, 50, limited),
                {{5.2, 5.9}, {5.95, 6.4}});
  EXPECT_EQ(limited["snappedStarts"], 1);
  EXPECT_EQ(limited["snappedEnds"], 1);

  // Boundaries exactly on word edges are not inside; nothing moves or counts.
  Json edges = harsh_record(true);
  expect_ranges(snap_ranges_to_words({{5.2, 5.6}}, words, 180, edges), {{5.2, 5.6}});
  EXPECT_EQ(edges["forcedSnapStartCount"], 0);
  EXPECT_EQ(edges["forcedSnapEndCount"], 0);

  // Two cuts widened into each other come back merged.
  Json merged = harsh_record(true);
  expect_ranges(snap_ranges_to_words({{5.0, 5.3}, {5.4, 5.9}}, words, 180, merged), {{5.0, 5.9}});
  EXPECT_EQ(merged["forcedSnapEndCount"], 1);
  EXPECT_EQ(merged["forcedSnapStartCount"], 1);
}

TEST(CutRangeTest, ForceCapGuardsWordsTooLongToTrust) {
  const Json words = Json::array({word("тяну", 10.0, 13.0)});  // 3.0 s: not sane with 1.2 s
  Json far = harsh_record(true, 0.5);
  expect_ranges(snap_ranges_to_words({{9.0, 12.0}}, words, 180, far), {{9.0, 12.0}});
  EXPECT_EQ(far["forcedSnapTooLargeSkippedCount"], 1);
  EXPECT_EQ(far["skippedSnapsTooLarge"], 1);
  EXPECT_EQ(far["boundaryInsideWordSamples"][0]["reason"], "force_cap_insane_word");
  EXPECT_EQ(far["boundaryInsideWordSamples"][0]["saneWord"], false);
  EXPECT_EQ(far["examples"][0]["forcedSkipEnd"], true);  // a skipped forced snap is an example too

  Json close = harsh_record(true, 0.5);
  expect_ranges(snap_ranges_to_words({{9.0, 12.6}}, words, 180, close), {{9.0, 13.0}});
  EXPECT_EQ(close["forcedSnapEndCount"], 1);
  EXPECT_EQ(close["forcedSnapOnLongWord"], 1);

  // Without a force cap even an implausible word is snapped.
  Json uncapped = harsh_record(true);
  expect_ranges(snap_ranges_to_words({{9.0, 12.0}}, words, 180, uncapped), {{9.0, 13.0}});
}

TEST(CutRangeTest, RepairPassAndStartArtifacts) {
  const Json words = Json::array({word("да", 1.0, 1.5), word("тянется", 3.0, 6.0), word("нет", 7.0, 7.2)});
  const auto [repaired, stats] =
      repair_ranges_boundaries_against_words({{1.2, 2.0}, {4.0, 5.0}, {4.6, 5.0}}, words, 1.2, 0.001, 4.5);
  // Start inside the sane word moves out; the insane word is left alone; the cap of 4.5 s cuts
  // the second range and empties the third.
  expect_ranges(repaired, {{1.0, 2.0}, {4.0, 4.5}});
  EXPECT_EQ(stats["repairPassAppliedCount"], 1);
  EXPECT_EQ(stats["repairDroppedRangesCount"], 1);
  EXPECT_EQ(stats["boundaryInsideWordSamples"][0]["reason"], "final_pass");
  EXPECT_EQ(stats["boundaryInsideWordSamples"][0]["action"], "repair");
  // Without a duration the cap is the largest end; the result is merged with the 0.1 s tolerance.
  const auto [joined, _] =
      repair_ranges_boundaries_against_words({{1.6, 1.7}, {1.75, 2.0}, {7.1, 9.0}}, words, 1.2);
  expect_ranges(joined, {{1.6, 2.0}, {7.0, 9.0}});
  EXPECT_EQ(repair_ranges_boundaries_against_words({}, words, 1.2).second["repairPassAppliedCount"], 0);

  const auto [kept, artifacts] = drop_start_artifact_ranges({{0.02, 0.10}, {0.02, 0.20}, {0.15, 0.20}});
  expect_ranges(kept, {{0.02, 0.20}, {0.15, 0.20}});
  EXPECT_EQ(
      artifacts.dump(),
      R"({"startArtifactDroppedCount":1,"startArtifactDroppedSamples":[{"start":0.02,"end":0.1,"duration":0.08}],)"
      R"("startArtifactWindowSec":0.1,"startArtifactMinCutSec":0.12})");
}

TEST(CutRangeTest, BoundaryCheckCountsSaneAndInsaneWords) {
  const Json words = Json::array({word("да", 1.0, 1.5), word("тянется", 3.0, 6.0)});
  const Json diag = check_boundaries_inside_words({{1.2, 4.0}, {1.5, 2.0}}, words, 1.2);
  EXPECT_EQ(diag["checkedRanges"], 2);
  EXPECT_EQ(diag["boundariesChecked"], 4);
  EXPECT_EQ(diag["boundariesStillInsideWordCount"], 1);
  EXPECT_EQ(diag["startBoundariesInsideWordCount"], 1);
  EXPECT_EQ(diag["endBoundariesInsideWordCount"], 0);
  EXPECT_EQ(diag["boundariesInsideInsaneWordCount"], 1);
  EXPECT_EQ(diag["samples"].size(), 1u);  // the insane word gets no sample by default
  EXPECT_EQ(check_boundaries_inside_words({{1.2, 4.0}}, words, 1.2, 10, false)["samples"].size(), 2u);
  // Without a maximum every word of positive length is sane.
  EXPECT_EQ(check_boundaries_inside_words({{1.2, 4.0}}, words)["boundariesStillInsideWordCount"], 2);
}

TEST(CutRangeTest, FinishingSequenceAppliesStepsInOrder) {
  // The word «я» [1.0, 1.2] was cut as a repeat; «я» follows at 1.4 and «пошёл» at 1.7. A second
  // cut at the very start is a start artifact.
  const Json words =
      Json::array({word("ну", 0.0, 0.05), word("я", 1.0, 1.2), word("я", 1.4, 1.6), word("пошёл", 1.7, 2.2)});
  const std::vector<Phrase> phrases = prepare_phrases_for_grouping(build_phrases(words, 0.6));
  Json harsh = harsh_record(true);
  CutFinishInputs in;
  in.raw_ranges = {{1.0, 1.2}, {0.0, 0.05}};
  in.phrases = &phrases;
  in.words = &words;
  in.harsh_cuts = &harsh;
  in.max_word_sec = 1.2;
  const CutFinishResult out = finalize_cut_ranges(in);
  expect_ranges(out.merged_ranges, {{0.0, 0.05}, {1.0, 1.2}});
  expect_ranges(out.handled_ranges, {{0.0, 0.15}, {0.9, 1.3}});
  // Neither boundary falls inside a word, and [0.0, 0.15] is long enough not to be a start
  // artifact.
  expect_ranges(out.final_ranges, {{0.0, 0.15}, {0.9, 1.3}});
  EXPECT_EQ(out.clamp_stats["microCutsDropped"], 0);
  EXPECT_TRUE(harsh.contains("postSnapClampStats"));
  EXPECT_EQ(harsh["startArtifactDroppedCount"], 0);
  EXPECT_EQ(harsh["boundariesStillInsideWordCount"], 0);
  EXPECT_EQ(out.boundary_diagnostics["checkedRanges"], 2);

  // A handle that reaches into the next, kept word is snapped to that word's end and then ends
  // where the kept word begins; a short cut at the start of the audio is dropped.
  Json harsh2 = harsh_record(true);
  in.harsh_cuts = &harsh2;
  in.raw_ranges = {{1.0, 1.4}, {0.02, 0.06}};
  in.handle_sec = 0.05;
  const CutFinishResult snapped = finalize_cut_ranges(in);
  expect_ranges(snapped.final_ranges, {{0.95, 1.4}});
  EXPECT_EQ(harsh2["forcedSnapEndCount"], 1);
  EXPECT_EQ(harsh2["keptWordTrimmedRangesCount"], 1);
  EXPECT_EQ(harsh2["startArtifactDroppedCount"], 1);
  EXPECT_EQ(harsh2["boundaryInsideWordSamples"].size(), 1u);
  EXPECT_EQ(snapped.boundary_samples, harsh2["boundaryInsideWordSamples"]);

  // With the harsh-cut record disabled nothing is snapped; the repair pass moves the end out to
  // the end of «я» [1.4, 1.6], which is kept, so the cut ends where it begins.
  Json off = harsh_record(true);
  off["enabled"] = false;
  in.harsh_cuts = &off;
  const CutFinishResult plain = finalize_cut_ranges(in);
  expect_ranges(plain.final_ranges, {{0.95, 1.4}});
  EXPECT_FALSE(off.contains("postSnapClampStats"));
  EXPECT_EQ(off["forcedSnapEndCount"], 0);
  EXPECT_EQ(off["repairPassAppliedCount"], 1);
  EXPECT_EQ(plain.repair_stats["boundaryInsideWordSamples"][0]["reason"], "final_pass");
  EXPECT_EQ(off["boundariesStillInsideWordCount"], 0);
}

TEST(CutRangeTest, WideningNeverReachesIntoAKeptWord) {
  // «привет» [0.5, 1.0] was cut as a repeat of «привет» [1.05, 1.55]; «мир» [1.6, 1.9] follows,
  // «ну» [0.0, 0.45] comes before.
  const Json words = Json::array(
      {word("ну", 0.0, 0.45), word("привет", 0.5, 1.0), word("привет", 1.05, 1.55), word("мир", 1.6, 1.9)});
  struct Case {
    const char* what;
    RangeList raw;
    double handle;
    RangeList want;
  };
  const Case cases[] = {
      // The handle reaches into both neighbours; the forced snap would take them whole.
      {"handle into both neighbours", {{0.5, 1.0}}, 0.1, {{0.45, 1.05}}},
      // Two cuts whose handles join over the kept «привет» are split around it.
      {"kept word between two cuts", {{0.5, 1.0}, {1.6, 1.9}}, 0.3, {{0.45, 1.05}, {1.55, 2.2}}},
      // A raw cut that ends inside the word it removes still takes that word whole.
      {"cut word taken whole", {{0.5, 0.9}}, 0.0, {{0.5, 1.0}}},
      // A raw cut over the edge of a kept word ends where that word begins.
      {"raw cut over a kept word's edge", {{0.5, 1.1}}, 0.0, {{0.5, 1.05}}},
  };
  for (const Case& c : cases) {
    const std::vector<Phrase> phrases = prepare_phrases_for_grouping(build_phrases(words, 0.6));
    Json harsh = harsh_record(true);
    CutFinishInputs in;
    in.raw_ranges = c.raw;
    in.phrases = &phrases;
    in.words = &words;
    in.harsh_cuts = &harsh;
    in.handle_sec = c.handle;
    in.max_word_sec = 1.2;
    SCOPED_TRACE(c.what);
    expect_ranges(finalize_cut_ranges(in).final_ranges, c.want);
    EXPECT_EQ(harsh["boundariesStillInsideWordCount"], 0);
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
