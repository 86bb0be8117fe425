// The recognition and embedding caches shared by the speech commands: a second request on the
// same mixdown (any command, another display option) recognises nothing and embeds only new texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ToneSpeech;
using testing_support::BinaryRun;
using testing_support::run_sonotrim;

// Looks for the log event of a model load on standard error. If that event were renamed this would
// return false for every run, so the tests also expect true for a run on an empty cache; without
// that, the EXPECT_FALSE checks would prove nothing.
bool recognised(const BinaryRun& run) {
  return run.err.find("load_model_start") != std::string::npos;
}

// 30 s of two subjects (long enough to be recognised in chunks), as the host renders it: 48 kHz
// stereo.
class ResultCacheE2E : public ::testing::Test {
 protected:
  // The first subject fills 0 to 16 s and the second 16 to 30 s, so each lasts longer than the
  // topicMinDurationSec of 10 set in options().
  void SetUp() override {
    for (int i = 0; i < 3; ++i) speech_.words({"кот", "спит", "дома"}).silence(2.0);
    speech_.until(16.0);
    for (int i = 0; i < 3; ++i) speech_.words({"поезд", "идет", "быстро"}).silence(2.0);
    speech_.until(30.0);
    speech_.write_wav(wav_.string(), 2, 16, 48000);
  }

  Json options(Json extra = Json::object()) const {
    Json merged = {{"retakeModel", testing::tiny_asr_model_dir()},
                   {"retakeSemanticModel", testing::tiny_encoder_dir()},
                   {"topicWindowSec", 5},
                   {"topicStepSec", 2},
                   {"topicMinDurationSec", 10},
                   {"smartMarkersWindowSec", 4},
                   {"smartMarkersWindowMinWords", 1}};
    merged.update(extra);
    return merged;
  }
  BinaryRun topics(const Json& extra = Json::object()) const {
    return run_sonotrim(
        {"topic-color-map", Json{{"options", options(extra)}, {"mixdown", {{"path", wav_}}}}.dump()});
  }
  BinaryRun markers(const Json& extra = Json::object()) const {
    return run_sonotrim(
        {"smart-markers",
         Json{{"query", "поезд идет"}, {"options", options(extra)}, {"mixdown", {{"path", wav_}}}}.dump()});
  }

  common::TempDir dir_;
  // Lives as long as the fixture, so all runs of one test share one cache while the next test
  // starts with an empty one. It is declared after dir_, whose path it needs.
  sonotrim::testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
  // Must name the place where the program keeps its entries under APPDATA, because the corruption
  // test walks this directory to overwrite them.
  fs::path cache_ = dir_.path() / "appdata" / "SonoTrim" / "cache";
  fs::path wav_ = dir_.path() / "mix.wav";
  ToneSpeech speech_;
};

// The answer without the counters that say where its parts came from.
Json without_cache_counters(Json answer) {
  // The argument is a copy, so the caller's answer keeps its counters for later checks. The
  // elapsed time goes too, as it differs between runs even when the content is equal.
  answer["stats"].erase("transcriptCache");
  answer["stats"].erase("embeddingCache");
  answer["stats"].erase("elapsedMs");
  return answer;
}

TEST_F(ResultCacheE2E, ASecondRequestOnTheSameMixdownRecognisesNothing) {
  const BinaryRun first = topics();
  ASSERT_EQ(first.answer["ok"], true) << first.out;
  EXPECT_TRUE(recognised(first));
  EXPECT_EQ(first.answer["stats"]["transcriptCache"], (Json{{"hits", 0}, {"misses", 1}}));
  const long long embedded = first.answer["stats"]["embeddingCache"]["misses"];
  EXPECT_GT(embedded, 0);
  EXPECT_EQ(first.answer["stats"]["embeddingCache"]["hits"], 0);
  // Identical phrases have identical vectors, so the distances between their windows are exact
  // zeros: threshold 0, every window change a boundary, as with cached vectors.
  EXPECT_EQ(first.answer["stats"]["threshold"], 0.0);
  EXPECT_EQ(first.answer["stats"]["boundariesTotal"], 5);
  ASSERT_EQ(first.answer["topics"].size(), 2u) << first.out;
  for (const Json& topic : first.answer["topics"]) EXPECT_EQ(topic["confidence"], 0.5);

  // Another palette: the same transcript and vectors from the caches, no model loaded.
  const BinaryRun second = topics({{"topicPalette", {3, 4}}});
  ASSERT_EQ(second.answer["ok"], true) << second.out;
  EXPECT_FALSE(recognised(second)) << second.err;
  EXPECT_NE(second.err.find("transcript_cache_hit"), std::string::npos) << second.err;
  EXPECT_EQ(second.answer["stats"]["transcriptCache"], (Json{{"hits", 1}, {"misses", 0}}));
  EXPECT_EQ(second.answer["stats"]["embeddingCache"], (Json{{"hits", embedded}, {"misses", 0}}));
  Json expected = without_cache_counters(first.answer);
  Json got = without_cache_counters(second.answer);
  ASSERT_EQ(got["topics"].size(), expected["topics"].size());
  for (std::size_t i = 0; i < got["topics"].size(); ++i) {
    EXPECT_EQ(got["topics"][i]["colorIndex"], i % 2 == 0 ? 3 : 4);
    got["topics"][i].erase("colorIndex");
    expected["topics"][i].erase("colorIndex");
  }
  EXPECT_EQ(got, expected);

  // Another command on the same mixdown shares the transcript; its own windows are new texts.
  const BinaryRun search = markers();
  ASSERT_EQ(search.answer["ok"], true) << search.out;
  EXPECT_FALSE(recognised(search)) << search.err;
  EXPECT_EQ(search.answer["stats"]["transcriptCache"]["hits"], 1);
  const BinaryRun again = markers({{"smartMarkersTopN", 1}});
  EXPECT_EQ(again.answer["stats"]["embeddingCache"]["misses"], 0) << again.out;
  EXPECT_EQ(again.answer["markers"][0], search.answer["markers"][0]);

  // Subtitles read the same entry.
  const BinaryRun subtitles =
      run_sonotrim({"subtitles", Json{{"mixdown", {{"path", wav_}}},
                                      {"options", {{"subtitleModel", testing::tiny_asr_model_dir()}}}}
                                     .dump()});
  EXPECT_EQ(subtitles.answer["ok"], true) << subtitles.out;
  EXPECT_FALSE(recognised(subtitles)) << subtitles.err;
  EXPECT_EQ(subtitles.answer["metrics"]["transcriptCache"], (Json{{"hits", 1}, {"misses", 0}}));

  // Both copies of btx-analyze have the mixdown's content: both are served by the same entry.
  const BinaryRun btx = run_sonotrim({"btx-analyze", Json{{"outDir", (dir_.path() / "btx").string()},
                                                          {"origPath", wav_},
                                                          {"cutPath", wav_},
                                                          {"stt", {{"model", testing::tiny_asr_model_dir()}}}}
                                                         .dump()});
  ASSERT_EQ(btx.answer["ok"], true) << btx.out;
  EXPECT_FALSE(recognised(btx)) << btx.err;
  EXPECT_EQ(btx.answer["transcriptCache"], (Json{{"hits", 2}, {"misses", 0}}));
}

// Three runs: one to fill the caches, one over spoiled entries, which must give the first answer
// again by doing the work anew, and one to show that the second run stored usable entries.
TEST_F(ResultCacheE2E, CorruptEntriesAreIgnoredAndReplaced) {
  const BinaryRun first = topics();
  ASSERT_EQ(first.answer["ok"], true) << first.out;
  std::size_t spoiled = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache_)) {
    if (!entry.is_regular_file()) continue;
    // The files get two kinds of damage in turn: bytes that are not JSON, then valid JSON whose
    // "words" is a number instead of a list. Directory order is unspecified, so which store gets
    // which kind is not fixed, and both must cope with either.
    common::write_file_atomic(entry.path(),
                              spoiled % 2 ? "{\"schemaVersion\": 1, \"words\": 5}" : "\x01garbage");
    ++spoiled;
  }
  ASSERT_GE(spoiled, 2u);  // one recognition, one embedding store

  const BinaryRun second = topics();
  ASSERT_EQ(second.answer["ok"], true) << second.out;
  EXPECT_TRUE(recognised(second));
  EXPECT_EQ(second.answer["stats"]["transcriptCache"]["hits"], 0);
  EXPECT_EQ(second.answer["stats"]["embeddingCache"]["hits"], 0);
  // Damage may cost time but must not change the answer; only the counters and the elapsed time
  // are left out of the comparison.
  EXPECT_EQ(without_cache_counters(second.answer), without_cache_counters(first.answer));

  const BinaryRun third = topics();
  EXPECT_FALSE(recognised(third)) << third.err;  // the replaced entries serve again
  EXPECT_EQ(third.answer["stats"]["embeddingCache"]["misses"], 0);
}

// A vector store whose header claims a dimension of 2^62 (its record size overflows) is a miss:
// the run embeds afresh, answers as before and replaces the store, which serves the next run.
TEST_F(ResultCacheE2E, AVectorStoreWithACraftedDimensionIsAMissAndIsReplaced) {
  const BinaryRun first = topics();
  ASSERT_EQ(first.answer["ok"], true) << first.out;
  std::size_t crafted = 0;
  for (const auto& entry : fs::directory_iterator(cache_ / "embeddings")) {
    // Magic (8 bytes), identity length (8) and identity stay; dimension 2^62, count 1 and one
    // digest follow.
    const std::string store = common::read_file(entry.path());
    std::uint64_t identity_size = 0;
    ASSERT_GE(store.size(), 16u);
    std::memcpy(&identity_size, store.data() + 8, sizeof identity_size);
    const std::uint64_t header[2] = {std::uint64_t{1} << 62, 1};
    common::write_file_atomic(entry.path(), store.substr(0, 16 + identity_size) +
                                                std::string(reinterpret_cast<const char*>(header), 16) +
                                                std::string(40, 'a'));
    ++crafted;
  }
  ASSERT_EQ(crafted, 1u);

  const BinaryRun second = topics();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  ASSERT_EQ(second.answer["ok"], true) << second.out;
  EXPECT_EQ(second.answer["stats"]["embeddingCache"]["hits"], 0);
  EXPECT_EQ(without_cache_counters(second.answer), without_cache_counters(first.answer));
  const BinaryRun third = topics();
  EXPECT_EQ(third.answer["stats"]["embeddingCache"]["misses"], 0) << third.out;
}

}  // namespace
}  // namespace sonotrim
