// Retake removal through the built binary: the tiny recogniser spells a sentence said twice,
// the tiny encoder compares the phrases, and the first take comes back as the retake cut on the
// host's timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
    if (!options.contains("retakeSemanticModel"))
      options["retakeSemanticModel"] = testing::tiny_encoder_dir();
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

// A short talk built from sentences and pauses, analysed with retake removal on; tells which
// spoken words the retake cuts take out of the edit.
class RetakeTalk {
 public:
  RetakeTalk& say(const std::vector<std::string>& words) {
    sentences_.push_back({speech_.spoken().size(), words.size()});
    speech_.words(words);
    return *this;
  }
  RetakeTalk& pause(double seconds) {
    speech_.silence(seconds);
    return *this;
  }

  Json analyse(Json options = Json::object()) {
    speech_.silence(0.8);
    speech_.write_wav(mixdown_.string());
    options["removeRetakes"] = true;
    options["retakeModel"] = testing::tiny_asr_model_dir();
    options["retakeSemanticModel"] = testing::tiny_encoder_dir();
    const Json body = {{"analysisRange", {{"startSeconds", kStart}}}, {"options", options}};
    const auto run = run_sonotrim({"analysis", mixdown_.string(), common::dump_stdout(body)});
    EXPECT_EQ(run.status, 0) << run.err;
    answer_ = run.answer;
    return answer_;
  }

  // More than half of the word lies inside a retake cut: one of the answer, or one of the cleaner's
  // own finished cuts (reported in the summary; the stage after the cleaner only narrows them).
  bool cut(std::size_t sentence, std::size_t word) const {
    const auto& spoken = speech_.spoken()[sentences_.at(sentence).first + word];
    const double start = spoken.start + kStart, end = spoken.end + kStart;
    auto inside = [&](const Json& ranges, double shift) {
      double total = 0.0;
      for (const auto& range : ranges)
        total += std::max(0.0, std::min(end, range[1].get<double>() + shift) -
                                   std::max(start, range[0].get<double>() + shift));
      return total * 2.0 > end - start;
    };
    return inside(answer_["retakeRanges"], 0.0) ||
           inside(answer_["retakeSummary"]["finalRangesSample"], kStart);
  }
  // Every word of the sentence stays in the edit / is cut.
  bool whole_kept(std::size_t sentence) const { return count_cut(sentence) == 0; }
  bool whole_cut(std::size_t sentence) const { return count_cut(sentence) == sentences_.at(sentence).second; }
  std::size_t count_cut(std::size_t sentence) const {
    std::size_t n = 0;
    for (std::size_t w = 0; w < sentences_.at(sentence).second; ++w) n += cut(sentence, w) ? 1 : 0;
    return n;
  }
  std::string report() const {
    return answer_["retakeRanges"].dump() + " " + answer_["retakeSummary"]["finalRangesSample"].dump() + " " +
           answer_["retakeSummary"]["phraseRemovalProvenance"].dump() + " " +
           answer_["retakeSummary"]["uniqueContentGuard"].dump();
  }

 private:
  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  fs::path mixdown_ = dir_.path() / "mixdown.wav";
  ToneSpeech speech_;
  std::vector<std::pair<std::size_t, std::size_t>> sentences_;  // first spoken word, word count
  Json answer_;
};

const std::vector<std::string> kLongErrand = {"я",      "пошел", "в",       "магазин", "за",
                                              "хлебом", "и",     "молоком", "сегодня", "утром"};
const std::vector<std::string> kShortErrand = {"я", "пошел", "в", "магазин", "за", "хлебом"};
const std::vector<std::string> kMonday = {"в", "понедельник", "я", "иду", "на", "работу"};
const std::vector<std::string> kTuesday = {"во", "вторник", "я", "еду", "в", "офис", "на", "работу"};
const std::vector<std::string> kShopping = {"купить", "молоко", "и", "сыр"};
const std::vector<std::string> kTrain = {"поезд", "в", "город", "с", "вокзала"};

// Whatever the pause between them (1 s, 9 s, 30 s), no sentence loses words that no kept
// sentence carries.
class RetakeUniqueContentAtGap : public ::testing::TestWithParam<double> {};

TEST_P(RetakeUniqueContentAtGap, LongSentenceKeepsTheWordsALaterShortOneLacks) {
  RetakeTalk talk;
  talk.pause(0.5).say(kLongErrand).pause(GetParam()).say(kShortErrand);
  ASSERT_EQ(talk.analyse()["ok"], true);
  for (std::size_t w = 6; w < kLongErrand.size(); ++w)
    EXPECT_FALSE(talk.cut(0, w)) << kLongErrand[w] << " " << talk.report();
}

TEST_P(RetakeUniqueContentAtGap, ParallelSentencesSharingWordsBothStay) {
  RetakeTalk talk;
  talk.pause(0.5).say(kMonday).pause(GetParam()).say(kTuesday);
  ASSERT_EQ(talk.analyse()["ok"], true);
  EXPECT_TRUE(talk.whole_kept(0)) << talk.report();
  EXPECT_TRUE(talk.whole_kept(1)) << talk.report();
}

TEST_P(RetakeUniqueContentAtGap, SentenceSaidTwiceAroundAnotherKeepsOneTake) {
  RetakeTalk talk;
  talk.pause(0.5).say(kShopping).pause(GetParam()).say(kTrain).pause(GetParam()).say(kShopping);
  ASSERT_EQ(talk.analyse()["ok"], true);
  EXPECT_TRUE(talk.whole_kept(1)) << talk.report();
  EXPECT_TRUE(talk.whole_kept(0) || talk.whole_kept(2)) << talk.report();
}

INSTANTIATE_TEST_SUITE_P(Gaps, RetakeUniqueContentAtGap, ::testing::Values(1.0, 9.0, 30.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "Gap" + std::to_string(static_cast<int>(info.param)) + "s";
                         });

TEST(RetakeUniqueContent, CorrectedTakeStillGoes) {
  RetakeTalk talk;
  talk.pause(0.5).say({"купить", "хлеб", "и", "сыр"}).pause(1.0).say(kShopping);
  ASSERT_EQ(talk.analyse()["ok"], true);
  EXPECT_TRUE(talk.whole_cut(0)) << talk.report();
  EXPECT_TRUE(talk.whole_kept(1)) << talk.report();
}

// Handles and snapping widen a cut over what it removes, never into the word that stays.
TEST(RetakeCutFinishing, RepeatedWordLosesOneTakeOnly) {
  RetakeTalk talk;
  talk.pause(0.5).say({"привет", "привет", "мир"});
  ASSERT_EQ(talk.analyse({{"retakeSemanticHandleMs", 250}})["ok"], true);
  EXPECT_EQ(talk.count_cut(0), 1u) << talk.report();
  EXPECT_TRUE(talk.cut(0, 0)) << talk.report();
}

// A stop word or a short word is a word of its own, not the cut-off start of the next word.
TEST(RetakeCutFinishing, ShortWordBeforeALongerOneStays) {
  RetakeTalk talk;
  talk.pause(0.5).say({"мы", "не", "нести"}).pause(1.0).say({"взяли", "с", "собой"});
  talk.pause(1.0).say({"по", "поводу", "в", "вагон"});
  ASSERT_EQ(talk.analyse()["ok"], true);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(talk.whole_kept(s)) << s << " " << talk.report();
}

}  // namespace
}  // namespace sonotrim
