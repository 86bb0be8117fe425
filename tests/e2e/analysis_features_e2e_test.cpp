// The censor and filler features through the built binary: the tiny recogniser spells known
// words into the pass-1 transcript, and the answer carries the ranges, transcripts and
// diagnostics on the host's timeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/pcm_wav.hpp"
#include "common/process.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

constexpr double kStart = 10.0;  // where the mixdown starts on the host's timeline
constexpr double kTol = 0.06;    // one recogniser frame plus rounding

Json payload(Json options) {
  options["retakeModel"] = testing::tiny_asr_model_dir();
  options["fillerAcousticEnabled"] = false;
  return Json{{"analysisRange", {{"startSeconds", kStart}}}, {"options", options}};
}

class FeatureAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_.silence(0.5).words({"привет", "бля", "мир"}).silence(1.0);
    for (const char* w : {"ну", "вот", "дом", "ну", "вот", "э", "ну", "вот", "ну", "вот", "вот"})
      speech_.word(w);
    speech_.silence(1.0);
    speech_.write_wav(mixdown_.string());
  }

  Json analyse(const Json& body, const std::string& binary = SONOTRIM_BINARY) {
    const auto r =
        common::run_process({binary, "analysis", mixdown_.string(), common::dump_stdout(body)}, 600.0);
    testing_support::record_answer(r.exit_code, r.out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json answer = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << r.out << r.err;
    return answer;
  }

  // Timeline range of the n-th spoken occurrence of a word.
  std::pair<double, double> spoken(const std::string& text, int nth = 0) const {
    for (const auto& w : speech_.spoken()) {
      if (w.word == text && nth-- == 0) return {w.start + kStart, w.end + kStart};
    }
    ADD_FAILURE() << "not spoken: " << text;
    return {0.0, 0.0};
  }

  // The range covers the spoken words' whole sound (their tones and the separator's) and its
  // edges lie in the pauses next to it, less than kTol away from that sound.
  void expect_range(const Json& range, std::pair<double, double> expected) const {
    ASSERT_TRUE(range.is_array() && range.size() == 2) << range.dump();
    const double sound_end = expected.second + testing::kToneSeconds;
    EXPECT_LE(range[0].get<double>(), expected.first) << range.dump();
    EXPECT_GT(range[0].get<double>(), expected.first - kTol) << range.dump();
    EXPECT_GE(range[1].get<double>(), sound_end) << range.dump();
    EXPECT_LT(range[1].get<double>(), sound_end + kTol) << range.dump();
  }

  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  fs::path mixdown_ = dir_.path() / "mixdown.wav";
  ToneSpeech speech_;
};

TEST_F(FeatureAnalysis, CensorAnswersRangesTranscriptAndDiagnostics) {
  const Json answer = analyse(payload(Json{{"censor", true}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["censorRanges"].size(), 1u) << answer["censorRanges"].dump();
  expect_range(answer["censorRanges"][0], spoken("бля"));

  const Json& rows = answer["censorTranscript"]["words"];
  ASSERT_TRUE(rows.is_array()) << answer["censorTranscript"].dump();
  std::size_t censored = 0;
  for (const Json& row : rows) {
    if (!row["censored"].get<bool>()) continue;
    ++censored;
    EXPECT_EQ(row["word"], "бля");
    EXPECT_NEAR(row["start"].get<double>(), spoken("бля").first, kTol);
  }
  EXPECT_EQ(censored, 1u);
  const Json& diag = answer["censorDiagnostics"];
  EXPECT_EQ(diag["finalRangesCount"], 1);
  EXPECT_EQ(diag["rawMatcherRangesCount"], 1);
  EXPECT_EQ(diag["wordTimingNormalization"]["enabled"], true);
  EXPECT_TRUE(diag["pass1WordDedupe"].is_object());
  EXPECT_FALSE(answer.contains("fillerTranscript"));
  EXPECT_TRUE(answer["fillerRanges"].empty());
}

TEST_F(FeatureAnalysis, FillerAnswersSoundsAndFrequentWordsOnly) {
  const Json answer = analyse(payload(Json{{"fillerKiller", true}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // "вот" five times is cut; "ну" four times is not; the one "э" is.
  const Json& ranges = answer["fillerRanges"];
  ASSERT_EQ(ranges.size(), 6u) << ranges.dump();
  expect_range(ranges[0], spoken("вот", 0));
  expect_range(ranges[2], spoken("э"));
  expect_range(ranges[5], spoken("вот", 4));
  for (const Json& row : answer["fillerTranscript"]["words"]) {
    const std::string w = row["word"].get<std::string>();
    EXPECT_EQ(row["censored"].get<bool>(), w == "вот" || w == "э") << row.dump();
  }
  const Json& diag = answer["fillerDiagnostics"];
  EXPECT_EQ(diag["textRanges"], 6);
  EXPECT_EQ(diag["mergedRanges"], 6);
  EXPECT_EQ(diag["acousticRanges"], 0);
  EXPECT_EQ(diag["pass1WordsCount"], 14);
  EXPECT_FALSE(answer.contains("censorTranscript"));
}

TEST_F(FeatureAnalysis, BothOffChangesNothing) {
  const Json answer = analyse(payload(Json::object()));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_TRUE(answer["censorRanges"].empty());
  EXPECT_TRUE(answer["fillerRanges"].empty());
  for (const char* key : {"censorTranscript", "censorDiagnostics", "fillerTranscript", "fillerDiagnostics"}) {
    EXPECT_FALSE(answer.contains(key)) << key;
  }
}

// Ordinary words that share letters with profane roots are not bleeped, and the mild "урод" is
// left by the default editorial policy: one bleep, on "блядь".
TEST_F(FeatureAnalysis, OnlyTheProfaneWordOfASentenceIsBleeped) {
  speech_ = ToneSpeech();
  speech_.silence(0.5)
      .words({"это", "плохую", "учебную", "программу", "судебную", "практику", "блядь", "урод", "хорошо"})
      .silence(1.0);
  speech_.write_wav(mixdown_.string());
  const Json answer = analyse(payload(Json{{"censor", true}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["censorRanges"].size(), 1u) << answer["censorRanges"].dump();
  expect_range(answer["censorRanges"][0], spoken("блядь"));
  EXPECT_EQ(answer["censorDiagnostics"]["editorialSuppressedHitsCount"], 1);
}

// "как бы" five times within 90 s is cut five times, each as one range over both words; a drawn
// out "нууу" counts as "ну" and makes the fifth.
TEST_F(FeatureAnalysis, TwoWordAndDrawnOutFillersAreCut) {
  speech_ = ToneSpeech();
  speech_.silence(0.5);
  for (int i = 0; i < 5; ++i) speech_.words({"как", "бы", "дом"});
  speech_.words({"ну", "ну", "нууу", "ну", "ну", "мир"}).silence(1.0);
  speech_.write_wav(mixdown_.string());
  const Json answer = analyse(payload(Json{{"fillerKiller", true}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& ranges = answer["fillerRanges"];
  ASSERT_EQ(ranges.size(), 10u) << ranges.dump();
  for (int i = 0; i < 5; ++i) {
    expect_range(ranges[i], {spoken("как", i).first, spoken("бы", i).second});
  }
  expect_range(ranges[7], spoken("нууу"));
  for (const Json& row : answer["fillerTranscript"]["words"]) {
    const std::string w = row["word"].get<std::string>();
    EXPECT_EQ(row["censored"].get<bool>(), w != "дом" && w != "мир") << row.dump();
  }
}

// A runtime whose data directory lacks a dictionary reports the feature that needs it: a copy of
// the binary beside the other dictionary, or a data directory setting that names an empty folder.
TEST_F(FeatureAnalysis, MissingDictionaryFailsTheFeature) {
  struct Case {
    const char* present;
    Json options;
    std::string message;
  };
  const Case cases[] = {
      {"filler_dict.json", Json{{"censor", true}}, "Censor failed: profanity_dict.json not found"},
      {"filler_dict.json", Json{{"censor", true}, {"fillerKiller", true}},
       "Censor failed: profanity_dict.json not found"},
      {"profanity_dict.json", Json{{"fillerKiller", true}},
       "Filler Killer failed: filler_dict.json not found"},
      {"profanity_dict.json", Json{{"censor", true}, {"fillerKiller", true}},
       "Filler Killer failed: filler_dict.json not found"},
  };
  const fs::path built(SONOTRIM_BINARY);
  for (const Case& c : cases) {
    common::TempDir runtime_dir;
    const fs::path binary = runtime_dir.path() / "sonotrim";
    fs::copy_file(built, binary);
    fs::copy_file(fs::path(SONOTRIM_SOURCE_DIR) / "data" / c.present, runtime_dir.path() / c.present);
    const Json answer = analyse(payload(c.options), binary.string());
    EXPECT_EQ(answer, (Json{{"ok", false}, {"message", c.message}}));
  }
  common::TempDir empty;
  ScopedEnv data_dir("SONOTRIM_DATA_DIR", empty.path().string());
  EXPECT_EQ(analyse(payload(Json{{"censor", true}})),
            (Json{{"ok", false}, {"message", "Censor failed: profanity_dict.json not found"}}));
  EXPECT_EQ(analyse(payload(Json{{"fillerKiller", true}})),
            (Json{{"ok", false}, {"message", "Filler Killer failed: filler_dict.json not found"}}));
}

// Without a usable transcript the acoustic search runs alone: a short sound between silences
// is cut as a filler.
TEST(FeatureAnalysisAcoustic, AcousticFillersWithoutATranscript) {
  common::TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  const fs::path mixdown = dir.path() / "hesitation.wav";
  test::make_tone_silence_wav(mixdown, {{false, 1.0}, {true, 0.3}, {false, 1.0}, {true, 2.0}, {false, 1.0}});
  const Json body =
      Json{{"analysisRange", {{"startSeconds", kStart}}},
           {"options", {{"fillerKiller", true}, {"retakeModel", testing::tiny_asr_model_dir()}}}};
  const auto run = run_sonotrim({"analysis", mixdown.string(), common::dump_stdout(body)});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& ranges = run.answer["fillerRanges"];
  ASSERT_EQ(ranges.size(), 1u) << ranges.dump();
  // The cut's edges lie 25 ms into the silences around the sound.
  EXPECT_NEAR(ranges[0][0].get<double>(), kStart + 0.975, 0.02);
  EXPECT_NEAR(ranges[0][1].get<double>(), kStart + 1.325, 0.02);
  EXPECT_LT(ranges[0][0].get<double>(), kStart + 1.0);
  EXPECT_GT(ranges[0][1].get<double>(), kStart + 1.3);
  EXPECT_EQ(run.answer["fillerDiagnostics"]["acousticCandidateCount"], 1);
  EXPECT_EQ(run.answer["fillerDiagnostics"]["mergedRanges"], 1);
}

// Without a transcript, words said between pauses are not cut; a drawn-out hesitation sound is.
TEST(FeatureAnalysisAcoustic, WordsBetweenPausesAreNotCutWithoutATranscript) {
  common::TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  const fs::path mixdown = dir.path() / "words.wav";
  test::make_speech_wav(mixdown, {"сейчас", "просто", "шесть", "кот", "стол", "эээ"}, 0.6);
  const Json body = Json{{"options",
                          {{"fillerKiller", true},
                           {"retakeModel", (dir.path() / "no-model").string()},
                           {"fillerFailFastOnPass1Failure", false}}}};
  const auto run = run_sonotrim({"analysis", mixdown.string(), common::dump_stdout(body)});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  EXPECT_EQ(run.answer["fillerDiagnostics"]["acousticCandidateCount"], 6) << run.out;
  const Json& ranges = run.answer["fillerRanges"];
  ASSERT_EQ(ranges.size(), 1u) << ranges.dump();
  // The sound is the last of six stretches, each followed by 0.6 s of silence.
  const auto duration = common::pcm_wav_duration(mixdown);
  ASSERT_TRUE(duration);
  EXPECT_GT(ranges[0][0].get<double>(), *duration - 1.6) << run.out;
}

}  // namespace
}  // namespace sonotrim
