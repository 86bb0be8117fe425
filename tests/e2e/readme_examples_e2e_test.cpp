// Every `sonotrim` example of the README's Commands section runs as written: in a folder holding
// the files it names (mix.wav, orig.wav, cut.wav), with the tiny models installed under the default
// model names, each answers one JSON object with ok true (--help and --version print text).
// Examples under a comment that says they need the network answer a clear failure offline.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;

struct Example {
  std::string line;
  bool needs_network = false;
};

// The lines that start with "sonotrim " in the shell blocks of the README's Commands section.
std::vector<Example> readme_examples() {
  const std::string readme = common::read_file(fs::path(SONOTRIM_SOURCE_DIR) / "README.md");
  std::vector<Example> examples;
  bool in_section = false, in_block = false, network = false;
  for (const std::string& raw : common::split(readme, "\n")) {
    const std::string line = common::trim(raw);
    if (common::starts_with(raw, "## ")) in_section = raw == "## Commands";
    if (!in_section) continue;
    if (common::starts_with(line, "```")) {
      in_block = !in_block && line == "```sh";
      continue;
    }
    if (!in_block) continue;
    if (common::starts_with(line, "#")) {
      network = line.find("needs the network") != std::string::npos;
    } else if (common::starts_with(line, "sonotrim ")) {
      examples.push_back({line, network});
    } else if (line.empty()) {
      network = false;
    }
  }
  return examples;
}

void install_model(const fs::path& cache, const std::string& repo, const fs::path& files) {
  std::string folder = "models--" + repo;
  for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/'))
    folder.replace(at, 1, "--");
  const fs::path snapshot = cache / folder / "snapshots" / "readme";
  fs::create_directories(snapshot);
  fs::copy(files, snapshot, fs::copy_options::recursive);
}

TEST(ReadmeExamples, EveryCommandExampleRunsAsWritten) {
  const std::vector<Example> examples = readme_examples();
  ASSERT_GE(examples.size(), 10u) << "the README's Commands section lost its examples";

  common::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  for (const char* name : {"mix.wav", "orig.wav", "cut.wav"}) {
    ToneSpeech speech;
    speech.silence(0.4).words({"мы", "идем", "домой"}).silence(0.8).words({"потом", "спать"}).silence(0.4);
    speech.write_wav((work / name).string());
  }
  const fs::path cache = dir.path() / "models";
  install_model(cache, "kestrovin/gigaam-v3-onnx", testing::tiny_asr_model_dir());
  install_model(cache, "ai-forever/ru-en-RoSBERTa", testing::tiny_encoder_dir());
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(SONOTRIM_BINARY, bin / "sonotrim");

  const ScopedEnv path("PATH", bin.string() + ":" + common::env("PATH").value_or("/usr/bin:/bin"));
  const ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
  const ScopedEnv models("SONOTRIM_MODEL_CACHE", cache.string());
  const ScopedEnv hub("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing listens: offline

  for (const Example& example : examples) {
    SCOPED_TRACE(example.line);
    const auto run =
        common::run_process({"bash", "-c", "cd \"$1\" && " + example.line, "readme", work.string()}, 600.0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (common::starts_with(example.line, "sonotrim --")) {
      EXPECT_NE(run.out.find("sonotrim"), std::string::npos) << run.out;
      continue;
    }
    // The model manager's event lines come before its answer.
    std::string answer_text;
    for (const std::string& line : common::split(run.out, "\n")) {
      if (!common::starts_with(line, "__SOTRIM_")) answer_text += line + "\n";
    }
    const Json answer = Json::parse(answer_text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run.out << run.err;
    if (example.needs_network) {
      EXPECT_FALSE(answer.value("message", std::string()).empty()) << run.out;
    } else {
      EXPECT_EQ(answer["ok"], true) << run.out;
    }
  }
}

}  // namespace
}  // namespace sonotrim
