// What the analysis says about the command line and about inputs that hold no usable audio:
// each case names its fault instead of answering a bare status or an empty success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing_support::run_sonotrim;

// Runs ffmpeg to make a test input. ASSERT_EQ needs a void function and leaves only this helper,
// so after a failure the calling test carries on without the file. "-nostdin" and "-y" keep ffmpeg
// from waiting for an answer.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto made = common::run_process(argv);
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

// One command line and what its message must hold: message_start at the very beginning, `also`
// anywhere.
struct ArgumentCase {
  std::vector<std::string> argv;
  std::string message_start;
  std::string also;
};

TEST(AnalysisArguments, RejectedVectorsSayWhatWasWrong) {
  // A leading dash makes a value an option unless it is a negative number or contains a blank. So
  // "-take1.wav" and "-1x" are refused here, while "-take 1.wav" and "-1" pass in the front door
  // tests.
  const std::vector<ArgumentCase> cases = {
      {{"analysis", "-take1.wav", "{}"}, "Invalid arguments: unrecognized arguments: -take1.wav", "\"--\""},
      {{"analysis", "--payload", "X"}, "Invalid arguments: the following arguments are required: input", ""},
      {{"analysis", "/no/such/mixdown.wav", "-1x"}, "Invalid arguments: unrecognized arguments: -1x", ""},
      // After "--" a name that begins with "-" is the mixdown: the run reaches the input check.
      {{"analysis", "--", "-take1.wav", "{}"}, "Input file not found", ""},
  };
  for (const ArgumentCase& c : cases) {
    const auto run = run_sonotrim(c.argv);
    EXPECT_EQ(run.status, 0) << c.argv[1];
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    // value() gives an empty text when "message" is absent, but it throws on anything that is not
    // an object, hence the assertion before it.
    const std::string message = run.answer.value("message", "");
    EXPECT_TRUE(common::starts_with(message, c.message_start)) << message;
    EXPECT_NE(message.find(c.also), std::string::npos) << message;
  }
  // The usage text goes to stderr, so stdout stays a single JSON answer.
  EXPECT_NE(run_sonotrim({"analysis", "-x", "{}"}).err.find("usage: sonotrim"), std::string::npos);
}

TEST(AnalysisInputs, FilesWithoutUsableAudioAreNamedAndSeveralTracksAreReported) {
  common::TempDir dir;
  const fs::path video = dir.path() / "video only.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-c:v", "mpeg4", video.string()});
  const fs::path empty = dir.path() / "empty.wav";
  common::write_file_atomic(empty, "");
  // The .wav name does not help: the content decides, so plain text gets the same message as a
  // file of zero bytes.
  const fs::path text = dir.path() / "notes.wav";
  common::write_file_atomic(text, "These are notes, not audio.\n");
  const fs::path tracks = dir.path() / "two tracks.mka";
  // Both -map options are needed, as ffmpeg would otherwise keep just one audio stream. The sine
  // is mapped first and so becomes stream 0:0, the one the warning below names.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "anullsrc=d=2", "-map",
          "0", "-map", "1", "-c:a", "pcm_s16le", tracks.string()});

  struct InputCase {
    fs::path file;
    bool ok;
    std::string message;
  };
  const std::vector<InputCase> cases = {
      {video, false, "The input has no audio stream"},
      {empty, false, "The input is not audio or video that FFmpeg can read"},
      {text, false, "The input is not audio or video that FFmpeg can read"},
  };
  for (const InputCase& c : cases) {
    const auto run = run_sonotrim({"analysis", c.file.string(), "{}"});
    ASSERT_TRUE(run.answer.is_object()) << run.out << run.err;
    EXPECT_EQ(run.answer["ok"], c.ok) << c.file;
    EXPECT_EQ(run.answer["message"], c.message) << c.file;
  }

  const auto run = run_sonotrim({"analysis", tracks.string(), "{}"});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  // The warnings are searched rather than compared as a list, so further warnings do not fail the
  // test.
  bool named = false;
  for (const Json& w : run.answer["warnings"]) {
    named =
        named || w.get<std::string>() ==
                     "The input has 2 audio streams; only stream 0:0 was analysed (mix the tracks into one "
                     "to analyse them together)";
  }
  EXPECT_TRUE(named) << run.answer["warnings"].dump();
}

TEST(AnalysisInputs, NoFfmpegOnThePathSaysHowToGetOne) {
  common::TempDir dir;
  const fs::path wav = dir.path() / "tone.wav";
  test::make_tone_silence_wav(wav, {{true, 1.0}});
  // PATH now holds only a directory whose sole file is the tone, so no ffmpeg can be found through
  // it. The input itself is valid audio and exists, which leaves the absent tool as the fault to
  // report.
  const testing::ScopedEnv path{"PATH", dir.path().string()};
  const auto run = run_sonotrim({"analysis", wav.string(), "{}"});
  ASSERT_TRUE(run.answer.is_object()) << run.out << run.err;
  const std::string message = run.answer.value("message", "");
  EXPECT_TRUE(common::starts_with(message, "FFmpeg not found: install FFmpeg")) << message;
  // The message must also mention ffmpegPath, not just advise an installation.
  EXPECT_NE(message.find("ffmpegPath"), std::string::npos) << message;
}

}  // namespace
}  // namespace sonotrim
