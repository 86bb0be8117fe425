/*
 * Checks the range arithmetic behind the cut lists on inputs small enough to work out by hand,
 * with times in seconds. The first group covers padding, merging, clamping, minimum keep and
 * splitting; the second turns silences into speech and back and builds the segments of a response.
 * Where a function also returns stats, they are checked too, since they tell which rule changed
 * the ranges. Results are mostly compared exactly, so a change in rounding or in the order of
 * operations can show up here.
 */
#include "analysis/ranges.hpp"

#include <gtest/gtest.h>

#include "analysis/segmentation.hpp"

namespace sonotrim::analysis {
namespace {

TEST(Ranges, PaddingDropsSilencesShorterThanThePads) {
  // The second silence would run from 8.1 to 8.0 once padded, so it is dropped instead of being
  // returned reversed.
  EXPECT_EQ(apply_padding({{5, 6}, {8, 8.2}}, 0.1, 0.2), (Ranges{{5.1, 5.8}}));
}

TEST(Ranges, MergeByGapJoinsTouchingAndNearRanges) {
  // The input may be out of order, and a gap limit of 0 still joins ranges that touch.
  EXPECT_EQ(merge_by_gap({{1, 2}, {0, 1}}, 0.0), (Ranges{{0, 2}}));
  EXPECT_EQ(merge_by_gap({{0, 1}, {1.3, 2}}, 0.25), (Ranges{{0, 1}, {1.3, 2}}));
  // The range from 1 to 2 lies inside the first one and must not pull its end back from 3 to 2;
  // the last range then extends it to 4.
  EXPECT_EQ(merge_by_gap({{0, 3}, {1, 2}, {2.2, 4}}, 0.25), (Ranges{{0, 4}}));
  EXPECT_TRUE(merge_by_gap({}, 1.0).empty());
}

TEST(Ranges, ClampNeedsBothBounds) {
  Ranges input{{-1, 2}, {3, 9}, {9.5, 11}};
  // With the lower bound missing nothing is cut, not even at the given upper bound of 9.
  EXPECT_EQ(clamp_ranges(input, std::nullopt, 9.0), input);
  EXPECT_EQ(clamp_ranges(input, 0.0, 9.0), (Ranges{{0, 2}, {3, 9}}));
}

TEST(Ranges, AggregateDropsContainedAndSameRanges) {
  EXPECT_EQ(aggregate_ranges({{1, 3}, {1, 2}, {0, 5}}, 0.0, std::nullopt, std::nullopt), (Ranges{{0, 5}}));
  // Within a microsecond at both ends counts as the same range: the end must not grow.
  Ranges same = aggregate_ranges({{1, 3}, {1 + 5e-7, 3 + 9e-7}}, 0.0, std::nullopt, std::nullopt);
  ASSERT_EQ(same.size(), 1u);
  // Taking the larger end would give 3.0000009, so repeated near-copies of one range could make it
  // creep outwards.
  EXPECT_EQ(same[0].end, 3.0);
  // The reversed range is dropped, -1 is clamped to 0, and the 0.1 s gap is within the 0.2 s
  // limit.
  EXPECT_EQ(aggregate_ranges({{4, 3}, {-1, 2}, {2.1, 3}}, 0.2, 0.0, 10.0), (Ranges{{0, 3}}));
}

TEST(Ranges, MinKeepClosesShortKeepsAndExtendsToTheEdges) {
  // The 0.1 s gap is longer than the 0.01 s minimum keep but below the 0.2 s hard limit, so it is
  // closed as a hard merge. The 0.15 s before the first cut and the 0.1 s after the last are under
  // that limit too, and the cuts grow to the edges.
  auto closed = apply_min_keep_to_cut_ranges({{0.15, 1}, {1.1, 2}}, 0.01, 0.2, 2.1);
  EXPECT_EQ(closed.ranges, (Ranges{{0, 2.1}}));
  EXPECT_EQ(closed.stats, (Json{{"enabled", true},
                                {"mergedGaps", 1},
                                {"hardMerged", 1},
                                {"softMerged", 0},
                                {"extendedStart", true},
                                {"extendedEnd", true}}));

  // The 0.5 s gap is above the hard limit and below the 0.6 s minimum, which makes it a soft
  // merge. The 2 s gap and both edges are long enough to stay.
  auto soft = apply_min_keep_to_cut_ranges({{1, 2}, {2.5, 3}, {5, 6}}, 0.6, 0.2, 10.0);
  EXPECT_EQ(soft.ranges, (Ranges{{1, 3}, {5, 6}}));
  EXPECT_EQ(soft.stats["softMerged"], 1);
  EXPECT_EQ(soft.stats["hardMerged"], 0);

  // Min keep 0 leaves even tiny gaps; no total leaves everything.
  Ranges tiny{{1, 2}, {2.01, 3}};
  EXPECT_EQ(apply_min_keep_to_cut_ranges(tiny, 0.0, 0.2, 10.0).ranges, tiny);
  EXPECT_EQ(apply_min_keep_to_cut_ranges(tiny, 0.0, 0.2, 10.0).stats["enabled"], false);
  EXPECT_EQ(apply_min_keep_to_cut_ranges(tiny, 0.5, 0.2, std::nullopt).ranges, tiny);
}

TEST(Ranges, ShrinkByPaddingCountsRemovedAndAdjusted) {
  // The first range would become 1.12 to 1.06 and is removed. The last is cut to 10 before the
  // padding, giving 9.76; the other order would leave its end at 10.
  auto shrunk = shrink_ranges_by_padding({{1, 1.3}, {2, 4}, {9, 12}}, 0.12, 0.24, 10.0);
  ASSERT_EQ(shrunk.ranges.size(), 2u);
  EXPECT_DOUBLE_EQ(shrunk.ranges[0].start, 2.12);
  EXPECT_DOUBLE_EQ(shrunk.ranges[0].end, 3.76);
  EXPECT_DOUBLE_EQ(shrunk.ranges[1].start, 9.12);
  EXPECT_DOUBLE_EQ(shrunk.ranges[1].end, 9.76);  // limited to the total first
  EXPECT_EQ(shrunk.stats, (Json{{"enabled", true}, {"removed", 1}, {"adjusted", 2}}));
  EXPECT_EQ(shrink_ranges_by_padding({{1, 2}}, 0.0, -1.0, 10.0).stats["enabled"], false);
}

TEST(Ranges, SplitBySilencePrefersSilenceMidpoints) {
  auto fallback = split_ranges_by_silence({{0, 150}}, {}, 60.0, std::nullopt);
  EXPECT_EQ(fallback.ranges, (Ranges{{0, 60}, {60, 120}, {120, 150}}));
  EXPECT_EQ(fallback.stats,
            (Json{{"enabled", true}, {"splits", 2}, {"silenceSplits", 0}, {"fallbackSplits", 2}}));

  // The midpoint of the silence, 56, replaces the cut at 60. The next limit counts from there, so
  // the fallback cut falls at 116, not at 120.
  auto at_silence = split_ranges_by_silence({{0, 150}}, {{55, 57}}, 60.0, std::nullopt);
  EXPECT_EQ(at_silence.ranges, (Ranges{{0, 56}, {56, 116}, {116, 150}}));
  EXPECT_EQ(at_silence.stats["silenceSplits"], 1);
  EXPECT_EQ(at_silence.stats["fallbackSplits"], 1);

  // A cut just over the maximum is split no later than a millisecond before its end.
  auto tiny = split_ranges_by_silence({{0, 60.0005}}, {}, 60.0, std::nullopt);
  ASSERT_EQ(tiny.ranges.size(), 2u);
  // A cut at 60 would leave a piece of half a millisecond, so it moves back to 60.0005 - 0.001.
  EXPECT_DOUBLE_EQ(tiny.ranges[0].end, 59.9995);
  EXPECT_EQ(split_ranges_by_silence({{0, 150}}, {}, 0.0, std::nullopt).stats["enabled"], false);
}

TEST(Segmentation, ComplementsAndShortSpeech) {
  EXPECT_EQ(invert_to_speech({{0, 1}, {2, 3}}, 3.0), (Ranges{{1, 2}}));
  // Without a total the speech after the last silence has no known end and is left out.
  EXPECT_EQ(invert_to_speech({{1, 2}}, std::nullopt), (Ranges{{0, 1}}));
  EXPECT_EQ(invert_to_silence({{1, 2}, {1.5, 2.5}}, 4.0), (Ranges{{0, 1}, {2.5, 4}}));
  EXPECT_EQ(filter_short_speech({{0, 0.3}, {1, 2}}, 0.5), (Ranges{{1, 2}}));
  EXPECT_EQ(filter_short_speech({{0, 0.3}}, 0.0), (Ranges{{0, 0.3}}));
}

TEST(Segmentation, BuildSegmentsShiftsRoundsAndSums) {
  // Times are shifted by 10 and then rounded to six decimals, so 13.0000004 becomes 13.0.
  SegmentsResult built = build_segments({{0, 1.5}, {3.0000004, 3.1234567}}, 10.0);
  EXPECT_EQ(built.ranges, Json::parse("[[10.0, 11.5], [13.0, 13.123457]]"));
  EXPECT_EQ(built.segments[0], Json::parse(R"({"id": 1, "startSeconds": 10.0, "endSeconds": 11.5,
                                               "durationSeconds": 1.5})"));
  EXPECT_EQ(built.segments[1]["id"], 2);
  // The true length is 0.1234563; subtracting the rounded ends would give 0.123457.
  EXPECT_EQ(built.segments[1]["durationSeconds"], 0.123456);  // from the unrounded ends
  EXPECT_NEAR(built.total_seconds, 1.6234563, 1e-12);
  EXPECT_EQ(offset_ranges({{0.1, 0.2}}, 100.0), Json::parse("[[100.1, 100.2]]"));
}

}  // namespace
}  // namespace sonotrim::analysis
