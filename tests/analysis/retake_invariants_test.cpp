/*
 * These tests feed small hand-made transcripts and removal summaries to the retake range helpers
 * and compare the results with ranges worked out by hand. The first tests cover normalizing,
 * subtracting and overlap measuring on their own. The later ones run enforce_retake_invariants,
 * which takes candidate cuts, a summary, options, an optional frame rate, a duration and segments.
 * They then check the surviving cuts, the protected keep ranges and the report counters that
 * explain each outcome.
 */
#include "analysis/retake_invariants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/options.hpp"

namespace sonotrim::analysis {
namespace {

void expect_ranges(const Ranges& got, const Ranges& expected, const std::string& label = "") {
  // A fatal assertion leaves only this helper. It stops the loop from indexing past the shorter
  // list, while the calling test carries on.
  ASSERT_EQ(got.size(), expected.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].start, expected[i].start, 1e-9) << label << " #" << i;
    EXPECT_NEAR(got[i].end, expected[i].end, 1e-9) << label << " #" << i;
  }
}

// Tests where the word count matters pass it themselves, since a short one-word kept phrase is
// treated differently from a longer one.
Json decision(bool removed, double start, double end, int words = 3) {
  return {{"removed", removed}, {"start", start}, {"end", end}, {"wordCount", words}};
}

// The pass-1 transcript: one segment over [0, 100] holding the words.
Segments segment_of(const std::vector<retakes::Word>& words) {
  return {retakes::Segment{0.0, 100.0, "", words}};
}

retakes::Word word(const std::string& text, double start, double end) {
  return {text, start, end};
}

TEST(RetakeInvariants, NormalizingDropsBadRangesClampsAndMerges) {
  // The second range is inverted and the third has a NaN start, so both vanish. [-1, 0.5] is
  // clamped to [0, 0.5] and joins [0.4, 1.0] as [0, 1], and the last two overlap and join as [8,
  // 13].
  const Ranges input = {{-1.0, 0.5}, {3.0, 2.0}, {std::nan(""), 1.0}, {0.4, 1.0}, {8.0, 12.0}, {11.0, 13.0}};
  expect_ranges(normalize_time_ranges(input, 10.0), {{0.0, 1.0}, {8.0, 10.0}}, "with total");
  // Without a total there is no upper limit, so 13 survives, but the negative start is still
  // raised to 0.
  expect_ranges(normalize_time_ranges(input, std::nullopt), {{0.0, 1.0}, {8.0, 13.0}}, "without total");
}

TEST(RetakeInvariants, SubtractingBlocksAndCountingOverlaps) {
  expect_ranges(subtract_range_by_blocks(0.0, 10.0, {{2.0, 3.0}, {5.0, 6.0}}),
                {{0.0, 2.0}, {3.0, 5.0}, {6.0, 10.0}});
  expect_ranges(subtract_range_by_blocks(2.0, 3.0, {{1.0, 2.0}, {3.0, 4.0}}), {{2.0, 3.0}},
                "touching blocks");
  expect_ranges(subtract_range_by_blocks(2.0, 3.0, {{1.0, 5.0}}), {}, "covered");

  // Touching, or overlapping by no more than the tolerance, does not count.
  EXPECT_EQ(ranges_overlap_count({{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}}, {{1.0, 2.0}, {2.9999995, 4.0000005}}),
            0);
  // One range reaches into both [0, 1] and [2, 3], so the result is 2 and not the length of the
  // second list. The first list is deliberately out of order.
  EXPECT_EQ(ranges_overlap_count({{4.0, 5.0}, {0.0, 1.0}, {2.0, 3.0}}, {{0.5, 2.5}}), 2);
}

TEST(RetakeInvariants, OverlapSumAlsoForListsWhoseEndsDoNotAscend) {
  // Half a second comes from [1, 2] and one second from [3, 4]; [6, 7] lies beyond the query.
  EXPECT_DOUBLE_EQ(overlap_sum(1.5, 4.5, {{1.0, 2.0}, {3.0, 4.0}, {6.0, 7.0}}), 1.5);
  // [0, 10] contains [1, 2]: a search by end alone would miss the long range.
  EXPECT_DOUBLE_EQ(overlap_sum(5.0, 6.0, {{0.0, 10.0}, {1.0, 2.0}}), 1.0);
}

TEST(RetakeInvariants, CutsAreTrimmedAroundKeptPhrasesWithAFrameGuard) {
  const Json summary = {
      {"phraseDecisions",
       {decision(true, 10.0, 12.0), decision(false, 12.0, 13.0), decision(true, 13.0, 14.0)}}};
  // At 25 fps one frame is 0.04 s, so the kept phrase [12, 13] blocks [11.96, 13.04] and the
  // single cut [10, 14] splits in two.
  const auto result = enforce_retake_invariants({{10.0, 14.0}}, summary, default_options(), 25.0, 20.0, {});
  expect_ranges(result.cuts, {{10.0, 11.96}, {13.04, 14.0}});
  EXPECT_EQ(result.report["keptOverlapBeforeCount"], 1);
  EXPECT_EQ(result.report["keptOverlapCount"], 0);
  EXPECT_EQ(result.report["postInvariantRangesCount"], 2);
  EXPECT_EQ(result.report["guardSec"], 0.04);
  EXPECT_EQ(result.report["protectedKeepSource"], "phrases");
  // The guard widens only what is taken out of the cuts; the protected range is reported at its
  // plain phrase times.
  expect_ranges(result.protected_keep_ranges, {{12.0, 13.0}});
}

TEST(RetakeInvariants, EveryCutNeedsRemovalEvidence) {
  struct Case {
    const char* label;
    Json summary;
    Ranges cuts;
    Ranges expected;
    // Expected drop counters: cuts with no overlapping evidence, and cuts whose evidence covers
    // too small a share of their length.
    long long no_evidence, low_evidence;
  };
  // Evidence is weighed against the length of the cut. An overlap of 0.15 s in 2 s gives 0.075 and
  // fails, while 0.2 s gives 0.1 and passes, so the limit itself is enough. In doubles 2.0 - 1.8
  // falls slightly under 0.2, which the check has to tolerate.
  const Case cases[] = {
      {"no evidence anywhere: every cut passes",
       {{"phraseDecisions", Json::array()}},
       {{0.0, 2.0}},
       {{0.0, 2.0}},
       0,
       0},
      {"evidence elsewhere: an unbacked cut goes",
       {{"phraseDecisions", {decision(true, 5.0, 6.0)}}},
       {{0.0, 2.0}, {5.0, 6.0}},
       {{5.0, 6.0}},
       1,
       0},
      {"0.15 s of 2 s is below the ratio 0.1",
       {{"phraseDecisions", {decision(true, 1.85, 3.0)}}},
       {{0.0, 2.0}},
       {},
       0,
       1},
      {"0.2 s of 2 s is enough",
       {{"phraseDecisions", {decision(true, 1.8, 3.0)}}},
       {{0.0, 2.0}},
       {{0.0, 2.0}},
       0,
       0},
      {"removed words count as evidence",
       {{"removedWords", {{{"start", 1.5}, {"end", 1.9}}}}},
       {{0.0, 2.0}},
       {{0.0, 2.0}},
       0,
       0},
  };
  for (const Case& c : cases) {
    const auto result =
        enforce_retake_invariants(c.cuts, c.summary, default_options(), std::nullopt, 10.0, {});
    expect_ranges(result.cuts, c.expected, c.label);
    EXPECT_EQ(result.report["droppedNoEvidenceCount"], c.no_evidence) << c.label;
    EXPECT_EQ(result.report["droppedLowEvidenceCount"], c.low_evidence) << c.label;
    const std::size_t dropped = static_cast<std::size_t>(c.no_evidence + c.low_evidence);
    // Each dropped cut leaves one sample. The assertion is fatal because the lines below read
    // element 0.
    ASSERT_EQ(result.report["droppedSamples"].size(), dropped) << c.label;
    if (c.low_evidence > 0) {
      EXPECT_EQ(result.report["droppedSamples"][0]["reason"], "low_evidence");
      EXPECT_EQ(result.report["droppedSamples"][0]["evidenceRatio"], 0.075);
      // An exact comparison works only on a rounded report value, because 2.0 - 1.85 is not the
      // double 0.15.
      EXPECT_EQ(result.report["droppedSamples"][0]["phraseOverlap"], 0.15);
    }
  }
}

TEST(RetakeInvariants, DefaultFrameGivesGuardAndMergeGap) {
  const Json summary = {{"phraseDecisions", {decision(false, 1.0, 2.0)}}};
  const auto result = enforce_retake_invariants({}, summary, default_options(), std::nullopt, 5.0, {});
  // With no frame rate given, the frame is 1/30 s rounded to six decimals. The guard is one such
  // frame and the merge gap two.
  EXPECT_EQ(result.report["frameSec"], 0.033333);
  EXPECT_EQ(result.report["guardSec"], 0.033333);
  EXPECT_EQ(result.report["protectedKeepMergeGapSec"], 0.066667);
  // Null means that word filtering did not run, as opposed to running and dropping nothing. The
  // key still has to be present, since operator[] on a const Json is undefined for a missing key.
  EXPECT_TRUE(result.report["protectedKeepDroppedWordShortCount"].is_null());  // no pass-1 words
  EXPECT_TRUE(result.cuts.empty());
}

TEST(RetakeInvariants, KeptWordsAreProtectedWhenTheyCarryATokenAndLastLongEnough) {
  // One eligible kept phrase [1, 3]; a removed phrase [4, 5].
  const Json summary = {{"phraseDecisions", {decision(false, 1.0, 3.0, 2), decision(true, 4.0, 5.0)}}};
  struct Case {
    const char* label;
    retakes::Word word;
    const char* source;
    const char* counter;  // the dropped counter that must be 1, or nullptr
  };
  // The first word passes every filter, so its own range replaces the wider phrase. Each other
  // word fails one filter, which leaves no word range and makes the source fall back to the kept
  // phrase [1, 3]. The comma in the second case does not count towards the token length.
  const Case cases[] = {
      {"two letters, 0.1 s", word("Да", 1.2, 1.3), "words", nullptr},
      {"one letter", word("я,", 1.2, 1.3), "phrases", "protectedKeepDroppedWordTokenCount"},
      {"0.05 s", word("да", 1.2, 1.25), "phrases", "protectedKeepDroppedWordShortCount"},
      {"inside a removed phrase", word("да", 4.2, 4.4), "phrases",
       "protectedKeepDroppedWordRemovedOverlapCount"},
  };
  for (const Case& c : cases) {
    const auto result =
        enforce_retake_invariants({}, summary, default_options(), std::nullopt, 10.0, segment_of({c.word}));
    EXPECT_EQ(result.report["protectedKeepSource"], c.source) << c.label;
    EXPECT_EQ(result.report["protectedKeepWordsSeen"], 1) << c.label;
    // A null counter marks the accepted word, whose range is narrower than the phrase around it.
    if (c.counter) {
      EXPECT_EQ(result.report[c.counter], 1) << c.label;
      expect_ranges(result.protected_keep_ranges, {{1.0, 3.0}}, c.label);
    } else {
      expect_ranges(result.protected_keep_ranges, {{1.2, 1.3}}, c.label);
    }
  }
}

TEST(RetakeInvariants, WordsOfIneligiblePhrasesAreNotProtectedAndNearbyWordsMerge) {
  Json options = default_options();
  // Kept phrases: a one-word phrase of 0.3 s is not eligible; the two-word phrase is.
  const Json summary = {{"phraseDecisions", {decision(false, 1.0, 1.3, 1), decision(false, 2.0, 3.0, 2)}}};
  // The first word sits in the ineligible phrase [1, 1.3], the next two in the eligible [2, 3],
  // and the last in no phrase at all.
  const Segments segments = segment_of(
      {word("один", 1.05, 1.25), word("два", 2.1, 2.4), word("три", 2.45, 2.9), word("вне", 6.0, 6.5)});
  const auto result = enforce_retake_invariants({}, summary, options, 25.0, 10.0, segments);
  EXPECT_EQ(result.report["protectedKeepSource"], "words");
  EXPECT_EQ(result.report["protectedKeepDroppedWordNotEligiblePhraseCount"], 1);
  // Word ranges are counted before merging, so this is 2 although a single protected range comes
  // out.
  EXPECT_EQ(result.report["protectedKeepWordRangesCount"], 2);
  EXPECT_EQ(result.report["protectedKeepEligiblePhraseCount"], 1);
  EXPECT_EQ(result.report["protectedKeepTotalPhraseCount"], 2);
  // The 0.05 s gap is within two frames at 25 fps: the two words form one protected range;
  // the word outside every kept phrase is skipped.
  expect_ranges(result.protected_keep_ranges, {{2.1, 2.9}});

  // The same words and phrases run again with word protection off, so a difference in the report
  // comes from this option alone.
  options["retakeProtectedWordRangesEnabled"] = false;
  const auto off = enforce_retake_invariants({}, summary, options, 25.0, 10.0, segments);
  EXPECT_EQ(off.report["protectedKeepSource"], "phrases");
  // The one-word phrase now counts as eligible too, unlike in the run above.
  EXPECT_EQ(off.report["protectedKeepEligiblePhraseCount"], 2);
  EXPECT_TRUE(off.report["protectedKeepDroppedWordShortCount"].is_null());
}

}  // namespace
}  // namespace sonotrim::analysis
