// Hostile inputs through the built binary: broken payloads, deep nesting, broken WAVs,
// directories, FIFOs, non-audio files, odd paths and odd FFmpeg logs. Every row must answer
// with one JSON object and the right status, in bounded time, without a crash and without
// leaving a file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_audio.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;

// Counts files and directories at any depth. The error_code overloads keep the walk from throwing:
// a directory that cannot be opened counts as 0, and an error on the way ends the count early.
std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A run with an empty home, application-data and temporary directory of its own.
struct IsolatedRun {
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  Json answer;
  std::size_t left_behind = 0;  // entries created in home, APPDATA or the temporary directory
};

// "env -i" clears the inherited environment, so the binary sees only the variables listed here and
// anything it writes to its usual places lands in the sandbox. PATH is passed on so that programs
// such as FFmpeg can still be found.
IsolatedRun run_isolated(const std::vector<std::string>& args) {
  common::TempDir sandbox("sonotrim-hostile-");
  for (const char* sub : {"home", "appdata", "tmp"}) fs::create_directories(sandbox.path() / sub);
  std::vector<std::string> argv{"env",
                                "-i",
                                "PATH=" + std::string(std::getenv("PATH")),
                                "HOME=" + (sandbox.path() / "home").string(),
                                "APPDATA=" + (sandbox.path() / "appdata").string(),
                                "TMPDIR=" + (sandbox.path() / "tmp").string(),
                                "LANG=C.UTF-8"};
  // Sanitizer settings would otherwise be lost with the rest of the environment; those that are
  // set are handed through.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
  }
  argv.emplace_back(SONOTRIM_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = common::run_process(argv, 90.0);
  // Parsing without exceptions turns unreadable output into a discarded value. That is not an
  // object, so check_row reports it along with the output instead of the test ending in an
  // exception.
  IsolatedRun run{r.exit_code, r.timed_out, r.out, r.err, Json::parse(r.out, nullptr, false), 0};
  // Has to happen before the return, because the sandbox goes away with this function.
  run.left_behind = entries_below(sandbox.path() / "home") + entries_below(sandbox.path() / "appdata") +
                    entries_below(sandbox.path() / "tmp");
  return run;
}

// One run and what it must answer. Rows are filled by position, so a new field belongs at the end
// or every table has to change.
struct Row {
  std::string label;
  std::vector<std::string> args;
  int status;
  std::optional<bool> ok;    // unset: either, with a message when false
  std::string message_part;  // expected inside `message` when not empty
  std::string warning_part;  // expected inside one of `warnings` when not empty
  std::string code;          // expected `code` when not empty
};

class HostileInput : public ::testing::Test {
 protected:
  // Builds the fixture files once for the whole suite. The tests share them, so a test must not
  // alter them.
  static void SetUpTestSuite() {
    dir_ = new common::TempDir("sonotrim-hostile-fixtures-");
    const fs::path d = dir_->path();
    test::make_tone_silence_wav(d / "mix.wav", {{true, 1.0}, {false, 1.0}});
    const std::string wav = common::read_file(d / "mix.wav");
    auto write = [&](const std::string& name, const std::string& bytes) {
      std::ofstream(d / name, std::ios::binary) << bytes;
    };
    write("empty.wav", "");
    // 44 bytes is the size of a plain PCM WAV header, so this file has no samples. The next one
    // keeps 1000 bytes, far less data than its header announces.
    write("header_only.wav", wav.substr(0, 44));
    write("truncated.wav", wav.substr(0, 1000));
    std::string huge_rate = wav;
    // Bytes 24 to 27 of a WAV header hold the sample rate, lowest byte first, so these four read
    // as 0xFFFFFFF0, or 4294967280 Hz.
    huge_rate.replace(24, 4, std::string("\xF0\xFF\xFF\xFF", 4));
    write("huge_rate.wav", huge_rate);
    std::string noise;
    // Noise that is the same on every run: byte 1 is 7919 mod 256 = 239, byte 2 is 222. The
    // largest product, 4095 * 7919, still fits an int.
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) & 0xFF));
    write("noise.wav", noise);
    write("notes.txt", "not audio at all\n");
    fs::create_directories(d / "folder.wav");
    ::mkfifo((d / "fifo.wav").c_str(), 0600);
    fs::create_directories(d / "odd dir ü");
    // Combines a blank and a non-ASCII letter in the directory with a leading dash and a colon in
    // the file name. A dash can be mistaken for an option, and FFmpeg also uses a colon to end a
    // protocol name.
    fs::copy_file(d / "mix.wav", d / "odd dir ü" / "-take 1:x.wav");
    // An FFmpeg whose log holds numbers beyond a double.
    std::ofstream(d / "ffmpeg_out_of_range")
        << "#!/bin/sh\necho 'Duration: 00:00:02.00, start: 0.000000' >&2\n"
           "echo '[silencedetect @ 0x1] silence_start: 1e400' >&2\n"
           "echo '[silencedetect @ 0x1] silence_end: 1e400 | silence_duration: 0' >&2\n";
    // The new file has no execute permission by default, and without it the script could not be
    // started.
    fs::permissions(d / "ffmpeg_out_of_range", fs::perms::owner_all);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Usable only between SetUpTestSuite and TearDownTestSuite, while dir_ points to a directory.
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  static common::TempDir* dir_;
};
common::TempDir* HostileInput::dir_ = nullptr;

// Balanced brackets, "[[[]]]" for a depth of 3, so the depth is the only thing unusual about the
// JSON.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Applies the checks shared by all rows, then the optional ones the row asks for. A fatal check
// ends only this call, so the loops in the tests go on to the next row.
void check_row(const Row& row, const IsolatedRun& run) {
  SCOPED_TRACE(row.label);
  ASSERT_FALSE(run.timed_out);
  EXPECT_LT(run.status, 128) << run.err;  // not killed by a signal
  EXPECT_EQ(run.status, row.status) << run.out << run.err.substr(0, 2000);
  ASSERT_TRUE(run.answer.is_object()) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  ASSERT_TRUE(run.answer.contains("ok") && run.answer["ok"].is_boolean()) << run.out;
  const bool ok = run.answer["ok"].get<bool>();
  if (row.ok) {
    EXPECT_EQ(ok, *row.ok) << run.out;
  }
  if (!ok) {
    EXPECT_TRUE(run.answer["message"].is_string()) << run.out;
  }
  if (!row.message_part.empty()) {
    EXPECT_NE(run.answer.value("message", "").find(row.message_part), std::string::npos) << run.out;
  }
  if (!row.code.empty()) {
    EXPECT_EQ(run.answer.value("code", ""), row.code) << run.out;
  }
  // One matching warning is enough; others may stand beside it, and entries that are not strings
  // are skipped.
  if (!row.warning_part.empty()) {
    bool found = false;
    for (const Json& w : run.answer.value("warnings", Json::array()))
      found = found || (w.is_string() && w.get<std::string>().find(row.warning_part) != std::string::npos);
    EXPECT_TRUE(found) << run.out;
  }
  // Covers the sandbox only. A file written beside the fixtures needs its own check, as r.json
  // gets below.
  EXPECT_EQ(run.left_behind, 0u);
}

TEST_F(HostileInput, PayloadsAnswerWithOneObject) {
  // 47000 levels make 94000 characters. Linux usually limits a single argument to 131072 bytes, so
  // 70000 levels would keep the program from starting at all.
  const std::string deep = nested(47000);
  const std::string mix = path("mix.wav");
  // The last brace closes runtimeTransport and the outer object stays open, so the text breaks off
  // after a complete transport setting.
  const std::string truncated_transport =
      R"({"options":{"minSilenceMs":2000},"runtimeTransport":{"outputJsonPath":")" + path("r.json") + R"("})";
  // The commands treat a bad payload differently. Analysis goes on with defaults and a warning;
  // subtitles, smart-markers and topic-color-map refuse but exit with 0; btx-analyze refuses with
  // 1. The FIFO and /dev/zero rows would block or never end if they were simply read to the end.
  const std::vector<Row> rows = {
      {"analysis: deep options",
       {"analysis", mix, R"({"options":{"deep":)" + deep + "}}"},
       0,
       true,
       "",
       "Payload could not be read: nesting deeper than 512 levels; defaults were used.",
       ""},
      {"analysis: payload cut short",
       {"analysis", mix, truncated_transport},
       0,
       true,
       "",
       "Payload could not be read: parse error",
       ""},
      {"analysis: invalid UTF-8",
       {"analysis", mix, "{\"options\":{\"x\":\"\xff\"}}"},
       0,
       true,
       "",
       "ill-formed UTF-8",
       ""},
      {"analysis: number overflow",
       {"analysis", mix, R"({"options":{"minSilenceMs":1e400}})"},
       0,
       true,
       "",
       "number overflow",
       ""},
      {"subtitles: deep",
       {"subtitles", R"({"options":)" + deep + "}"},
       0,
       false,
       "Invalid payload: nesting",
       "",
       "invalid_payload"},
      {"smart-markers: deep",
       {"smart-markers", R"({"query":)" + deep + "}"},
       0,
       false,
       "Invalid payload: nesting",
       "",
       ""},
      {"topic-color-map: deep", {"topic-color-map", deep}, 0, false, "Invalid payload: nesting", "", ""},
      {"model-manager: deep targets", {"model-manager", R"({"targets":)" + deep + "}"}, 0, true, "", "", ""},
      {"btx-analyze: deep stt",
       {"btx-analyze", R"({"origPath":"a.wav","stt":)" + deep + "}"},
       1,
       false,
       "Invalid payload JSON.",
       "",
       ""},
      {"btx-analyze: payload file is a FIFO",
       {"btx-analyze", "@" + path("fifo.wav")},
       1,
       false,
       "Unable to read payload file.",
       "",
       ""},
      {"btx-analyze: payload file is /dev/zero",
       {"btx-analyze", "@/dev/zero"},
       1,
       false,
       "Unable to read payload file.",
       "",
       ""},
      {"btx-analyze: payload file is a directory",
       {"btx-analyze", "@" + path("folder.wav")},
       1,
       false,
       "Unable to read payload file.",
       "",
       ""},
  };
  for (const Row& row : rows) check_row(row, run_isolated(row.args));
  EXPECT_FALSE(fs::exists(path("r.json")));  // the unreadable payload's transport is not used
}

TEST_F(HostileInput, InputFilesAnswerWithOneObject) {
  std::vector<Row> rows;
  for (const char* name : {"empty.wav", "header_only.wav", "truncated.wav", "huge_rate.wav", "noise.wav",
                           "notes.txt", "missing.wav"}) {
    // Success is left open for these files: either outcome passes as long as the answer is well
    // formed and a failure has a message.
    rows.push_back(
        {std::string("analysis: ") + name, {"analysis", path(name), "{}"}, 0, std::nullopt, "", "", ""});
  }
  // Both paths exist but are not regular files. Opening a FIFO that has no writer blocks, so a
  // plain existence check would let the run hang until the 90 s limit.
  for (const char* name : {"folder.wav", "fifo.wav"}) {
    rows.push_back({std::string("analysis: ") + name,
                    {"analysis", path(name), "{}"},
                    0,
                    false,
                    "Input file not found",
                    "",
                    ""});
    const std::string mixdown = R"({"mixdown":{"path":")" + path(name) + R"("}})";
    rows.push_back({std::string("subtitles: ") + name, {"subtitles", mixdown}, 0, false, "", "", ""});
    rows.push_back(
        {std::string("btx-analyze: ") + name,
         {"btx-analyze", R"({"origPath":")" + path(name) + R"(","cutPath":")" + path(name) + R"("})"},
         1,
         false,
         "",
         "",
         ""});
  }
  rows.push_back(
      {"analysis: odd path", {"analysis", path("odd dir ü/-take 1:x.wav"), "{}"}, 0, true, "", "", ""});
  // The script stands in for FFmpeg and logs 1e400, while a double ends near 1.8e308. The run must
  // still succeed.
  rows.push_back({"analysis: out-of-range numbers in the FFmpeg log",
                  {"analysis", path("mix.wav"), R"({"ffmpegPath":")" + path("ffmpeg_out_of_range") + R"("})"},
                  0,
                  true,
                  "",
                  "",
                  ""});
  for (const Row& row : rows) check_row(row, run_isolated(row.args));
}

TEST_F(HostileInput, AnalysisLengthOfZeroOrLessIsNoLength) {
  const IsolatedRun plain = run_isolated({"analysis", path("mix.wav"), "{}"});
  ASSERT_EQ(plain.answer["ok"], true) << plain.out;
  // Without this, two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(plain.answer["silenceRanges"].empty());
  // The last value is a zero sent as a string, which must count as no length just like the number.
  for (const char* length : {"0", "-5", "\"0\""}) {
    const IsolatedRun run =
        run_isolated({"analysis", path("mix.wav"),
                      std::string(R"({"analysisRange":{"durationSeconds":)") + length + "}}"});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["silenceRanges"], plain.answer["silenceRanges"]) << length;
    EXPECT_EQ(run.answer["segments"].size(), plain.answer["segments"].size()) << length;
  }
}

}  // namespace
}  // namespace sonotrim
