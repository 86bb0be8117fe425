/*
 * Runs the smart-markers command on synthetic speech and checks the JSON it answers. SetUp writes
 * one recording, payload wraps it in a request whose options name tiny local models, and
 * run_sonotrim hands that request over as a single argument. The tests then read the exit status
 * and the parsed answer. A request that cannot be served is still expected to exit with 0, so
 * failure shows in "ok" and "message". The recording and the result caches both sit under the
 * fixture's temporary folder, which keeps one test's results out of the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

using testing::ToneSpeech;
using testing_support::run_sonotrim;

// "один два" from 0 s, then 4 s of silence, then "кот": windows of 2 s near the end hold "кот"
// alone, so the query "кот" matches such a window exactly (similarity 1).
class SmartMarkersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_.words({"один", "два"}).silence(4.0).word("кот");
    speech_.write_wav(wav_.string());
  }

  // Options in extra_options replace the defaults key by key, so {"smartMarkersWindowMinWords",
  // 30} overwrites the 1 set here while the other defaults stay.
  Json payload(const std::string& query, const Json& extra_options = Json::object()) const {
    Json options = {{"retakeModel", testing::tiny_asr_model_dir()},
                    {"retakeSemanticModel", testing::tiny_cls_encoder_dir()},
                    {"smartMarkersWindowSec", 2.0},
                    {"smartMarkersStepSec", 0.5},
                    {"smartMarkersWindowMinWords", 1}};
    for (const auto& [key, value] : extra_options.items()) options[key] = value;
    // The two ranges start at different times, 7 inside mixdown and 100 at the top level, so a
    // marker's time shows which one was used. Objects with one member need the double braces:
    // {"path", x} alone would become a two-element array.
    return {{"query", query},
            {"options", options},
            {"mixdown", {{"path", wav_.string()}, {"analysisRange", {{"startSeconds", 7}}}}},
            {"analysisRange", {{"startSeconds", 100}}}};
  }

  ToneSpeech speech_;
  // Declared before wav_ and appdata_ because their initialisers call dir_.path(), and members are
  // built in declaration order.
  common::TempDir dir_;
  std::filesystem::path wav_ = dir_.path() / "mix.wav";
  // The result caches live under APPDATA: each test starts with empty ones.
  sonotrim::testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
};

TEST_F(SmartMarkersE2E, TheMatchingWindowComesFirstOnTheTimeline) {
  // The blanks around the query must be gone from the title, the comment and stats.query below.
  const auto run = run_sonotrim({"smart-markers", payload("  кот ", {{"smartMarkersTopN", 2}}).dump()});
  ASSERT_EQ(run.status, 0);
  const Json& answer = run.answer;
  ASSERT_EQ(answer["ok"], true) << run.out;
  ASSERT_GE(answer["markers"].size(), 1u) << run.out;
  const Json& best = answer["markers"][0];
  EXPECT_EQ(best["text"], "кот");
  EXPECT_EQ(best["title"], "кот");
  EXPECT_EQ(best["source"], "window");
  EXPECT_NEAR(best["score"].get<double>(), 1.0, 1e-5);
  EXPECT_EQ(best["comment"], "Query: кот\nScore: 1.000\nFragment: кот");
  // Index 2 is the third spoken word, after "один" and "два".
  const testing::SpokenWord& cat = speech_.spoken()[2];
  // The marker spans the word itself, not the 2 s window that matched, and is shifted by the
  // top-level start of 100. Had the nested range been used, the shift would be 7.
  EXPECT_NEAR(best["startSeconds"].get<double>(), 100 + cat.start, 0.05);
  EXPECT_NEAR(best["endSeconds"].get<double>(), 100 + cat.end, 0.05);

  const Json& stats = answer["stats"];
  EXPECT_EQ(stats["query"], "кот");
  EXPECT_EQ(stats["queryLanguage"], "ru");
  EXPECT_EQ(stats["segmentsTotal"], 2);
  EXPECT_EQ(stats["wordsTotal"], 3);
  EXPECT_EQ(stats["candidateMode"], "window");
  EXPECT_EQ(stats["topN"], 2);
  // Compared with the actual count because topN = 2 is only an upper limit: one or two markers may
  // come back.
  EXPECT_EQ(stats["added"], answer["markers"].size());
  EXPECT_EQ(answer["message"],
            "Smart Markers: matches found: " + std::to_string(answer["markers"].size()) + ".");
  EXPECT_EQ(answer["backendDiagnostics"]["selectedBackend"], "sbert");
  EXPECT_EQ(answer["backendDiagnostics"]["cacheHit"], false);
}

TEST_F(SmartMarkersE2E, SegmentsServeWhenNoWindowHasEnoughWords) {
  // The recording has three words in all, so a minimum of 30 rules out each window. The two speech
  // segments, "один два" and "кот", become the candidates instead.
  const auto run =
      run_sonotrim({"smart-markers", payload("кот", {{"smartMarkersWindowMinWords", 30}}).dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  EXPECT_EQ(run.answer["stats"]["candidateMode"], "segment-fallback");
  EXPECT_EQ(run.answer["stats"]["candidatesTotal"], 2);
  ASSERT_GE(run.answer["markers"].size(), 1u);
  EXPECT_EQ(run.answer["markers"][0]["text"], "кот");
  EXPECT_EQ(run.answer["markers"][0]["source"], "segment");
}

TEST_F(SmartMarkersE2E, NothingReachesTheMinimumScore) {
  // "другое" is not spoken in the recording, and a minimum of 1.0 leaves room for nothing but an
  // exact match. Finding nothing is a success with an empty array, not a failure.
  const auto run = run_sonotrim({"smart-markers", payload("другое", {{"smartMarkersMinScore", 1.0}}).dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  EXPECT_EQ(run.answer["message"], "Smart Markers: no relevant matches found.");
  EXPECT_EQ(run.answer["markers"], Json::array());
  EXPECT_EQ(run.answer["stats"]["filteredTotal"], 0);
  EXPECT_EQ(run.answer["stats"]["added"], 0);
}

TEST_F(SmartMarkersE2E, MissingEmbeddingModelIsAFailureWithDiagnostics) {
  const common::TempDir empty_cache;
  // Points the model lookup at an empty folder. The variable has to be set before run_sonotrim,
  // since the process takes its environment at start.
  const testing::ScopedEnv env("SONOTRIM_MODEL_CACHE", empty_cache.path().string());
  Json request = payload("кот");
  // Without the explicit path the command falls back to the default model name, which the empty
  // cache cannot supply. The recogniser keeps its path, so only the embedding model is missing.
  request["options"].erase("retakeSemanticModel");
  const auto run = run_sonotrim({"smart-markers", request.dump()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.answer["ok"], false) << run.out;
  EXPECT_EQ(run.answer["message"], "Semantic backend unavailable.");
  const Json& diag = run.answer["backendDiagnostics"];
  EXPECT_EQ(diag["modelName"], "ai-forever/ru-en-RoSBERTa");
  EXPECT_EQ(diag["allowedBackends"], Json::array({"sbert"}));
  ASSERT_EQ(diag["attempts"].size(), 1u);
  EXPECT_EQ(diag["attempts"][0]["errorType"], "ModelNotFoundError");
  EXPECT_EQ(diag["traceHint"], "model_download_or_network_issue");
}

TEST_F(SmartMarkersE2E, AQueryWithoutWordsHasNoEmbedding) {
  const auto run = run_sonotrim({"smart-markers", payload("?!").dump()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.answer["ok"], false) << run.out;
  EXPECT_EQ(run.answer["message"], "Failed to build semantic embedding for query.");
  // The backend was selected before the failure, which separates this case from a missing model:
  // only the query gave no vector.
  EXPECT_EQ(run.answer["backendDiagnostics"]["selectedBackend"], "sbert");
}

TEST_F(SmartMarkersE2E, SilenceHasNoSegments) {
  ToneSpeech quiet;
  quiet.silence(2.0);
  // Overwrites the speech that SetUp wrote at the same path, so payload needs no change.
  quiet.write_wav(wav_.string());
  const auto run = run_sonotrim({"smart-markers", payload("кот").dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  EXPECT_EQ(run.answer["message"], "Smart Markers: speech segments were not found.");
  EXPECT_EQ(run.answer["stats"]["candidateMode"], "none");
  // With no segments there is nothing to compare, and the answer carries no backend details at
  // all.
  EXPECT_FALSE(run.answer.contains("backendDiagnostics"));
}

// The markers as an OpenTimelineIO timeline of the mixdown, at the host's times; an unwritable
// path is a warning and the markers still come.
TEST_F(SmartMarkersE2E, MarkersAsAnOpenTimelineIOTimeline) {
  Json request = payload("кот", {{"smartMarkersTopN", 2}});
  const std::filesystem::path otio = dir_.path() / "markers.otio";
  request["otioPath"] = otio.string();
  const auto run = run_sonotrim({"smart-markers", request.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  const Json& markers = run.answer["markers"];
  ASSERT_FALSE(markers.empty()) << run.out;
  EXPECT_EQ(run.answer["timelineFiles"], Json({{"otioPath", otio.string()}}));
  const Json track = Json::parse(common::read_file(otio))["tracks"]["children"][0];
  ASSERT_EQ(track["markers"].size(), markers.size());
  for (std::size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(track["markers"][i]["name"], markers[i]["title"]);
    // Marker positions are counted in frames at 25 per second. One frame lasts 0.04 s, so the
    // tolerance of 0.02 s is the half frame that rounding to a whole frame can cost.
    EXPECT_NEAR(track["markers"][i]["marked_range"]["start_time"]["value"].get<double>() / 25.0,
                markers[i]["startSeconds"].get<double>(), 0.02);
  }

  // A regular file stands where the next path needs a folder, so the timeline cannot be created
  // there.
  common::write_file_atomic(dir_.path() / "blocker", "x");
  request["otioPath"] = (dir_.path() / "blocker" / "m.otio").string();
  const auto blocked = run_sonotrim({"smart-markers", request.dump()});
  ASSERT_EQ(blocked.answer["ok"], true) << blocked.out;
  EXPECT_EQ(blocked.answer["markers"], markers);
  EXPECT_FALSE(blocked.answer.contains("timelineFiles"));
  ASSERT_EQ(blocked.answer["warnings"].size(), 1u) << blocked.out;
  // rfind with position 0 can match only at the start, which makes this a prefix check; the reason
  // after the prefix is left open.
  EXPECT_EQ(blocked.answer["warnings"][0].get<std::string>().rfind("timeline_file_failed: otioPath: ", 0),
            0u);
}

}  // namespace
}  // namespace sonotrim
