// The whole recognition chain on ONNX Runtime with the tiny committed model: tone speech in,
// words with times out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "speech/ctc/recognizer.hpp"
#include "speech/speech_adapter.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim::retakes {
namespace {

namespace fs = std::filesystem;
using sonotrim::testing::ScopedEnv;
using sonotrim::testing::SpokenWord;
using sonotrim::testing::tiny_asr_model_dir;
using sonotrim::testing::ToneSpeech;

constexpr double kFrame = 0.04;  // one output frame of the recogniser

class TinyModelChain : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};  // the result cache
};

void expect_spoken(const std::vector<Word>& got, const std::vector<SpokenWord>& spoken,
                   const std::string& label) {
  ASSERT_EQ(got.size(), spoken.size()) << label << ": " << words_to_json(got).dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].word, spoken[i].word) << label;
    EXPECT_NEAR(got[i].start, spoken[i].start, kFrame) << label << " " << spoken[i].word;
    EXPECT_NEAR(got[i].end, spoken[i].end, kFrame) << label << " " << spoken[i].word;
  }
}

TEST_F(TinyModelChain, TranscribesMonoAndStereoWavs) {
  ToneSpeech speech;
  speech.silence(0.4).words({"привет", "мир"}).silence(1.2).word("снова").silence(0.3);
  const struct {
    const char* name;
    int channels, bits, rate;
  } formats[] = {{"mono16k.wav", 1, 16, 16000}, {"stereo48k.wav", 2, 16, 48000}};
  for (const auto& f : formats) {
    const std::string path = (dir_.path() / f.name).string();
    speech.write_wav(path, f.channels, f.bits, f.rate);
    expect_spoken(transcribe_words(path, tiny_asr_model_dir()), speech.spoken(), f.name);

    TranscribeParams params;
    params.word_timestamps = true;
    const auto segments = transcribe_segments(path, tiny_asr_model_dir(), params);
    ASSERT_EQ(segments.size(), 2u) << f.name;
    EXPECT_EQ(segments[0].text, "привет мир");
    EXPECT_EQ(segments[1].text, "снова");
    EXPECT_EQ(segments[0].words.size(), 2u);
    EXPECT_NEAR(segments[1].start, speech.spoken()[2].start, kFrame);
  }
}

TEST_F(TinyModelChain, ChunksA30SecondWavFromTheModelCache) {
  // The default model name found in the hub cache layout, as the model manager leaves it.
  const fs::path snapshot = dir_.path() / "cache/models--kestrovin--gigaam-v3-onnx/snapshots/abc";
  fs::create_directories(snapshot);
  for (const auto& entry : fs::directory_iterator(tiny_asr_model_dir())) {
    fs::copy_file(entry.path(), snapshot / entry.path().filename());
  }
  ScopedEnv cache("SONOTRIM_MODEL_CACHE", (dir_.path() / "cache").string());

  ToneSpeech speech;
  speech.until(1.0).words({"привет", "мир"}).until(12.0).word("съешь").until(23.0).word("еще");
  speech.until(25.5).words({"этих", "булок"}).until(30.0);
  const std::string path = (dir_.path() / "long.wav").string();
  speech.write_wav(path);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TranscribeParams params;
  params.word_timestamps = true;
  const auto segments = transcribe_segments(path, "", params);
  TranscribeParams uncached;
  uncached.use_result_cache = false;  // recognise again with the model loaded once
  const auto words = transcribe_words(path, "gigaam-v3-ctc", uncached);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(err, ::testing::HasSubstr("transcribe_segments_chunked_ok | model= | words=6"));
  EXPECT_THAT(err, ::testing::HasSubstr("model_cache_hit | model=gigaam-v3-ctc"));

  expect_spoken(words, speech.spoken(), "chunked words");
  std::vector<std::string> texts;
  for (const auto& segment : segments) texts.push_back(segment.text);
  EXPECT_THAT(texts, ::testing::ElementsAre("привет мир", "съешь", "еще", "этих булок"));
}

// The waveform model (24 kHz, 20 ms frames, blank runs reported): a word starts at its first tone
// and ends where its last letter stops sounding, kToneGapSeconds before the separator; in a long
// file its chunks keep every word once.
TEST_F(TinyModelChain, WaveformModelWordsEndWhereTheirLastLetterStops) {
  const std::string model = std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_waveform_ctc";
  constexpr double kWaveFrame = 0.02 + 1e-9;  // one output frame, with room for rounding
  ToneSpeech short_speech;
  short_speech.silence(0.3).words({"съешь", "еще"}).silence(0.5).word("мир").silence(0.3);
  ToneSpeech long_speech;
  long_speech.until(1.0).words({"привет", "мир"}).until(12.0).word("съешь").until(23.0).word("еще");
  long_speech.until(25.5).words({"этих", "булок"}).until(30.0);
  const struct {
    const char* name;
    const ToneSpeech& speech;
  } cases[] = {{"short.wav", short_speech}, {"long.wav", long_speech}};
  for (const auto& c : cases) {
    const std::string path = (dir_.path() / c.name).string();
    c.speech.write_wav(path, 2, 16, 48000);
    ::testing::internal::CaptureStderr();
    const auto words = transcribe_words(path, model);
    ::testing::internal::GetCapturedStderr();
    const auto& spoken = c.speech.spoken();
    ASSERT_EQ(words.size(), spoken.size()) << c.name << ": " << words_to_json(words).dump();
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].word, spoken[i].word) << c.name;
      EXPECT_NEAR(words[i].start, spoken[i].start, kWaveFrame) << c.name << " " << spoken[i].word;
      EXPECT_NEAR(words[i].end, spoken[i].end - testing::kToneGapSeconds, kWaveFrame)
          << c.name << " " << spoken[i].word;
    }
  }
}

// A model whose config asks for 8 s chunks (to bound the memory of a run) is heard in chunks of
// that length: a 12 s file that would go whole in 25 s chunks is chunked, and a 30 s file with a
// word near every planned seam keeps every word once, at its time.
TEST_F(TinyModelChain, AModelsChunkLengthComesFromItsConfig) {
  const fs::path model = dir_.path() / "short_chunks";
  fs::create_directories(model);
  for (const auto& entry :
       fs::directory_iterator(std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_waveform_ctc"))
    fs::copy_file(entry.path(), model / entry.path().filename());
  std::string config = common::read_file(model / "config.json");
  config.insert(config.find('{') + 1, "\n  \"chunk_seconds\": 8,");
  common::write_file_atomic(model / "config.json", config);

  ToneSpeech twelve;
  twelve.until(1.0).words({"привет", "мир"}).until(8.0).word("снова").until(12.0);
  ToneSpeech thirty;
  thirty.until(1.0).words({"привет", "мир"}).until(7.6).word("съешь").until(15.3).word("еще");
  thirty.until(23.0).words({"этих", "булок"}).until(30.0);
  const struct {
    const char* name;
    const ToneSpeech& speech;
  } cases[] = {{"twelve.wav", twelve}, {"thirty.wav", thirty}};
  for (const auto& c : cases) {
    const std::string path = (dir_.path() / c.name).string();
    c.speech.write_wav(path, 2, 16, 48000);
    ::testing::internal::CaptureStderr();
    const auto words = transcribe_words(path, model.string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("transcribe_words_chunked_ok")) << c.name;
    const auto& spoken = c.speech.spoken();
    ASSERT_EQ(words.size(), spoken.size()) << c.name << ": " << words_to_json(words).dump();
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].word, spoken[i].word) << c.name;
      EXPECT_NEAR(words[i].start, spoken[i].start, 0.02 + 1e-9) << c.name << " " << spoken[i].word;
    }
  }
}

TEST_F(TinyModelChain, ALongWordAcrossASeamWithoutAPauseComesOnceAndWhole) {
  // 30 s in 25 s chunks, the seam planned at 24.85 s in the middle of a 3 s word, with no pause
  // within its search reach: the stretch around the seam is heard again in one piece.
  const ToneSpeech speech = testing::long_word_across_seam_without_pause(24.85, 30.0);
  const std::string path = (dir_.path() / "seam.wav").string();
  speech.write_wav(path);
  TranscribeParams params;
  params.use_result_cache = false;
  ::testing::internal::CaptureStderr();
  const auto words = transcribe_words(path, tiny_asr_model_dir(), params);
  ::testing::internal::GetCapturedStderr();
  expect_spoken(words, speech.spoken(), "long word at a seam");
}

TEST_F(TinyModelChain, AModelMissingFromTheCacheNamesTheDownloadCommand) {
  ScopedEnv cache("SONOTRIM_MODEL_CACHE", (dir_.path() / "empty-cache").string());
  ToneSpeech speech;
  speech.silence(0.2).word("да");
  const std::string path = (dir_.path() / "short.wav").string();
  speech.write_wav(path);
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(
      [&] { transcribe_words(path, "gigaam-v3-ctc"); },
      ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("sonotrim model-manager download")));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace sonotrim::retakes
