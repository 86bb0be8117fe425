/*
 * Runs the built program through run_sonotrim and checks its outermost layer: how a command name
 * is recognised, which exit status comes back and what stdout holds. The tests share no state and
 * need no audio, because the analysis runs name inputs that do not exist and stop at an error
 * answer. Most checks read run.answer, the parsed stdout, while the plain-text options are checked
 * on the raw output. Exit status 2 stands for a missing or unknown command and 1 for too few
 * arguments, whereas an analysis that fails later still exits with 0.
 */
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/run_binary.hpp"

namespace sonotrim {
namespace {

using testing_support::run_sonotrim;

TEST(FrontDoor, MissingAndUnknownCommands) {
  auto none = run_sonotrim({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.answer["code"], "missing_command");
  // The padded, capitalised name is still matched to analysis, and the usage message shows the
  // clean form, but "command" echoes the argument as typed. An unknown name is echoed in lower
  // case instead.
  auto few = run_sonotrim({" Analysis ", "x.wav"});
  EXPECT_EQ(few.status, 1);
  EXPECT_EQ(few.answer["message"], "analysis expects <mixdownPath> <payloadJson>.");
  EXPECT_EQ(few.answer["command"], " Analysis ");
  auto unknown = run_sonotrim({"Bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.answer["command"], "bogus");
  // One line, stdout separators.
  EXPECT_NE(few.out.find("\"ok\": false, \"message\": "), std::string::npos);
  // The first newline must also be the last character, so the whole answer is one line.
  EXPECT_EQ(few.out.find('\n'), few.out.size() - 1);
}

TEST(FrontDoor, HelpAndVersionAnswerInPlainText) {
  for (const std::string option : {"--help", "-h", " --help "}) {
    const auto help = run_sonotrim({option});
    EXPECT_EQ(help.status, 0) << option;
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: sonotrim <command> <arguments>\n", 0), 0u) << help.out;
    for (const char* expected :
         {"analysis <mixdownPath> <payloadJson>", "subtitles <payloadJson>", "smart-markers <payloadJson>",
          "topic-color-map <payloadJson>", "model-manager <payloadJson> | check | download",
          "btx-analyze <payloadJson>", "APPDATA", "SONOTRIM_MODEL_CACHE", "SONOTRIM_DATA_DIR",
          "SONOTRIM_THREADS", "HF_ENDPOINT, HF_TOKEN, HF_HOME", "PATH ", "README.md"}) {
      EXPECT_NE(help.out.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(help.err, "");
  }
  const auto version = run_sonotrim({"--version"});
  EXPECT_EQ(version.status, 0);
  // Without a newline, find gives npos and npos + 1 wraps to 0, so onnx_line would be the whole
  // output and fail its prefix check below.
  const std::string onnx_line = version.out.substr(version.out.find('\n') + 1);
  EXPECT_EQ(version.out.rfind("sonotrim 0.", 0), 0u) << version.out;
  EXPECT_EQ(onnx_line.rfind("ONNX Runtime 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("speech model: gigaam-v3-ctc (kestrovin/gigaam-v3-onnx)\n"), std::string::npos);
  EXPECT_NE(version.out.find("embedding model: ai-forever/ru-en-RoSBERTa\n"), std::string::npos);

  // Anything else that looks like an option is still an unknown command.
  for (const std::string other : {"--HELP", "-v", "help", "--version=1"}) {
    const auto run = run_sonotrim({other});
    EXPECT_EQ(run.status, 2) << other;
    EXPECT_EQ(run.answer["message"], "Unsupported runtime command.") << other;
  }
}

// The payloads are broken in three ways: not JSON, JSON but no object, and an object whose options
// have the wrong type.
TEST(FrontDoor, AnalysisAlwaysAnswersOneObjectAndExitsZero) {
  for (const std::string payload : {"not json", "[1]", R"({"options": []})"}) {
    auto run = run_sonotrim({"analysis", "/nonexistent.wav", payload});
    EXPECT_EQ(run.status, 0) << payload;
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    EXPECT_EQ(run.answer["ok"], false);
  }
}

TEST(FrontDoor, AnalysisFileTransport) {
  common::TempDir dir;
  const std::string result = (dir.path() / "r.json").string();
  // The path is spliced into the JSON text unescaped, so it must hold no quote or backslash.
  auto run =
      run_sonotrim({"analysis", "/nonexistent.wav",
                    R"({"runtimeTransport":{"outputJsonPath":")" + result + R"(","reportProfile":"full"}})"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.answer["transport"], "file");
  EXPECT_EQ(run.answer["resultPath"], result);
  // The suffix is appended to the full name, giving r.json.sidecar.json.
  EXPECT_EQ(run.answer["reportPath"], result + ".sidecar.json");
  const Json file = Json::parse(common::read_file(result));
  EXPECT_TRUE(file.contains("analysisTransportMeta"));
}

TEST(FrontDoor, UnwritableResultPathIsReportedOnStdout) {
  common::TempDir dir;
  // A regular file in place of the parent directory makes the write fail whatever the user's
  // permissions are.
  const auto blocker = dir.path() / "file";
  common::write_file_atomic(blocker, "x");
  const std::string result = (blocker / "r.json").string();  // parent is a file
  auto run = run_sonotrim(
      {"analysis", "/nonexistent.wav", R"({"runtimeTransport":{"outputJsonPath":")" + result + R"("}})"});
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.answer.is_object()) << run.out;
  const std::string message = run.answer["message"];
  EXPECT_EQ(message.rfind("Failed to emit analysis transport: ", 0), 0u) << message;
  // 35 is the length of the prefix checked above, trailing blank included; change both together.
  EXPECT_EQ(run.answer["transportError"], message.substr(35));
}

TEST(FrontDoor, DashedValuesAreArgumentsNotFlags) {
  // A negative number or a text with a blank is a value; the run reaches the input check.
  const std::vector<std::vector<std::string>> accepted = {
      {"analysis", "-take 1.wav", "{}"},
      {"analysis", "/no/such/mixdown.wav", "-1"},
      {"analysis", "/no/such/mixdown.wav", "-.5"},
  };
  for (const auto& argv : accepted) {
    auto run = run_sonotrim(argv);
    EXPECT_EQ(run.answer["message"], "Input file not found") << argv[1] << " " << argv[2];
  }
}

}  // namespace
}  // namespace sonotrim
