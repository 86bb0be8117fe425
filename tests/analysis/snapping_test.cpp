/*
 * These tests check how retake cuts are moved to word and frame boundaries by working on the
 * keeps, the parts between the cuts. snap_retake_ranges_via_keep merges the cuts, takes their
 * complement within the total duration, widens the keeps towards words, pads them, aligns them to
 * frames and turns them back into cuts. Widening a keep therefore shrinks the neighbouring cut.
 * Two tests call the word and frame steps directly on KeepEntry lists, and the rest run the whole
 * path.
 */
#include "analysis/snapping.hpp"

#include <gtest/gtest.h>

namespace sonotrim::analysis {
namespace {

Json word(double s, double e) {
  return Json{{"word", "w"}, {"start", s}, {"end", e}};
}

// The actual value is a JSON array of [start, end] pairs, dumped on failure so that the whole
// result is visible.
void expect_ranges(const Json& actual, const std::vector<std::pair<double, double>>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << actual.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i][0].get<double>(), expected[i].first, 1e-9) << actual.dump();
    EXPECT_NEAR(actual[i][1].get<double>(), expected[i].second, 1e-9) << actual.dump();
  }
}

TEST(KeepSnapping, PadActsWhenNoWordLiesWithinTheWindow) {
  // After the cuts, words and duration come the frame rate (null for no alignment), the word
  // window in seconds, the pad in milliseconds and the minimum keep length in frames.
  auto [cuts, report] = snap_retake_ranges_via_keep(
      Json::parse("[[2.0, 3.0]]"), Json::array({word(3.05, 3.4)}), 10.0, nullptr, 0.2, 60.0, 1);
  // The keeps are [0, 2] and [3, 10]. Each grows by 0.06 s into the cut, giving 2.06 and 2.94.
  expect_ranges(cuts, {{2.06, 2.94}});
  EXPECT_EQ(report["enabled"], true);
  EXPECT_EQ(report["keepsIn"], 2);
  // Padding alone counts as an adjustment, so both keeps are included.
  EXPECT_EQ(report["wordAdjusted"], 2);
  EXPECT_EQ(report["fps"], nullptr);
  EXPECT_EQ(report["padMs"], 60.0);
  EXPECT_EQ(report["samples"]["cutsOut"], Json::parse("[[2.06, 2.94]]"));
}

TEST(KeepSnapping, WordEdgesWithinTheWindowWidenTheKeep) {
  const std::vector<KeepEntry> keep = {{0.0, 2.0, "keep", nullptr, false}};
  // The word crosses the keep's end and finishes 0.15 s later, inside the 0.2 s window. The end
  // moves to 2.15 and the pad of 0.06 s then takes it to 2.21.
  auto [near, n1] = snap_keep_entries_to_words(keep, Json::array({word(1.9, 2.15)}), 0.2, 0.06, 0.06);
  EXPECT_NEAR(near[0].end, 2.21, 1e-9);
  EXPECT_TRUE(near[0].word_snap_applied);
  // This word finishes 0.3 s past the keep, outside the window, and the pads are zero, so nothing
  // moves or counts.
  auto [far, n2] = snap_keep_entries_to_words(keep, Json::array({word(1.9, 2.3)}), 0.2, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(far[0].end, 2.0);
  EXPECT_EQ(n2, 0);
  // A word that ended before the keep and started 0.3 s before it is outside the window.
  const std::vector<KeepEntry> later = {{5.0, 8.0, "keep", nullptr, false}};
  auto [kept, n3] = snap_keep_entries_to_words(later, Json::array({word(4.7, 4.9)}), 0.2, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(kept[0].start, 5.0);
  // A word containing the keep's start moves it back to the word's start.
  auto [moved, n4] = snap_keep_entries_to_words(later, Json::array({word(4.85, 5.2)}), 0.2, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(moved[0].start, 4.85);
  EXPECT_EQ(n4, 1);
}

TEST(KeepSnapping, NeverGrowsAKeepOverAWordOfTheCut) {
  struct Case {
    const char* name;
    const char* cut;
    Json words;
    // The cut that remains after snapping, not the keep.
    std::pair<double, double> expected;
  };
  // "привет" kept, the removed take "я пошёл в магазин" cut, then the kept retake.
  const Json take = Json::array({word(0.0, 0.40), word(0.52, 0.66), word(0.72, 1.20), word(1.26, 1.34),
                                 word(1.40, 2.88), word(3.0, 3.1)});
  // A pad of 0.06 s would turn [2, 3] into [2.06, 2.94], but the word [2.03, 2.97] inside the cut
  // stops it at 2.03 and 2.97. In the first case words touch both edges of the cut, so there is no
  // room to pad at all.
  const Case cases[] = {
      {"the first and last words of the removed take stay cut", "[[0.52, 2.88]]", take, {0.52, 2.88}},
      // Padding reaches only up to the nearest word inside the cut.
      {"the pads stop at words inside the cut", "[[2.0, 3.0]]", Json::array({word(2.03, 2.97)}), {2.03, 2.97}},
      // A word inside the cut that ends just before the keep is no target for its start.
      {"a word ending inside the window before the keep",
       "[[1.0, 3.0]]",
       Json::array({word(2.85, 2.95)}),
       {1.06, 2.95}},
      // A word that the keep holds across its end still widens it, and the pad follows.
      {"a word held by the keep across its end",
       "[[2.0, 3.0]]",
       Json::array({word(1.9, 2.15)}),
       {2.21, 2.94}},
  };
  for (const Case& c : cases) {
    auto [cuts, report] =
        snap_retake_ranges_via_keep(Json::parse(c.cut), c.words, 10.0, nullptr, 0.2, 60.0, 1);
    // expect_ranges takes no label here, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    expect_ranges(cuts, {c.expected});
  }
}

TEST(KeepSnapping, FrameAlignment) {
  const std::vector<KeepEntry> entry = {{5.01, 5.03, "keep", "ev", true}};
  // At 25 fps the edges lie at 125.25 and 125.75 frames and move to frames 125 and 126, leaving a
  // keep of one frame.
  auto one = snap_entries_to_frames(entry, 25.0, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].start, 5.0);
  EXPECT_DOUBLE_EQ(one[0].end, 5.04);
  EXPECT_EQ(one[0].evidence, "ev");
  EXPECT_FALSE(one[0].word_snap_applied);
  // One frame is below the minimum of two, so the keep is dropped.
  EXPECT_TRUE(snap_entries_to_frames(entry, 25.0, 2).empty());
  // Without a frame rate the minimum is not applied and the entry stays.
  EXPECT_EQ(snap_entries_to_frames(entry, std::nullopt, 2).size(), 1u);
  // An edge already on a frame stays there.
  auto exact = snap_entries_to_frames({{0.28, 0.56, "keep", nullptr, false}}, 25.0, 1);
  EXPECT_DOUBLE_EQ(exact[0].start, 0.28);
  // In doubles 0.56 * 25 lands just above 14, so plain rounding up would give frame 15 and an end
  // of 0.6.
  EXPECT_DOUBLE_EQ(exact[0].end, 0.56);
}

TEST(KeepSnapping, DroppedKeepJoinsTheCutsAroundIt) {
  // The keep between the cuts shrinks to one frame, [5.0, 5.04], under the minimum of two. Once it
  // is gone, nothing separates the two cuts.
  auto [cuts, report] = snap_retake_ranges_via_keep(Json::parse("[[1.0, 5.01], [5.03, 6.0]]"), Json::array(),
                                                    10.0, 25.0, 0.2, 0.0, 2);
  expect_ranges(cuts, {{1.0, 6.0}});
  EXPECT_EQ(report["frameAdjustedDroppedKeeps"], 1);
  EXPECT_EQ(report["fps"], 25.0);
}

TEST(KeepSnapping, OverlappingCutsMergeFirst) {
  auto [cuts, report] = snap_retake_ranges_via_keep(Json::parse("[[1, 2], [1.5, 3]]"), Json::array(), 10.0,
                                                    nullptr, 0.2, 0.0, 1);
  expect_ranges(cuts, {{1.0, 3.0}});
  // Counted after merging, so two overlapping cuts read as one.
  EXPECT_EQ(report["cutsIn"], 1);
}

TEST(KeepSnapping, EarlyExits) {
  // Each entry holds the cuts and the total duration, then the expected reason. The duration is
  // Json so that null and text can be passed as well.
  const std::pair<std::pair<Json, Json>, const char*> cases[] = {
      {{Json::array(), 10.0}, "no_ranges_or_duration"},
      {{Json::parse("[[1, 2]]"), nullptr}, "no_ranges_or_duration"},
      {{Json::parse("[[1, 2]]"), "long"}, "bad_total_duration"},
      {{Json::parse("[[1, 2]]"), -1.0}, "non_positive_duration"},
      {{Json::parse("[[2, 1], [\"a\", 3]]"), 10.0}, "cuts_empty_after_aggregate"},
      {{Json::parse("[[0, 10]]"), 10.0}, "no_keeps_after_complement"},
  };
  for (const auto& [input, reason] : cases) {
    auto [cuts, report] =
        snap_retake_ranges_via_keep(input.first, Json::array(), input.second, nullptr, 0.2, 60, 1);
    EXPECT_EQ(report["reason"], reason) << input.first.dump();
  }
  auto [empty, r1] =
      snap_retake_ranges_via_keep(Json::parse("[[2, 1]]"), Json::array(), 10.0, nullptr, 0.2, 60, 1);
  EXPECT_TRUE(empty.empty());
  // On this exit the unusable range still counts as input, although no cut comes out.
  EXPECT_EQ(r1["cutsIn"], 1);
  EXPECT_EQ(r1["cutsOut"], 0);
  auto [whole, r2] =
      snap_retake_ranges_via_keep(Json::parse("[[0, 10]]"), Json::array(), 10.0, nullptr, 0.2, 60, 1);
  // A cut over the whole duration leaves no keep to snap, and the cut is returned unchanged.
  expect_ranges(whole, {{0.0, 10.0}});
}

}  // namespace
}  // namespace sonotrim::analysis
