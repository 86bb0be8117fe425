// Retake removal through the built binary: the tiny recogniser spells a sentence said twice,
// the tiny encoder compares the phrases, and the first take comes back as the retake cut on the
// host's timeline.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

constexpr double kStart = 10.0;  // where the mixdown starts on the host's timeline

std::string tiny_encoder() {
  return (fs::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed" / "tiny_roberta_mean_f16").string();
}

class RetakeAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_.silence(0.5).words({"мы", "идем", "домой"}).silence(1.2);
    speech_.words({"мы", "идем", "домой"}).silence(1.2);
    speech_.words({"потом", "спать"}).silence(0.8);
    speech_.write_wav(mixdown_.string());
  }

  Json analyse(Json options) {
    options["removeRetakes"] = true;
    options["retakeModel"] = testing::tiny_asr_model_dir();
    if (!options.contains("retakeSemanticModel")) options["retakeSemanticModel"] = tiny_encoder();
    const Json body = {{"analysisRange", {{"startSeconds", kStart}}}, {"options", options}};
    const auto run = run_sonotrim({"analysis", mixdown_.string(), common::dump_stdout(body)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.answer.is_object()) << run.out << run.err;
    return run.answer;
  }

  // Timeline span of the n-th take of "мы идем домой".
  std::pair<double, double> take(int nth) const {
    const auto& words = speech_.spoken();
    return {words[3 * nth].start + kStart, words[3 * nth + 2].end + kStart};
  }

  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  fs::path mixdown_ = dir_.path() / "mixdown.wav";
  ToneSpeech speech_;
};

TEST_F(RetakeAnalysis, SentenceSaidTwiceLosesItsFirstTake) {
  const Json answer = analyse(Json::object());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["retakeRangesTimebase"], "pre");
  const Json& ranges = answer["retakeRanges"];
  ASSERT_EQ(ranges.size(), 1u) << ranges.dump() << answer["retakeSummary"].dump();

  // The cut lies on the first take, short of its edges at most by the keep pads.
  const auto [first_start, first_end] = take(0);
  const double cut_start = ranges[0][0].get<double>(), cut_end = ranges[0][1].get<double>();
  EXPECT_NEAR(cut_start, first_start, 0.15);
  EXPECT_NEAR(cut_end, first_end, 0.3);
  EXPECT_LT(cut_end, take(1).first);

  const Json& summary = answer["retakeSummary"];
  EXPECT_EQ(summary["pipeline"], "semantic_cleaner");
  EXPECT_EQ(summary["rangesTimebase"], "pre");
  EXPECT_EQ(summary["ranges"], 1);
  EXPECT_EQ(answer["retakeValidation"]["keptOverlapCount"], 0);
  EXPECT_EQ(answer["retakeValidation"]["postInvariantRangesCount"], 1);
  EXPECT_TRUE(answer["options"].contains("retakeSpeechBlocks"));

  // The second take and the last sentence are kept, word by word, on the host's timeline.
  const Json& keep = answer["retakeProtectedKeepRanges"];
  ASSERT_FALSE(keep.empty());
  EXPECT_GE(keep[0][0].get<double>(), take(1).first - 0.05);
  const std::string message = answer["message"];
  EXPECT_NE(message.find(" | Retakes: 1"), std::string::npos) << message;
}

TEST_F(RetakeAnalysis, TheCutOfARemovedTakeKeepsItsFirstAndLastWords) {
  // "я пошел в магазин" said twice: the first take is cut whole, from the start of "я" to the
  // end of "магазин"; keep snapping and padding never reach into a word of the cut.
  ToneSpeech speech;
  speech.silence(0.5).words({"я", "пошел", "в", "магазин"}).silence(1.2);
  speech.words({"я", "пошел", "в", "магазин"}).silence(1.2);
  speech.words({"потом", "спать"}).silence(0.8);
  speech.write_wav(mixdown_.string());
  const Json answer = analyse(Json::object());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& ranges = answer["retakeRanges"];
  ASSERT_EQ(ranges.size(), 1u) << ranges.dump();
  const auto& words = speech.spoken();
  // The recogniser places word edges within one 40 ms output frame.
  EXPECT_LE(ranges[0][0].get<double>(), words[0].start + kStart + 0.045) << ranges.dump();
  EXPECT_GE(ranges[0][1].get<double>(), words[3].end + kStart - 0.045) << ranges.dump();
  EXPECT_LT(ranges[0][1].get<double>(), words[4].start + kStart) << ranges.dump();
}

TEST_F(RetakeAnalysis, TheRuntimeProfileShowsWhatThePolicyForced) {
  const Json answer = analyse({{"retakeStrictHelperPackMode", "force_off"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& profile = answer["retakeSummary"]["runtimeProfile"];
  EXPECT_EQ(profile["retakeFeatureActivation"]["forcedByPolicy"],
            Json::array({"retakeIntraPhraseEnabled", "retakeLexicalEnabled"}))
      << profile.dump();
  EXPECT_EQ(profile["deprecatedNoopMismatched"],
            Json::array({"retakeFragmentEnabled", "retakeShortPhraseEnabled"}));
  const Json& overrides = profile["forcedOverrides"];
  EXPECT_NE(std::find(overrides.begin(), overrides.end(), Json("retakeIntraPhraseEnabled")), overrides.end());
}

TEST_F(RetakeAnalysis, BackendThatDoesNotLoadFailsTheAnalysis) {
  const Json answer = analyse({{"retakeSemanticModel", (dir_.path() / "no-such-model").string()}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["code"], "retake_backend_unavailable");
  EXPECT_EQ(answer["message"].get<std::string>().rfind("Retakes semantic backend unavailable (", 0), 0u);
  EXPECT_EQ(answer["retakeSummary"]["backendPreflightFailed"], true);
  EXPECT_EQ(answer["retakeSummary"]["error"], answer["message"]);
}

}  // namespace
}  // namespace sonotrim
