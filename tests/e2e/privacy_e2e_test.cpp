// Every speech command, run as a new user would run it (an empty home, no APPDATA), writes only
// into the runtime's own cache directories and the output it was asked for, and opens no socket:
// the recogniser, the encoder and the ONNX Runtime library stay off the network and leave no
// device identifiers or event queues behind. System calls are watched with strace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;

bool strace_works() {
  try {
    return common::run_process({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, 30.0).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The quoted paths of a traced call (one for open and mkdir, two for rename and link).
std::vector<std::string> quoted_paths(const std::string& line) {
  std::vector<std::string> paths;
  std::size_t open = line.find('"');
  while (open != std::string::npos) {
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string::npos) break;
    paths.push_back(line.substr(open + 1, close - open - 1));
    open = line.find('"', close + 1);
  }
  return paths;
}

struct TracedRun {
  Json answer;
  std::string out;
  std::string err;
  std::vector<std::string> sockets;         // socket or connect calls
  std::vector<std::string> foreign_writes;  // created or written paths outside the allowed folders
  std::vector<std::string> left_in_tmp;
};

class Privacy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    speech_.silence(0.3).words({"кот", "спит", "дома"}).silence(1.0).words({"поезд", "идет"}).silence(0.3);
    speech_.write_wav(wav_.string());
    for (const char* sub : {"home", "tmp", "out"}) fs::create_directories(sandbox_.path() / sub);
  }

  TracedRun run(const std::vector<std::string>& args) {
    const fs::path home = sandbox_.path() / "home";
    const fs::path tmp = sandbox_.path() / "tmp";
    const fs::path log = fixtures_.path() / "strace.log";
    // Leak checking stops the world with ptrace, which a traced process cannot do.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    std::vector<std::string> argv{"env",
                                  "-i",
                                  "PATH=" + std::string(std::getenv("PATH")),
                                  "HOME=" + home.string(),
                                  "TMPDIR=" + tmp.string(),
                                  "LANG=C.UTF-8",
                                  asan,
                                  "strace",
                                  "-f",
                                  "-qq",
                                  "-e",
                                  "signal=none",
                                  "-o",
                                  log.string(),
                                  "-e",
                                  "trace=socket,connect,open,openat,creat,mkdir,mkdirat,rename,renameat,"
                                  "renameat2,link,linkat,symlink,symlinkat",
                                  SONOTRIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = common::run_process(argv, 300.0);
    TracedRun traced{Json::parse(r.out, nullptr, false), r.out, r.err, {}, {}, {}};
    // The runtime's own folders: the transcript cache and the model cache under the home, the
    // temporary directory (checked empty afterwards) and the output folder of btx-analyze.
    const std::vector<std::string> allowed = {(home / "SonoTrim").string(),
                                              (home / ".cache" / "huggingface").string(), tmp.string(),
                                              (sandbox_.path() / "out").string(), "/dev/null"};
    std::istringstream lines(common::read_file(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("socket(") != std::string::npos || line.find("connect(") != std::string::npos) {
        traced.sockets.push_back(line);
        continue;
      }
      if (line.find("= -1 ") != std::string::npos) continue;  // failed calls change nothing
      if (line.find("(\"") == std::string::npos && line.find(", \"") == std::string::npos) continue;
      const bool opens = line.find("open") != std::string::npos && line.find("creat") == std::string::npos;
      if (opens && line.find("O_CREAT") == std::string::npos && line.find("O_WRONLY") == std::string::npos &&
          line.find("O_RDWR") == std::string::npos) {
        continue;  // read-only opens
      }
      for (const std::string& path : quoted_paths(line)) {
        bool inside = false;
        for (const std::string& prefix : allowed) inside = inside || starts_with(path, prefix);
        if (!inside) traced.foreign_writes.push_back(line);
      }
    }
    for (const auto& entry : fs::directory_iterator(tmp)) traced.left_in_tmp.push_back(entry.path().string());
    return traced;
  }

  static std::string tiny_asr() { return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_ctc"; }
  static std::string tiny_encoder() {
    return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/embed/tiny_roberta_mean_f16";
  }

  testing::ToneSpeech speech_;
  common::TempDir fixtures_{"sonotrim-privacy-fixtures-"};
  common::TempDir sandbox_{"sonotrim-privacy-"};
  fs::path wav_ = fixtures_.path() / "mix.wav";
};

TEST_F(Privacy, SpeechCommandsWriteOnlyTheirOwnFilesAndOpenNoSocket) {
  const Json mixdown = {{"path", wav_.string()}};
  const Json semantic = {{"retakeModel", tiny_asr()}, {"retakeSemanticModel", tiny_encoder()}};
  Json analysis_options = semantic;
  analysis_options.update({{"removeRetakes", true}, {"censor", true}, {"fillerKiller", true}});
  Json markers_options = semantic;
  markers_options.update({{"smartMarkersWindowSec", 2.0}, {"smartMarkersWindowMinWords", 1}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"analysis", {"analysis", wav_.string(), Json{{"options", analysis_options}}.dump()}},
      {"subtitles",
       {"subtitles", Json{{"mixdown", mixdown}, {"options", {{"subtitleModel", tiny_asr()}}}}.dump()}},
      {"smart-markers",
       {"smart-markers", Json{{"mixdown", mixdown}, {"query", "кот"}, {"options", markers_options}}.dump()}},
      {"topic-color-map", {"topic-color-map", Json{{"mixdown", mixdown}, {"options", semantic}}.dump()}},
      {"btx-analyze",
       {"btx-analyze", Json{{"outDir", (sandbox_.path() / "out").string()},
                            {"origPath", wav_.string()},
                            {"cutPath", wav_.string()},
                            {"stt", {{"model", tiny_asr()}}}}
                           .dump()}},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    const TracedRun traced = run(args);
    ASSERT_TRUE(traced.answer.is_object()) << traced.out << traced.err.substr(0, 2000);
    EXPECT_EQ(traced.answer["ok"], true) << traced.out;
    for (const std::string& line : traced.sockets) ADD_FAILURE() << "socket: " << line;
    for (const std::string& line : traced.foreign_writes) ADD_FAILURE() << "write outside: " << line;
    for (const std::string& path : traced.left_in_tmp) ADD_FAILURE() << "left behind: " << path;
  }
  // Nothing at all appeared in the home outside the runtime's own cache folders.
  for (fs::recursive_directory_iterator it(sandbox_.path() / "home"), end; it != end; ++it) {
    const std::string path = it->path().string();
    const std::string home = (sandbox_.path() / "home").string();
    EXPECT_TRUE(starts_with(path, home + "/SonoTrim") || starts_with(path, home + "/.cache")) << path;
    if (starts_with(path, home + "/.cache")) {
      EXPECT_TRUE(path == home + "/.cache" || starts_with(path, home + "/.cache/huggingface")) << path;
    }
  }
}

}  // namespace
}  // namespace sonotrim
