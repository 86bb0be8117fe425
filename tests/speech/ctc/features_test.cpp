#include "speech/ctc/features.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/files.hpp"
#include "common/json_write.hpp"

namespace sonotrim::platform::asr {
namespace {

// The fixture holds a signal and its features computed with torchaudio
// (tests/fixtures/asr/make_features_fixture.py).
TEST(LogMelFeatures, MatchTorchaudioReference) {
  const Json fixture = common::parse_json_or_discarded(
      common::read_file(std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/features_fixture.json"));
  ASSERT_TRUE(fixture.is_object());
  const auto signal = fixture["signal"].get<std::vector<float>>();
  const Features features = log_mel_features(signal);
  ASSERT_EQ(features.mels, fixture["mels"].get<int>());
  ASSERT_EQ(features.frames, fixture["frames"].get<std::size_t>());
  for (int m = 0; m < features.mels; ++m) {
    for (std::size_t t = 0; t < features.frames; ++t) {
      const double expected = fixture["features"][m][t].get<double>();
      const double got = features.values[static_cast<std::size_t>(m) * features.frames + t];
      // Tight enough to catch a window or filterbank without the bfloat16 rounding.
      ASSERT_NEAR(got, expected, 2e-4) << "mel " << m << " frame " << t;
    }
  }
  // The last frames hold digital silence: the logarithm's lower clip.
  EXPECT_FLOAT_EQ(features.values[features.frames - 1], std::log(1e-9f));
}

TEST(LogMelFeatures, FrameCountFollowsHopWithoutPadding) {
  const struct {
    std::size_t samples;
    std::size_t frames;
  } cases[] = {{0, 0}, {319, 0}, {320, 1}, {479, 1}, {480, 2}, {16000, 99}};
  for (const auto& c : cases) {
    const Features features = log_mel_features(std::vector<float>(c.samples, 0.1f));
    EXPECT_EQ(features.frames, c.frames) << c.samples << " samples";
    EXPECT_EQ(features.values.size(), c.frames * kMelBands);
  }
}

TEST(LogMelFeatures, BfloatRoundingIsToNearestEven) {
  const struct {
    float in;
    float out;
  } cases[] = {
      {1.0f, 1.0f},
      {1.0f + 0x1p-8f, 1.0f},                       // tie, even neighbour below
      {1.0f + 3 * 0x1p-8f, 1.0f + 0x1p-6f},         // tie, even neighbour above
      {1.0f + 0x1p-8f + 0x1p-20f, 1.0f + 0x1p-7f},  // just above the tie
      {-2.5f, -2.5f},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_bfloat16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sonotrim::platform::asr
