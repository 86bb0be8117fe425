// Runs the built binary on audio made at test time and reads its one JSON answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"

namespace sonotrim {
namespace {

struct Answer {
  int exit_code;
  Json json;
};

// The exit status and raw output go to record_answer before parsing, so that happens even if the
// parse throws on output that is not JSON. The newline check is non-fatal because googletest's
// fatal assertions cannot be used in a function that returns a value.
Answer run_analysis(const std::string& mixdown, const std::string& payload) {
  common::ProcessResult result = common::run_process({SONOTRIM_BINARY, "analysis", mixdown, payload});
  testing_support::record_answer(result.exit_code, result.out);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  return {result.exit_code, Json::parse(result.out)};
}

class AnalysisBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // False marks silence and true a tone, with lengths in seconds. Silence runs from 0 to 1.2,
    // tone to 5.0, silence to 6.0 and tone to 10.0, which gives the two ranges expected below.
    test::make_tone_silence_wav(mixdown_, {{false, 1.2}, {true, 3.8}, {false, 1.0}, {true, 4.0}});
  }
  common::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string mixdown_ = (dir_.path() / "mixdown.wav").string();
};

TEST_F(AnalysisBinary, DefaultAnalysisOnTheHostTimeline) {
  Answer plain = run_analysis(mixdown_, "{}");
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.json["message"], "Silent ranges detected: 2");
  const Json& ranges = plain.json["silenceRanges"];
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_NEAR(ranges[0][0].get<double>(), 0.0, 0.005);
  EXPECT_NEAR(ranges[0][1].get<double>(), 1.2, 0.005);
  EXPECT_NEAR(ranges[1][0].get<double>(), 5.0, 0.005);
  EXPECT_NEAR(ranges[1][1].get<double>(), 6.0, 0.005);
  EXPECT_EQ(plain.json["segments"][0]["id"], 1);
  EXPECT_EQ(plain.json["segments"][1]["id"], 2);

  // Both runs measure the same file, so a start of 100 moves each bound by that amount, 5.0 to
  // about 105.0. That permits a far tighter tolerance than the 0.005 s used for detection.
  Answer shifted = run_analysis(mixdown_, R"({"analysisRange": {"startSeconds": 100}})");
  EXPECT_EQ(shifted.json["startsWithSilence"], true);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(shifted.json["silenceRanges"][i][j].get<double>(), ranges[i][j].get<double>() + 100.0,
                  1e-6);
    }
  }
}

TEST_F(AnalysisBinary, RetakesWithoutTheSpeechModelAnswerWithAWarning) {
  // Both paths lie in the test's own directory, where no model exists, so one cached on the
  // machine cannot change the result.
  const sonotrim::testing::ScopedEnv cache("SONOTRIM_MODEL_CACHE", (dir_.path() / "models").string());
  const sonotrim::testing::ScopedEnv appdata("APPDATA", (dir_.path() / "appdata").string());
  Answer answer = run_analysis(mixdown_, R"({"options": {"removeRetakes": true}})");
  EXPECT_EQ(answer.exit_code, 0);
  ASSERT_EQ(answer.json["ok"], true) << answer.json.dump();
  const std::string warning = answer.json["warnings"].at(0).get<std::string>();
  EXPECT_EQ(warning.rfind("Retakes pass-1 failed: ", 0), 0u) << warning;
  EXPECT_NE(warning.find("model-manager"), std::string::npos) << warning;
  // The payload asked for true; the answer shows the option as switched off while the run itself
  // still succeeds.
  EXPECT_EQ(answer.json["options"]["removeRetakes"], false);
}

TEST_F(AnalysisBinary, BadMixdownsAnswerWithExitStatusZero) {
  Answer missing = run_analysis((dir_.path() / "none.wav").string(), "{}");
  EXPECT_EQ(missing.exit_code, 0);
  // Whole-object equality also rules out extra members.
  EXPECT_EQ(missing.json, (Json{{"ok", false}, {"message", "Input file not found"}}));
  Answer no_ffmpeg = run_analysis(mixdown_, R"({"ffmpegPath": "/nonexistent/ffmpeg"})");
  EXPECT_EQ(no_ffmpeg.json["ok"], true);  // falls back to the search path
}

}  // namespace
}  // namespace sonotrim
