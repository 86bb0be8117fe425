#include "common/chunk_seams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/files.hpp"
#include "common/pcm_wav.hpp"

namespace sonotrim::common {
namespace {

struct Quiet {
  double start, end;
  double level;  // share of full scale; the speech around is at 0.3
};

// A 16 kHz mono 16-bit WAV of a 300 Hz tone with quieter spans.
PcmWavReader tone_with_pauses(const TempDir& dir, double seconds, const std::vector<Quiet>& quiet) {
  const int rate = 16000;
  std::string frames;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    const double t = static_cast<double>(i) / rate;
    double level = 0.3;
    for (const Quiet& q : quiet) {
      if (t >= q.start && t < q.end) level = q.level;
    }
    const auto v = static_cast<std::int16_t>(std::lround(level * 32767.0 * std::sin(2 * M_PI * 300.0 * t)));
    frames.push_back(static_cast<char>(v & 0xFF));
    frames.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  const auto path = dir.path() / "tone.wav";
  write_pcm_wav(path, PcmWavFormat{1, 2, rate}, frames);
  return *PcmWavReader::open(path);
}

TEST(ChunkSeams, TheSeamMovesToTheQuietestWindowNearItsPlannedPlace) {
  const TempDir dir;
  struct Case {
    const char* name;
    std::vector<Quiet> quiet;
    double lo, hi;  // where the seam planned at 5.0 s (radius 1 s) must land
  };
  const Case cases[] = {
      {"a short pause before the planned seam", {{4.40, 4.55, 0.0}}, 4.44, 4.51},
      {"a short pause after it", {{5.60, 5.75, 0.0}}, 5.64, 5.71},
      {"the quieter of two pauses wins over the nearer", {{4.85, 5.0, 0.05}, {5.7, 5.85, 0.0}}, 5.74, 5.81},
      {"a pause beyond the radius is not reached", {{3.0, 3.2, 0.0}}, 4.0, 6.0},
      {"a planned seam inside a long pause stays", {{4.0, 6.0, 0.0}}, 4.999, 5.001},
  };
  for (const Case& c : cases) {
    PcmWavReader reader = tone_with_pauses(dir, 10.0, c.quiet);
    const auto seams = place_chunk_seams(&reader, {5.0}, 1.0, 100.0);
    ASSERT_EQ(seams.size(), 1u);
    EXPECT_GE(seams[0], c.lo) << c.name;
    EXPECT_LE(seams[0], c.hi) << c.name;
  }
  // Without audio the planned seams stay; a seam never comes closer than 1 s to the one before
  // nor further than the longest core after it.
  EXPECT_EQ(place_chunk_seams(nullptr, {5.0, 9.0}, 1.0, 100.0), (std::vector<double>{5.0, 9.0}));
  EXPECT_EQ(place_chunk_seams(nullptr, {5.0, 5.5}, 1.0, 100.0), (std::vector<double>{5.0, 6.0}));
  EXPECT_EQ(place_chunk_seams(nullptr, {5.0}, 1.0, 4.5), (std::vector<double>{4.5}));
}

TEST(ChunkSeams, SpansAndOwnership) {
  // Seams at 19.83 and 39.2 of 50 s, padding 0.6 s, planned starts 0, 19.4, 38.8 on a 40 ms grid.
  const auto spans = chunk_spans(0.0, 50.0, {19.83, 39.2}, 0.6, {0.0, 19.4, 38.8}, 0.04);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_DOUBLE_EQ(spans[0].audio_start, 0.0);
  EXPECT_NEAR(spans[0].audio_end, 20.43, 1e-9);
  EXPECT_NEAR(spans[1].audio_start, 19.2, 1e-9);  // 19.23 down to the grid of 19.4
  EXPECT_NEAR(spans[1].audio_end, 39.8, 1e-9);
  EXPECT_NEAR(spans[2].audio_start, 38.6, 1e-9);  // 38.6 lies on the grid of 38.8
  EXPECT_DOUBLE_EQ(spans[2].audio_end, 50.0);
  struct Case {
    double start, end;
    std::size_t owner;
  };
  for (const Case& c : {Case{19.0, 19.6, 0}, Case{19.5, 20.1, 0}, Case{19.6, 20.1, 1}, Case{-1.0, 0.2, 0},
                        Case{49.9, 50.5, 2}}) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(chunk_owns_word(spans, i, c.start, c.end), i == c.owner) << c.start << " chunk " << i;
    }
  }
}

TEST(ChunkSeams, UnownedReadingsAreRescuedWhenNothingKeptLiesOverThem) {
  using Spans = std::vector<std::pair<double, double>>;
  // A reading over a kept word stays out; of two readings of one word the longer comes back;
  // a reading that nothing overlaps comes back.
  EXPECT_EQ(rescued_words({{1.0, 1.5}}, Spans{{1.2, 1.4}}), (std::vector<std::size_t>{}));
  EXPECT_EQ(rescued_words({}, Spans{{24.8, 24.9}, {24.74, 24.82}}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(rescued_words({{1.0, 1.5}}, Spans{{1.5, 1.7}, {3.0, 3.2}}), (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace sonotrim::common
