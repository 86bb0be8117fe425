/*
 * Checks which WAV the analysis reads for a given input. A mono 16-bit WAV is used in place, while
 * the stereo 24-bit one is decoded through FFmpeg to 16 kHz mono and that decode is reused by
 * later calls. Decodes are remembered between calls until reset_mono_sources, so the test resets
 * at both ends and the order of its calls matters.
 */
#include "analysis/audio_detect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analysis/audio_detect.hpp"
#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;

TEST(MonoSource, TheInputItselfOrOneDecodeTo16kMonoPerInput) {
  reset_mono_sources();
  const common::TempDir dir;
  testing::ToneSpeech speech;
  speech.silence(0.2).word("мир").silence(0.2);
  const std::string mono = (dir.path() / "mono.wav").string();
  // At 44.1 kHz this shows that a rate other than 16 kHz does not force a decode.
  speech.write_wav(mono, 1, 16, 44100);
  const std::string stereo = (dir.path() / "stereo.wav").string();
  speech.write_wav(stereo, 2, 24, 48000);
  const std::string ffmpeg = find_ffmpeg(std::nullopt).value_or("ffmpeg");

  const auto same = mono_source(ffmpeg, mono);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->wav, mono);
  EXPECT_FALSE(same->decoded);

  const auto first = mono_source(ffmpeg, stereo);
  ASSERT_TRUE(first);
  // The first flag tells that the source is a decode, the second that this very call made it; the
  // repeat below clears only the second.
  EXPECT_TRUE(first->decoded && first->decoded_now);
  const auto reader = common::PcmWavReader::open(first->wav);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 1);
  EXPECT_EQ(reader->format().sample_width, 2);
  EXPECT_EQ(reader->format().frame_rate, 16000);
  // The tolerance of 0.01 s is 160 frames at 16 kHz.
  EXPECT_NEAR(static_cast<double>(reader->frame_count()) / 16000.0, speech.duration(), 0.01);
  const auto again = mono_source(ffmpeg, stereo);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->decoded_now);
  EXPECT_EQ(again->wav, first->wav);

  // Not audio: no source, FFmpeg's log as the reason.
  const std::string junk = (dir.path() / "junk.wav").string();
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // FFmpeg opens the file.
  std::ofstream(junk) << "not audio";
  std::string error;
  EXPECT_FALSE(mono_source(ffmpeg, junk, &error));
  EXPECT_FALSE(error.empty());

  const fs::path decoded = first->wav;
  // Resetting deletes the decoded file, so paths handed out earlier stop being usable.
  reset_mono_sources();
  EXPECT_FALSE(fs::exists(decoded));
}

}  // namespace
}  // namespace sonotrim::analysis
