#include "analysis/edge_placement.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_audio.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::analysis {
namespace {

using testing::kToneSeconds;
using testing::ToneSpeech;

// A take of two words, a kept take, and the recognised word spans as a recogniser places them:
// each start one frame share (20 ms) late, each end on the separator's onset.
class EdgePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_.silence(0.5).word("мы").word("сегодня").silence(0.7).word("мы").word("сегодня").silence(0.5);
    speech_.write_wav(wav_.string());
    audio_ = common::PcmWavReader::open(wav_);
    ASSERT_TRUE(audio_.has_value());
    for (const auto& w : speech_.spoken()) words_.push_back({w.start + 0.02, w.end});
    in_.audio = &*audio_;
    in_.words = words_;
    in_.total = speech_.duration();
  }

  // The sound of spoken word i: its tones and its separator's.
  Range sound(std::size_t i) const {
    return {speech_.spoken()[i].start, speech_.spoken()[i].end + kToneSeconds};
  }

  ToneSpeech speech_;
  common::TempDir dir_{"sonotrim-edges-"};
  std::filesystem::path wav_ = dir_.path() / "take.wav";
  std::optional<common::PcmWavReader> audio_;
  Ranges words_;
  EdgePlacementInputs in_;
};

// With no word on a side, an edge stays in the pause next to the cut: a longer pause further out
// lies beyond sound that the cut must not take.
TEST(EdgePlacementOpenSide, EdgeWithoutAWordStaysInTheNearestPause) {
  common::TempDir dir{"sonotrim-edges-"};
  const auto wav = dir.path() / "two.wav";
  test::make_tone_silence_wav(wav, {{false, 1.0}, {true, 0.3}, {false, 0.15}, {true, 0.3}, {false, 0.6}});
  auto audio = common::PcmWavReader::open(wav);
  ASSERT_TRUE(audio);
  EdgePlacementInputs in;
  in.audio = &*audio;
  in.total = 2.35;
  const Ranges placed = place_cut_edges_in_pauses({{1.45, 1.75}}, in).cuts;
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_GT(placed[0].start, 1.31);
  EXPECT_LT(placed[0].start, 1.45);
  EXPECT_GT(placed[0].end, 1.75);
  // The same holds for the end of a cut before another sound.
  const Ranges first = place_cut_edges_in_pauses({{1.0, 1.3}}, in).cuts;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LT(first[0].start, 1.0);
  EXPECT_LT(first[0].end, 1.44);
}

TEST_F(EdgePlacementTest, EdgesOnRecognisedWordEdgesMoveIntoThePauses) {
  // The cut from the first take's recognised start to its last word's end leaves 20 ms of "мы"
  // and the separator of "сегодня"; after placement it holds both words' sound whole and stops
  // short of the kept take.
  const Range cut{words_[0].start, words_[1].end};
  const EdgePlacement placed = place_cut_edges_in_pauses({cut}, in_);
  ASSERT_EQ(placed.cuts.size(), 1u);
  const Range& got = placed.cuts[0];
  EXPECT_LE(got.start, sound(0).start - 0.02);
  EXPECT_GT(got.start, 0.0);
  EXPECT_GE(got.end, sound(1).end + 0.02);
  EXPECT_LT(got.end, sound(2).start);
  EXPECT_EQ(placed.report["source"], "energy");
  EXPECT_EQ(placed.report["cutsMoved"], 1);

  // A cut that reaches 30 ms into the kept take gives it back; one that starts in the middle of
  // the pause stays there.
  const Range into_kept{0.3, sound(2).start + 0.03};
  const Range moved = place_cut_edges_in_pauses({into_kept}, in_).cuts.at(0);
  EXPECT_DOUBLE_EQ(moved.start, 0.3);
  EXPECT_LT(moved.end, sound(2).start);
  EXPECT_GT(moved.end, sound(1).end);
}

TEST_F(EdgePlacementTest, FramesKeepBlocksAndTheSilenceMap) {
  const Range cut{words_[0].start, words_[1].end};
  // At 25 fps both edges land on frame boundaries inside the pauses.
  in_.fps = 25.0;
  const Range framed = place_cut_edges_in_pauses({cut}, in_).cuts.at(0);
  EXPECT_NEAR(framed.start * 25.0, std::round(framed.start * 25.0), 1e-9);
  EXPECT_NEAR(framed.end * 25.0, std::round(framed.end * 25.0), 1e-9);
  EXPECT_LE(framed.start, sound(0).start);
  EXPECT_GE(framed.end, sound(1).end);
  in_.fps.reset();

  // An edge never moves into a keep block.
  in_.keep_blocks = {{0.0, sound(0).start}};
  EXPECT_DOUBLE_EQ(place_cut_edges_in_pauses({cut}, in_).cuts.at(0).start, cut.start);
  in_.keep_blocks.clear();

  // Without audio the silence map shows the pauses; an edge already inside a silence stays.
  in_.audio = nullptr;
  in_.silences = {{0.0, sound(0).start - 0.01}, {sound(1).end + 0.01, sound(2).start - 0.01}};
  const Range mapped = place_cut_edges_in_pauses({cut}, in_).cuts.at(0);
  EXPECT_DOUBLE_EQ(mapped.start, sound(0).start - 0.01);
  EXPECT_DOUBLE_EQ(mapped.end, sound(1).end + 0.01);
  EXPECT_DOUBLE_EQ(place_cut_edges_in_pauses({{0.2, 1.5}}, in_).cuts.at(0).start, 0.2);
  in_.silences.clear();
  const EdgePlacement none = place_cut_edges_in_pauses({cut}, in_);
  EXPECT_EQ(none.cuts, Ranges{cut});
  EXPECT_EQ(none.report["source"], "none");
}

}  // namespace
}  // namespace sonotrim::analysis
