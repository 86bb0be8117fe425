// Progress lines of the long commands: "progress": true gives marker lines on standard error,
// and standard output is the same with and without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

constexpr const char* kMarker = "__SOTRIM_PROGRESS__";

// The progress objects on standard error; every marker line must hold one JSON object.
std::vector<Json> progress_events(const std::string& err) {
  // Other text on standard error is skipped. A marker line with broken JSON is kept as a discarded
  // value, so the caller's is_object() check catches it.
  std::vector<Json> events;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kMarker, 0) != 0) continue;
    events.push_back(Json::parse(line.substr(std::char_traits<char>::length(kMarker)), nullptr, false));
  }
  return events;
}

// Measured times (elapsedMs and the like) differ from run to run whatever the progress setting;
// every other byte must be the same.
std::string without_timings(const std::string& out) {
  // Matches a quoted key containing Ms, _ms, Seconds or elapsed, then a colon, one space and a
  // number: "elapsedMs": 12.5 becomes "elapsedMs": N. The key stays, so a timing field that is
  // present in only one of the outputs still shows up as a difference.
  static const std::regex kTimed(R"re("([A-Za-z_]*(Ms|_ms|Seconds|elapsed)[A-Za-z_]*)": [0-9.e+-]+)re");
  return std::regex_replace(out, kTimed, "\"$1\": N");
}

// The stages are compared as a whole set, so a missing stage fails as surely as an unexpected one.
struct Case {
  std::string name;
  std::vector<std::string> args;  // the payload last
  std::set<std::string> stages;
};

class ProgressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // About 30 s: the recogniser takes it in two chunks, the analysis's pass 1 in two as well.
    speech_.silence(0.3).words({"кот", "спит", "дома"}).silence(1.0).words({"поезд", "идет"});
    // These late words bring the recording to the length that needs a second chunk;
    // ChunksAreCounted depends on it.
    speech_.until(29.0).words({"кот", "спит"});
    speech_.write_wav(wav_.string());
    // A short second recording, used only as the cut side of btx-analyze.
    cut_speech_.words({"кот", "спит"});
    cut_speech_.write_wav(cut_.string());
  }

  std::vector<Case> cases() const {
    const std::string model = testing::tiny_asr_model_dir();
    const Json mixdown = {{"path", wav_.string()}};
    const Json semantic = {{"retakeModel", model}, {"retakeSemanticModel", testing::tiny_cls_encoder_dir()}};
    const Json analysis = {
        {"options", {{"censor", true}, {"retakeModel", model}, {"fillerAcousticEnabled", false}}}};
    const Json subtitles = {{"options", {{"subtitleModel", model}}}, {"mixdown", mixdown}};
    const Json markers = {{"query", "кот"}, {"options", semantic}, {"mixdown", mixdown}};
    const Json topics = {{"options", semantic}, {"mixdown", mixdown}};
    const Json btx = {{"outDir", (dir_.path() / "btx").string()},
                      {"origPath", wav_.string()},
                      {"cutPath", cut_.string()},
                      {"stt", {{"model", model}}}};
    // Each payload must stay the last argument, because the test parses and rewrites that one to
    // switch progress on.
    return {
        {"analysis", {"analysis", wav_.string(), analysis.dump()}, {"transcribe"}},
        {"subtitles", {"subtitles", subtitles.dump()}, {"recognize"}},
        {"smart-markers", {"smart-markers", markers.dump()}, {"recognize", "embed"}},
        {"topic-color-map", {"topic-color-map", topics.dump()}, {"recognize", "embed"}},
        {"btx-analyze", {"btx-analyze", btx.dump()}, {"recognize"}},
    };
  }

  // Declared before wav_ and cut_, whose initialisers take their folder from it.
  common::TempDir dir_;
  ToneSpeech speech_;
  ToneSpeech cut_speech_;
  fs::path wav_ = dir_.path() / "mix.wav";
  fs::path cut_ = dir_.path() / "cut.wav";
};

TEST_F(ProgressE2E, MarkerLinesOnStderrAndTheSameAnswer) {
  for (const Case& c : cases()) {
    std::vector<std::string> with_progress = c.args;
    Json payload = Json::parse(with_progress.back());
    payload["progress"] = true;
    with_progress.back() = payload.dump();

    // A fresh transcript cache for each run, so both runs transcribe.
    common::TempDir plain_appdata;
    // Declared outside the block so that the result outlives the APPDATA setting, which ends
    // before the second run makes its own.
    testing_support::BinaryRun plain;
    {
      ScopedEnv appdata("APPDATA", plain_appdata.path().string());
      plain = run_sonotrim(c.args);
    }
    common::TempDir progress_appdata;
    testing_support::BinaryRun reported;
    {
      ScopedEnv appdata("APPDATA", progress_appdata.path().string());
      reported = run_sonotrim(with_progress);
    }
    // Stops here if the plain run failed, since two equal error answers would otherwise pass the
    // comparison below.
    ASSERT_EQ(plain.answer["ok"], true) << c.name << plain.out;
    EXPECT_EQ(reported.status, plain.status) << c.name;
    EXPECT_EQ(without_timings(reported.out), without_timings(plain.out)) << c.name;

    EXPECT_TRUE(progress_events(plain.err).empty()) << c.name;
    const std::vector<Json> events = progress_events(reported.err);
    ASSERT_FALSE(events.empty()) << c.name << reported.err;
    std::set<std::string> stages;
    for (const Json& event : events) {
      ASSERT_TRUE(event.is_object()) << c.name << reported.err;
      std::vector<std::string> keys;
      for (const auto& item : event.items()) keys.push_back(item.key());
      // This is not alphabetical order, so it checks the order in which the keys were written.
      EXPECT_EQ(keys, (std::vector<std::string>{"stage", "done", "total", "percent"})) << event.dump();
      const long long done = event["done"], total = event["total"], percent = event["percent"];
      EXPECT_TRUE(0 <= done && done <= total) << event.dump();
      // Rounds to the nearest whole percent in integers: 2 of 3 gives (200 + 1) / 3 = 67, and 1 of
      // 3 gives (100 + 1) / 3 = 33. A total of 0 counts as finished and must report 100.
      EXPECT_EQ(percent, total > 0 ? (done * 100 + total / 2) / total : 100) << event.dump();
      stages.insert(event["stage"].get<std::string>());
    }
    EXPECT_EQ(stages, c.stages) << c.name << reported.err;
    // The last line has to reach 100, whichever stage it belongs to.
    EXPECT_EQ(events.back()["percent"], 100) << c.name << reported.err;
  }
}

// The long recognition goes in two chunks, each counted.
TEST_F(ProgressE2E, ChunksAreCounted) {
  // The string "yes" must switch progress on just as true does.
  const Json payload = {{"options", {{"subtitleModel", testing::tiny_asr_model_dir()}}},
                        {"mixdown", {{"path", wav_.string()}}},
                        {"progress", "yes"}};
  const auto run = run_sonotrim({"subtitles", payload.dump()});
  const std::vector<Json> events = progress_events(run.err);
  ASSERT_FALSE(events.empty()) << run.err;
  // The total is known before any chunk is done, so the first line already says 0 of 2.
  EXPECT_EQ(events.front(), Json({{"stage", "recognize"}, {"done", 0}, {"total", 2}, {"percent", 0}}));
  EXPECT_EQ(events.back(), Json({{"stage", "recognize"}, {"done", 2}, {"total", 2}, {"percent", 100}}));
}

}  // namespace
}  // namespace sonotrim
