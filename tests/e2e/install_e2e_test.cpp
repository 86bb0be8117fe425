// The installed tree: `cmake --install` into a temporary prefix, then only the installed binary
// runs. Nothing it loads may come from the build tree or the source tree's private prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/process.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new common::TempDir("sonotrim-install-");
    const auto r = common::run_process(
        {SONOTRIM_CMAKE_COMMAND, "--install", SONOTRIM_BUILD_DIR, "--prefix", prefix_->path().string()},
        300.0);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  static fs::path binary() { return prefix_->path() / "bin" / "sonotrim"; }

  static common::TempDir* prefix_;
  // The dictionaries must come from the installed tree, not from a setting.
  ScopedEnv data_dir_{"SONOTRIM_DATA_DIR", std::nullopt};
};
common::TempDir* InstalledTree::prefix_ = nullptr;

TEST_F(InstalledTree, LayoutAndLibrariesOutsideTheBuild) {
  const fs::path root = prefix_->path();
  EXPECT_TRUE(fs::exists(root / "bin" / "sonotrim"));
  EXPECT_TRUE(fs::exists(root / "share" / "sonotrim" / "profanity_dict.json"));
  EXPECT_TRUE(fs::exists(root / "share" / "sonotrim" / "filler_dict.json"));
  EXPECT_TRUE(fs::exists(root / "share" / "doc" / "sonotrim" / "README.md"));
  EXPECT_TRUE(fs::exists(root / "share" / "doc" / "sonotrim" / "copyright"));
  EXPECT_TRUE(fs::exists(root / "share" / "doc" / "sonotrim" / "changelog.gz"));
  EXPECT_TRUE(fs::exists(root / "share" / "man" / "man1" / "sonotrim.1.gz"));
  EXPECT_FALSE(fs::exists(root / "bin" / "profanity_dict.json"));
  EXPECT_EQ(fs::exists(root / SONOTRIM_PRIVATE_LIB_DIR / "libonnxruntime.so.1"),
            SONOTRIM_BUNDLED_ONNXRUNTIME != 0);

  const auto ldd = common::run_process({"ldd", binary().string()}, 60.0);
  ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
  EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
  EXPECT_EQ(ldd.out.find(SONOTRIM_BUILD_DIR), std::string::npos) << ldd.out;
  EXPECT_EQ(ldd.out.find(SONOTRIM_SOURCE_DIR), std::string::npos) << ldd.out;
  std::istringstream lines(ldd.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("libonnxruntime") == std::string::npos) continue;
    if (SONOTRIM_BUNDLED_ONNXRUNTIME) {
      EXPECT_NE(line.find((root / "bin" / ".." / SONOTRIM_PRIVATE_LIB_DIR).string()), std::string::npos)
          << line;
    }
  }

  const auto version = common::run_process({binary().string(), "--version"}, 60.0);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("sonotrim ", 0), 0u) << version.out;
}

// The demo's silence analysis, run by the demo script on the installed binary: a summary that
// fits one screen, and the answer, the report and the cut lists kept in its output folder.
TEST_F(InstalledTree, DemoAnalysis) {
  common::TempDir out;
  const auto demo = common::run_process(
      {"bash", std::string(SONOTRIM_SOURCE_DIR) + "/scripts/demo.sh", binary().string(), out.path().string()},
      300.0);
  ASSERT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  const auto lines = static_cast<std::size_t>(std::count(demo.out.begin(), demo.out.end(), '\n'));
  EXPECT_GE(lines, 8u) << demo.out;
  EXPECT_LE(lines, 20u) << demo.out;
  EXPECT_LE(demo.out.size(), 2000u) << demo.out;
  const Json answer = Json::parse(common::read_file(out.path() / "answer.json"), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << demo.out;
  EXPECT_EQ(answer["ok"], true) << demo.out;
  // A leading second of silence and three pauses between the sentences.
  ASSERT_GE(answer["silenceRanges"].size(), 3u) << demo.out;
  EXPECT_NEAR(answer["silenceRanges"][0][0].get<double>(), 10.0, 0.05);
  EXPECT_NE(demo.out.find("report.html"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find(answer["message"].get<std::string>()), std::string::npos) << demo.out;
  for (const char* file : {"report.html", "demo.otio", "demo.fcpxml", "demo.edl", "demo_mixdown.wav"}) {
    EXPECT_TRUE(fs::exists(out.path() / file)) << file;
  }
}

// Censoring reads the profanity dictionary from share/sonotrim.
TEST_F(InstalledTree, CensorFindsItsDictionary) {
  common::TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  const fs::path wav = dir.path() / "mix.wav";
  testing::ToneSpeech speech;
  speech.silence(0.5).words({"привет", "бля", "мир"}).silence(0.5);
  speech.write_wav(wav.string());
  const Json payload = {{"options", {{"censor", true}, {"retakeModel", testing::tiny_asr_model_dir()}}}};
  const auto r =
      common::run_process({binary().string(), "analysis", wav.string(), common::dump_stdout(payload)}, 300.0);
  const Json answer = Json::parse(r.out, nullptr, false);
  ASSERT_EQ(answer["ok"], true) << r.out;
  ASSERT_EQ(answer["censorRanges"].size(), 1u) << r.out;
  EXPECT_NEAR(answer["censorRanges"][0][0].get<double>(), speech.spoken()[1].start, 0.06);
}

}  // namespace
}  // namespace sonotrim
