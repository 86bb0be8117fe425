// The analysis binary transcribes the mixdown for the filler pass and keeps the transcript in
// its cache under APPDATA.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

// Gives each test its own 8 s recording of five words and an empty APPDATA folder, so a cache
// entry found there was written by a run of that same test.
class AnalysisPass1E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ToneSpeech speech;
    // Chunks of 4 s overlapping by 0.6 s: [0, 4], [3.2, 7.2], [6.4, 8]; each word lies in one.
    speech.until(0.5)
        .words({"один", "два"})
        .until(4.2)
        .words({"три", "эм"})
        .until(7.4)
        .word("мир")
        .until(8.0);
    speech.write_wav(wav_.string());
  }

  // With the error code, a cache folder that was never created gives an empty list instead of an
  // exception; the missing-model test relies on that. Directory order is unspecified, so callers
  // check that there is one file before using the first.
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(app_data_.path() / "SonoTrim" / "cache" / "pass1", ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Only the silence length varies between calls. The model and chunk options stay equal, so two
  // payloads differ in how the audio is cut but not in how it is transcribed.
  static std::string payload(double min_silence_ms) {
    const Json options = {{"fillerKiller", true},
                          {"fillerAcousticEnabled", false},
                          {"retakeModel", testing::tiny_asr_model_dir()},
                          {"retakeChunkDurationSec", 4.0},
                          {"retakeChunkMinSec", 1.0},
                          {"minSilenceMs", min_silence_ms}};
    return Json{{"options", options}}.dump();
  }

  // Declaration order matters: env_ and wav_ take their values from the two directories, which
  // must be constructed first. Destruction runs in reverse, so the directories outlive both.
  common::TempDir dir_;
  common::TempDir app_data_;
  testing::ScopedEnv env_{"APPDATA", app_data_.path().string()};
  fs::path wav_ = dir_.path() / "mix.wav";
};

// Runs the binary twice on the same audio. The stderr marker transcribe_segments_start tells
// whether recognition ran: it has to appear in the first run and be absent from the second.
TEST_F(AnalysisPass1E2E, FillerRunTranscribesOnceAndThenHitsTheCache) {
  const auto first = run_sonotrim({"analysis", wav_.string(), payload(500)});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.answer["ok"], true) << first.out;
  EXPECT_EQ(first.answer["fillerDiagnostics"]["pass1WordsCount"], 5) << first.out;
  EXPECT_NE(first.err.find("transcribe_segments_start"), std::string::npos);

  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  const Json entry = Json::parse(common::read_file(files[0]));
  std::vector<std::string> texts;
  for (const Json& segment : entry["segments"]) texts.push_back(segment["text"]);
  // Each of the three chunks gives one segment, and together they hold the five words counted
  // above.
  EXPECT_EQ(texts, (std::vector<std::string>{"один два", "три эм", "мир"}));
  EXPECT_EQ(entry["chunkDebug"]["chunkExtractMode"], "wave");
  EXPECT_EQ(entry["chunkDebug"]["chunks"], 3);
  // The entry's bytes are kept so that the second run can be shown to have neither rewritten it
  // nor added another.
  const std::string stored = common::read_file(files[0]);

  // Other cut options, same audio under another name: no recognition at all.
  const fs::path copy = dir_.path() / "second take.wav";
  // The new file name shows that a cache hit does not depend on the path, and 300 instead of 500
  // ms that it does not depend on the silence length.
  fs::copy_file(wav_, copy);
  const auto second = run_sonotrim({"analysis", copy.string(), payload(300)});
  ASSERT_EQ(second.answer["ok"], true) << second.out;
  EXPECT_EQ(second.answer["fillerDiagnostics"]["pass1WordsCount"], 5) << second.answer["fillerDiagnostics"];
  EXPECT_EQ(second.err.find("transcribe_segments_start"), std::string::npos) << second.err;
  EXPECT_EQ(common::read_file(files[0]), stored);
  EXPECT_EQ(cache_files().size(), 1u);
}

TEST_F(AnalysisPass1E2E, AWordAcrossThePlannedChunkSeamComesOnceAndWhole) {
  // 41 s of speech with only short pauses; the default 20 s chunks plan a seam at 19.7 s, inside
  // "переговоры". The filler transcript holds every word once, with its own times.
  const ToneSpeech speech = testing::speech_across_seam(19.7, 41.0);
  const fs::path wav = dir_.path() / "talk.wav";
  // This two-channel file is reported with extract mode "ffmpeg" below, where the fixture's
  // recording gave "wave".
  speech.write_wav(wav.string(), 2, 16, 48000);
  const Json options = {{"fillerKiller", true},
                        {"fillerAcousticEnabled", false},
                        {"retakeModel", testing::tiny_asr_model_dir()}};
  const auto run = run_sonotrim({"analysis", wav.string(), Json{{"options", options}}.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& words = run.answer["fillerTranscript"]["words"];
  // A word heard in both chunks would make the list longer and a lost one shorter. The count has
  // to match before the loop indexes both lists in step.
  ASSERT_EQ(words.size(), speech.spoken().size()) << words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i]["word"], speech.spoken()[i].word) << i;
    // The payload sets no startSeconds, so the times compare directly with those of the recording,
    // with no timeline offset.
    EXPECT_NEAR(words[i]["start"].get<double>(), speech.spoken()[i].start, 0.05) << i;
    EXPECT_NEAR(words[i]["end"].get<double>(), speech.spoken()[i].end, 0.05) << i;
  }
  // The stereo mixdown was decoded once; both chunks are frame copies of that.
  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  const Json report = Json::parse(common::read_file(files[0]))["chunkDebug"];
  EXPECT_EQ(report["chunkExtractMode"], "ffmpeg");
  // One decode serves the whole file. The seam at 19.7 s divides the 41 s into two chunks, hence
  // two wave copies and no separate ffmpeg extraction.
  EXPECT_EQ(report["counters"]["ffmpegDecodeCalls"], 1);
  EXPECT_EQ(report["counters"]["ffmpegChunkExtractCalls"], 0);
  EXPECT_EQ(report["counters"]["waveChunkExtractCalls"], 2);
  // Confirms that the seam really was planned inside the word. If the default chunk planning
  // changes, this fails, and the value given to speech_across_seam has to move with it.
  EXPECT_EQ(report["seams"][0]["plannedSec"], 19.7);
}

TEST_F(AnalysisPass1E2E, AMissingModelFailsTheFillerOnlyRun) {
  Json options = {{"fillerKiller", true},
                  {"fillerAcousticEnabled", false},
                  {"retakeModel", (dir_.path() / "no-model").string()}};
  const auto run = run_sonotrim({"analysis", wav_.string(), Json{{"options", options}}.dump()});
  // The process still exits with 0; the failure is told only by the answer's ok field and message.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answer["ok"], false);
  const std::string message = run.answer["message"];
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(message.rfind("Filler Killer pass-1 failed: ", 0), 0u) << message;
  EXPECT_EQ(run.answer["warnings"], Json::array({message}));

  options["censor"] = true;  // with censoring requested the run goes on without both features
  const auto censor = run_sonotrim({"analysis", wav_.string(), Json{{"options", options}}.dump()});
  ASSERT_EQ(censor.answer["ok"], true) << censor.out;
  // The returned options show censoring as switched off, although the request had it on.
  EXPECT_EQ(censor.answer["options"]["censor"], false) << censor.out;
  // Neither of the two runs may leave a cache entry behind, since no transcript was made.
  EXPECT_TRUE(cache_files().empty());
}

}  // namespace
}  // namespace sonotrim
