// Nothing the user owns is lost: outputs that would overwrite an input are refused, copies and
// writes go through temporary files, a cancelled run leaves no child and no temporary file, a
// mixdown that changes while it is read is an error that nothing caches, and an answer that
// cannot be written is a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/sha1.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ToneSpeech;

// The status stays -1 until a run fills it in; the answer is usable only when standard output held
// valid JSON.
struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
  Json answer;
};

// The binary under `env` with extra variables (NAME=value) for the run.
RunOutcome run_with_env(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // env sets the given variables on top of the inherited ones and then executes the binary in its
  // place. With an empty list it just starts the binary.
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.emplace_back(SONOTRIM_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = common::run_process(argv, 300.0);
  // Parsing is told not to throw: output that isn't JSON becomes a discarded value, which is not
  // an object, so a test can fail with the raw output in its message.
  return RunOutcome{r.exit_code, r.out, r.err, Json::parse(r.out, nullptr, false)};
}

// A file's size and content digest: short enough to read in a failure message.
std::string digest(const fs::path& path) {
  return std::to_string(fs::file_size(path)) + " bytes, sha1 " + common::sha1_hex_file(path);
}

// Each regular file below `dir`, by its path relative to `dir`, with its digest.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Symbolic links are skipped explicitly because the regular-file test follows them. A link that
  // a run replaced with a real file therefore shows up as a new entry. Empty directories leave no
  // trace in the map.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), dir).string()] = digest(entry.path());
  }
  return files;
}

void write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string real_ffmpeg() {
  const auto r = common::run_process({"sh", "-c", "command -v ffmpeg"});
  std::string path = r.out.substr(0, r.out.find('\n'));
  EXPECT_FALSE(path.empty());
  return path;
}

std::string tiny_model() {
  return testing::tiny_asr_model_dir();
}

// ---- outputs that name an input ---------------------------------------------------------------

// A mixdown, a cut mixdown, a hard link and a symbolic link to the mixdown, a payload file, and an
// output directory that already holds the cut mixdown under the name of the original's copy.
struct OutputFixture {
  // Declared first because the paths below are built from it in order of declaration.
  common::TempDir dir;
  fs::path mix = dir.path() / "mix.wav";
  fs::path cut = dir.path() / "cut.wav";
  fs::path hard = dir.path() / "mix_hard.wav";
  fs::path soft = dir.path() / "mix_soft.wav";
  fs::path out = dir.path() / "out";
  fs::path payload_file = dir.path() / "payload.json";
  // The two recordings speak different words, so their digests differ and a mixdown overwritten by
  // the other one would be noticed.
  OutputFixture() {
    ToneSpeech speech;
    speech.silence(0.3).word("один").silence(0.3);
    speech.write_wav(mix.string());
    ToneSpeech cut_speech;
    cut_speech.silence(0.3).word("два").silence(0.3);
    cut_speech.write_wav(cut.string());
    // The hard link is a second name for the same inode, so comparing path text can't reveal it;
    // the symbolic link can be resolved to its target.
    fs::create_hard_link(mix, hard);
    fs::create_symlink(mix, soft);
    fs::create_directories(out);
    fs::copy_file(cut, out / "btx_btx_orig.wav");
  }
  std::string p(const fs::path& path) const { return path.string(); }
};

// Each row names one clash between an output and an input or another output. The command must
// refuse it with a message naming both sides, and the fixture's files must be the same before and
// after the run.
TEST(UserFilesE2E, OutputsThatNameAnInputOrEachOtherAreRefusedAndNothingIsWritten) {
  // Arguments are built by a function because their paths exist only once the row's own fixture
  // does. The function may also write files that the command needs.
  struct Row {
    std::string label;
    std::function<std::vector<std::string>(OutputFixture&)> args;
    int status;
    std::string message;
  };
  // The extra keys are merged at the top level, so a row that passes its own options would replace
  // the model as well.
  auto subtitles = [](const OutputFixture& f, Json extra) {
    Json payload = {{"mixdown", {{"path", f.p(f.mix)}}}, {"options", {{"subtitleModel", tiny_model()}}}};
    payload.update(extra);
    return std::vector<std::string>{"subtitles", payload.dump()};
  };
  // Here the mixdown is an argument of its own and not part of the payload, which is why these
  // messages call it mixdownPath.
  auto analysis = [](const OutputFixture& f, Json payload) {
    return std::vector<std::string>{"analysis", f.p(f.mix), payload.dump()};
  };
  // Returns the payload instead of the arguments, since one row passes it through a file.
  auto btx = [](const OutputFixture& f, Json extra) {
    Json payload = {{"outDir", f.p(f.out)},
                    {"origPath", f.p(f.mix)},
                    {"cutPath", f.p(f.cut)},
                    {"stt", {{"model", tiny_model()}}}};
    payload.update(extra);
    return payload;
  };
  const std::vector<Row> rows = {
      {"subtitles: srtPath spelled through dir/..",
       [&](OutputFixture& f) {
         // The directory "sub" does not exist, so the path can't be opened as it is spelled; the
         // clash shows only after dir/sub/../mix.wav is reduced to dir/mix.wav.
         return subtitles(f, {{"srtPath", f.p(f.dir.path() / "sub" / ".." / "mix.wav")}});
       },
       0, "srtPath names the same file as mixdown.path"},
      {"subtitles: srtPath as a name relative to the working directory",
       [&](OutputFixture& f) {
         // Relative to the test's working directory, so the row relies on the binary starting in
         // the same one.
         return subtitles(f, {{"srtPath", fs::relative(f.mix).string()}});
       },
       0, "srtPath names the same file as mixdown.path"},
      {"subtitles: vttPath is a hard link to the mixdown",
       [&](OutputFixture& f) {
         return subtitles(f, {{"vttPath", f.p(f.hard)}});
       },
       0, "vttPath names the same file as mixdown.path"},
      {"subtitles: srtPath equals vttPath",
       [&](OutputFixture& f) {
         // Neither output exists yet, so there is no inode to compare and the paths themselves
         // have to match.
         return subtitles(
             f, {{"srtPath", f.p(f.dir.path() / "a.sub")}, {"vttPath", f.p(f.dir.path() / "a.sub")}});
       },
       0, "vttPath names the same file as srtPath"},
      {"subtitles: the result file is a symbolic link to the mixdown",
       [&](OutputFixture& f) {
         // Writing the result through this link would land in the mixdown.
         return subtitles(f, {{"runtimeTransport", {{"mode", "file"}, {"outputJsonPath", f.p(f.soft)}}}});
       },
       0, "runtimeTransport.outputJsonPath names the same file as mixdown.path"},
      {"analysis: htmlReportPath",
       [&](OutputFixture& f) {
         return analysis(f, {{"htmlReportPath", f.p(f.mix)}});
       },
       0, "htmlReportPath names the same file as mixdownPath"},
      {"analysis: edlPath, a relative spelling of the mixdown",
       [&](OutputFixture& f) {
         // The timeline path is free of any clash, yet it must not be written either: one refused
         // output stops them all.
         return analysis(f, {{"otioPath", f.p(f.dir.path() / "cuts.otio")},
                             {"edlPath", f.p(f.dir.path() / "sub" / ".." / f.mix.filename())}});
       },
       0, "edlPath names the same file as mixdownPath"},
      {"topic-color-map: chaptersVttPath is the mixdown",
       [&](OutputFixture& f) {
         // Uses the hard link, so the mixdown is recognised by its identity and not by its
         // spelling.
         const Json payload = {{"mixdown", {{"path", f.p(f.mix)}}}, {"chaptersVttPath", f.p(f.hard)}};
         return std::vector<std::string>{"topic-color-map", payload.dump()};
       },
       0, "chaptersVttPath names the same file as mixdown.path"},
      {"analysis: resultPath",
       [&](OutputFixture& f) {
         return analysis(f, {{"runtimeTransport", {{"resultPath", f.p(f.hard)}}}});
       },
       0, "runtimeTransport.resultPath names the same file as mixdownPath"},
      {"analysis: debugPayloadPath",
       [&](OutputFixture& f) {
         return analysis(f, {{"runtimeTransport",
                              {{"outputJsonPath", f.p(f.dir.path() / "r.json")},
                               {"reportProfile", "full"},
                               {"debugPayloadPath", f.p(f.mix)}}}});
       },
       0, "runtimeTransport.debugPayloadPath names the same file as mixdownPath"},
      {"analysis: htmlReportPath equals the result file",
       [&](OutputFixture& f) {
         const std::string result = f.p(f.dir.path() / "r.json");
         return analysis(f, {{"runtimeTransport", {{"outputJsonPath", result}}}, {"htmlReportPath", result}});
       },
       0, "htmlReportPath names the same file as runtimeTransport.outputJsonPath"},
      {"analysis: the sidecar that lands beside the result file is the HTML report",
       [&](OutputFixture& f) {
         // The sidecar path is derived, not requested: a result file r.json puts it at
         // r.json.sidecar.json, and the HTML report is pointed at just that name.
         const std::string result = f.p(f.dir.path() / "r.json");
         return analysis(f, {{"runtimeTransport", {{"outputJsonPath", result}, {"reportProfile", "full"}}},
                             {"htmlReportPath", result + ".sidecar.json"}});
       },
       0, "the sidecar report beside the result file names the same file as htmlReportPath"},
      {"btx-analyze: origSrtPath is the original",
       [&](OutputFixture& f) {
         return std::vector<std::string>{"btx-analyze", btx(f, {{"origSrtPath", f.p(f.mix)}}).dump()};
       },
       1, "origSrtPath names the same file as origPath"},
      {"btx-analyze: the cut mixdown is the original's copy target",
       [&](OutputFixture& f) {
         // The original is copied to btx_btx_orig.wav in the output directory. With the cut
         // mixdown already under that name, the copy would destroy the second input before it is
         // compared.
         return std::vector<std::string>{"btx-analyze",
                                         btx(f, {{"cutPath", f.p(f.out / "btx_btx_orig.wav")}}).dump()};
       },
       1, "files.origWav names the same file as cutPath"},
      {"btx-analyze: cutVttPath is the payload file",
       [&](OutputFixture& f) {
         // The payload names its own file as an output. The leading @ tells the command to read
         // its payload from that file, which makes the file an input too.
         std::ofstream(f.payload_file) << btx(f, {{"cutVttPath", f.p(f.payload_file)}}).dump();
         return std::vector<std::string>{"btx-analyze", "@" + f.p(f.payload_file)};
       },
       1, "cutVttPath names the same file as the payload file"},
  };
  // A fresh fixture per row keeps a file damaged by one row from affecting the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    OutputFixture fixture;
    const std::vector<std::string> args = row.args(fixture);
    // Taken after the arguments are built, because the last row writes its payload file while
    // building them.
    const auto before = files_below(fixture.dir.path());
    const RunOutcome run = run_with_env({}, args);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    ASSERT_TRUE(run.answer.is_object()) << run.out;
    EXPECT_EQ(run.answer["ok"], false) << run.out;
    EXPECT_NE(run.answer.value("message", "").find(row.message), std::string::npos) << run.out;
    EXPECT_NE(run.answer.value("message", "").find("nothing was written"), std::string::npos) << run.out;
    // Comparing the maps catches created, changed and removed files alike.
    EXPECT_EQ(files_below(fixture.dir.path()), before);
  }
}

TEST(UserFilesE2E, WrittenFilesKeepTheirModeAndMayHaveLongNames) {
  OutputFixture f;
  // 246 letters and four for the extension. File names are commonly limited to 255 bytes, so a
  // temporary name made by adding more than five characters to this one could not be created.
  const fs::path long_name = f.dir.path() / (std::string(246, 'a') + ".srt");  // 250 characters
  const fs::path kept = f.dir.path() / "private.vtt";
  std::ofstream(kept) << "old";
  // A file replaced through a temporary one would take the mode of the new file unless the old
  // mode is carried over.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
  const Json payload = {{"mixdown", {{"path", f.p(f.mix)}}},
                        {"options", {{"subtitleModel", tiny_model()}}},
                        {"srtPath", long_name.string()},
                        {"vttPath", kept.string()}};
  const RunOutcome run = run_with_env({}, {"subtitles", payload.dump()});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  // The generator speaks the word in lower case; the subtitle text begins with a capital.
  EXPECT_NE(common::read_file(long_name).find("Один"), std::string::npos);
  EXPECT_NE(common::read_file(kept).find("WEBVTT"), std::string::npos);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Both outputs are in place, so a leftover .tmp beside them would mean that a temporary file was
  // not renamed or removed.
  for (const auto& entry : fs::directory_iterator(f.dir.path())) EXPECT_NE(entry.path().extension(), ".tmp");
}

// First the copy target is a symbolic link, which must be replaced and not written through; then
// the copy runs out of room, and the earlier copy must survive.
TEST(UserFilesE2E, BtxCopiesReplaceLinksAndNeverLeaveATornCopy) {
  OutputFixture f;
  const fs::path bystander = f.dir.path() / "bystander.wav";
  std::ofstream(bystander) << "not to be touched";
  const std::string untouched = digest(bystander);
  const fs::path copy = f.out / "btx_btx_orig.wav";
  // The fixture's file goes first, because a link can't be created over an existing name.
  fs::remove(copy);
  fs::create_symlink(bystander, copy);
  const Json payload = {{"outDir", f.p(f.out)},
                        {"origPath", f.p(f.mix)},
                        {"cutPath", f.p(f.cut)},
                        {"stt", {{"model", tiny_model()}}}};
  const RunOutcome linked = run_with_env({}, {"btx-analyze", payload.dump()});
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  // Writing through the link would have changed this file while the copy's own digest below still
  // looked right.
  EXPECT_EQ(digest(bystander), untouched);
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(digest(copy), digest(f.mix));

  // A file size limit below the new original stands for a full disk: the copy fails and the
  // older copy stays whole.
  ToneSpeech longer;
  // The long silence is there for the size of the file: it has to exceed the limit set below.
  longer.silence(0.3).word("три").silence(12.0);
  longer.write_wav(f.p(f.mix));
  const std::string older = digest(copy);
  // Passing the file size limit normally kills a process with SIGXFSZ. The shell ignores that
  // signal, and an ignored signal stays ignored across exec, so the binary sees a failed write
  // instead. The second "sh" fills $0, so "$@" begins with the binary.
  const auto r = common::run_process({"sh", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$@\"", "sh",
                                      SONOTRIM_BINARY, "btx-analyze", payload.dump()},
                                     300.0);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to copy original mixdown."), std::string::npos) << r.out;
  // The new original differs from the old one, so an equal digest proves that the copy was not
  // touched.
  EXPECT_EQ(digest(copy), older);
  for (const auto& entry : fs::directory_iterator(f.out)) EXPECT_NE(entry.path().extension(), ".tmp");
}

// A render that failed after its header: the header promises ten hours, no sample follows.
TEST(UserFilesE2E, AnEmptyRenderWithALongHeaderIsFlaggedNotPassedForAMeasurement) {
  common::TempDir dir;
  const fs::path empty = dir.path() / "empty.wav";
  // 16000 samples x 2 bytes x 36000 s = 1,152,000,000 bytes, which fits in the 32-bit size field.
  const std::uint32_t data_bytes = 16000u * 2u * 36000u;
  std::string header = "RIFF";
  // RIFF numbers are little-endian: the lowest byte goes first, so 16 is written as 10 00 00 00 in
  // hex.
  auto put32 = [&header](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&header](std::uint16_t v) {
    header.push_back(static_cast<char>(v & 0xff));
    header.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk and 8 for the
  // data chunk's header make 36, plus the samples.
  put32(36 + data_bytes);
  header += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(16000);
  // Bytes per second: 16000 x 2. The next two fields are the bytes per sample frame and the bits
  // per sample.
  put32(32000);
  put16(2);
  put16(16);
  header += "data";
  put32(data_bytes);
  // The file ends after the 44 bytes of the header.
  std::ofstream(empty, std::ios::binary) << header;

  const RunOutcome run = run_with_env({}, {"analysis", empty.string(), "{}"});
  ASSERT_EQ(run.answer["ok"], true) << run.out;
  // The promised 36000 s must not appear as a length; null together with the single warning tells
  // the caller that it is unknown.
  EXPECT_TRUE(run.answer["analysisRange"]["durationSeconds"].is_null()) << run.out;
  ASSERT_EQ(run.answer["warnings"].size(), 1u) << run.out;
  EXPECT_NE(run.answer["warnings"][0].get<std::string>().find("Mixdown length unknown"), std::string::npos);
}

// ---- cancelled runs ---------------------------------------------------------------------------

std::optional<unsigned long long> start_ticks(pid_t pid) {
  // Gives the start time of a process in clock ticks since boot, or nothing when it has no /proc
  // entry. A pid can be reused, but the pid and its start time together identify one process.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The second field is the program name in parentheses, which may itself hold spaces or
  // parentheses. Cutting after the last one leaves the text starting at field 3.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  // Reads fields 3 to 22 into the same string, so the last one read, the start time, remains.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid can be signalled. A process that has
  // ended but was not waited for still counts as alive here.
  return ::kill(pid, 0) == 0;
}

TEST(UserFilesE2E, ACancelledRunStopsItsChildAndLeavesNoTemporaryFile) {
  common::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Stands in for FFmpeg: tells its pid, writes a little output and waits to be stopped.
  write_script(bin / "ffmpeg",
               "echo $$ > \"$FAKE_FFMPEG_PID\"\nfor last; do :; done\n"
               "[ \"$last\" = - ] || echo partial > \"$last\"\nexec sleep 120\n");
  ToneSpeech speech;
  speech.silence(0.5).word("один").until(28.5);
  const fs::path stereo = dir.path() / "stereo.wav";
  speech.write_wav(stereo.string(), 2);  // decoded to mono through FFmpeg before recognition
  const std::string subtitles =
      Json{{"mixdown", {{"path", stereo.string()}}}, {"options", {{"subtitleModel", tiny_model()}}}}.dump();

  struct Row {
    std::string label;
    std::vector<std::string> args;
    int signal_number;
  };
  const std::vector<Row> rows = {
      {"subtitles decoding, SIGTERM", {"subtitles", subtitles}, SIGTERM},
      {"subtitles decoding, SIGINT", {"subtitles", subtitles}, SIGINT},
      {"subtitles decoding, SIGHUP", {"subtitles", subtitles}, SIGHUP},
      {"analysis silence detection, SIGTERM", {"analysis", stereo.string(), "{}"}, SIGTERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path tmp = dir.path() / "tmp";
    const fs::path pid_file = dir.path() / "ffmpeg.pid";
    // Each row needs an empty temporary directory and no pid file; a pid left by the previous row
    // would end the wait below too early.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::remove(pid_file);
    std::vector<std::string> argv{"env",
                                  "PATH=" + bin.string() + ":" + std::getenv("PATH"),
                                  "TMPDIR=" + tmp.string(),
                                  "APPDATA=" + (dir.path() / "appdata").string(),
                                  "FAKE_FFMPEG_PID=" + pid_file.string(),
                                  SONOTRIM_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // execvp wants a null-terminated array of mutable strings. The pointers lead into argv, so
    // argv must not change after this. It is built before the fork to leave the child little to
    // do.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const std::string log = (dir.path() / "run.log").string();
    // Forked by hand because the test needs the pid while the run goes on. env replaces itself
    // with the binary, so the signal sent to this pid reaches the binary itself.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Both output streams go to a log that the failure messages below can show.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execvp("env", cargv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    pid_t ffmpeg = 0;
    // Waits up to 600 x 50 ms = 30 s. While the file is missing or still empty, the read leaves 0
    // and the loop goes on.
    for (int i = 0; i < 600 && ffmpeg == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(pid_file);
      in >> ffmpeg;
    }
    ASSERT_GT(ffmpeg, 0) << common::read_file(log);
    ASSERT_TRUE(alive(ffmpeg));
    ::kill(pid, row.signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The run must end by the very signal it received, not by an ordinary exit, so that its parent
    // can tell a cancelled run from a failed one.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal_number)
        << status << common::read_file(log);
    EXPECT_FALSE(alive(ffmpeg));
    // Only matters after a failed check: the sleeping child would otherwise outlive the test by up
    // to two minutes.
    if (alive(ffmpeg)) ::kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(fs::is_empty(tmp)) << (fs::is_empty(tmp) ? "" : fs::directory_iterator(tmp)->path().string());
  }
}

// Run directories carry a pid and a start time in their names. The rows combine a dead or living
// owner with an old or a fresh directory; only old ones whose owner is gone may disappear.
TEST(UserFilesE2E, RunDirectoriesOfDeadRunsAreSweptAtStart) {
  common::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  // A child that exits at once and is waited for leaves a pid that no longer names a running
  // process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const pid_t self = ::getpid();
  // With the real start time the name points to this test process; the row that has 1 in its place
  // has the same pid but another process behind it.
  const std::string ticks = std::to_string(start_ticks(self).value_or(0));
  struct Row {
    std::string name;
    bool old;
    bool swept;
  };
  const std::vector<Row> rows = {
      {"sonotrim-run-" + std::to_string(dead) + "-1234-aaaaaa", true, true},            // its process is gone
      {"sonotrim-run-" + std::to_string(dead) + "-1234-bbbbbb", false, false},          // too young to tell
      {"sonotrim-run-" + std::to_string(self) + "-" + ticks + "-cccccc", true, false},  // still running
      {"sonotrim-run-" + std::to_string(self) + "-1-dddddd", true, true},  // the pid names a later process
  };
  for (const Row& row : rows) {
    fs::create_directories(tmp / row.name);
    std::ofstream(tmp / row.name / "sonotrim_x.wav") << "decoded audio";
    if (row.old) {
      // Puts the modification time one hour back and leaves the access time alone. This has to
      // follow the writing of the file inside, since creating an entry updates the directory's
      // time.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / row.name).c_str(), times, 0), 0);
    }
  }
  // Even a command that does no audio work is enough, because the sweep happens at start.
  const RunOutcome run = run_with_env({"TMPDIR=" + tmp.string()}, {"--version"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const Row& row : rows) EXPECT_EQ(fs::exists(tmp / row.name), !row.swept) << row.name;
}

// ---- a mixdown that changes while it is read ----------------------------------------------------

TEST(UserFilesE2E, AMixdownReplacedWhileItIsDecodedIsAnErrorAndIsNotCached) {
  // Swaps the mixdown for another recording at the moment it is decoded, expects an error, then
  // puts the first recording back and runs again to see whether anything from the swapped one was
  // cached.
  common::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // FFmpeg that, when asked to decode, first moves another render over the mixdown.
  write_script(bin / "ffmpeg",
               "case \"$*\" in *pcm_s16le*) [ -f \"$SWAP_FROM\" ] && mv \"$SWAP_FROM\" \"$SWAP_TO\";; esac\n"
               "exec \"$REAL_FFMPEG\" \"$@\"\n");
  // The second function finds the recognised words, which each command keeps in a different place
  // of its answer.
  struct Row {
    std::string label;
    double length;  // long enough that the command decodes the stereo mixdown
    std::function<std::vector<std::string>(const fs::path&)> args;
    std::function<Json(const Json&)> words;
  };
  const std::vector<Row> rows = {
      {"subtitles", 28.5,
       [](const fs::path& mix) {
         return std::vector<std::string>{"subtitles", Json{{"mixdown", {{"path", mix.string()}}},
                                                           {"options", {{"subtitleModel", tiny_model()}}}}
                                                          .dump()};
       },
       [](const Json& answer) { return answer["segments"][0]["words"]; }},
      {"analysis pass 1", 8.0,
       [](const fs::path& mix) {
         // The acoustic search is off and the transcript is what the row reads back, so its words
         // come from recognition alone.
         const Json options = {{"fillerKiller", true},
                               {"fillerAcousticEnabled", false},
                               {"retakeModel", tiny_model()},
                               {"retakeChunkDurationSec", 4.0},
                               {"retakeChunkMinSec", 1.0}};
         return std::vector<std::string>{"analysis", mix.string(), Json{{"options", options}}.dump()};
       },
       [](const Json& answer) { return answer["fillerTranscript"]["words"]; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path mix = dir.path() / "mix.wav";
    const fs::path other = dir.path() / "other.wav";
    // Both runs of a row share this cache directory, so a result stored by the first would be seen
    // by the second. Rows have separate ones.
    const std::string appdata = "APPDATA=" + (dir.path() / ("appdata-" + row.label)).string();
    ToneSpeech take;
    take.silence(0.5).word("один").silence(0.3).word("два").until(row.length);
    // Same length as the other take but a different word, so the length can't give the swap away
    // and the words show which recording was read.
    ToneSpeech foreign;
    foreign.silence(0.5).word("мир").until(row.length);
    take.write_wav(mix.string(), 2);
    foreign.write_wav(other.string(), 2);
    const RunOutcome changed = run_with_env(
        {appdata, "PATH=" + bin.string() + ":" + std::getenv("PATH"), "REAL_FFMPEG=" + real_ffmpeg(),
         "SWAP_FROM=" + other.string(), "SWAP_TO=" + mix.string()},
        row.args(mix));
    // The source being gone proves that the swap took place; without it the error checked below
    // would prove nothing.
    EXPECT_FALSE(fs::exists(other)) << "the mixdown was replaced";
    ASSERT_TRUE(changed.answer.is_object()) << changed.out;
    EXPECT_EQ(changed.answer["ok"], false) << changed.out.substr(0, 600);
    EXPECT_NE(changed.out.find("changed while it was being read"), std::string::npos)
        << changed.out.substr(0, 600);

    // The intact take again: its own words, not the foreign ones from a poisoned cache.
    take.write_wav(mix.string(), 2);
    // No PATH override this time, so the real FFmpeg decodes the restored file.
    const RunOutcome intact = run_with_env({appdata}, row.args(mix));
    ASSERT_EQ(intact.answer["ok"], true) << intact.out.substr(0, 600);
    const Json words = row.words(intact.answer);
    // The foreign recording holds one word, the take holds two.
    ASSERT_EQ(words.size(), 2u) << words;
    EXPECT_EQ(words[0]["word"], "один");
    EXPECT_EQ(words[1]["word"], "два");
  }
}

// ---- an answer that cannot be written -----------------------------------------------------------

TEST(UserFilesE2E, AnAnswerThatCannotBeWrittenFailsWithAMessage) {
  // Runs several commands with a standard output that can't take any data. Exit status 1 and a
  // message on standard error must replace the lost answer.
  common::TempDir dir;
  const fs::path mix = dir.path() / "mix.wav";
  ToneSpeech speech;
  speech.silence(0.3).word("один").silence(0.3);
  speech.write_wav(mix.string());
  // Some of these requests lack a usable mixdown, so refusals are covered too: they also have to
  // reach the caller.
  const std::vector<std::vector<std::string>> commands = {
      {"analysis", mix.string(), "{}"},
      {"subtitles", R"({"mixdown": {"path": "missing.wav"}})"},
      {"btx-analyze", "{}"},
      {"model-manager", "check"},
      {"--version"},
  };
  // The first form closes standard output altogether. The second opens a device on which writes
  // fail as if the disk were full.
  for (const char* redirect : {">&-", ">/dev/full"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(redirect) + " " + command[0]);
      // The shell passes the binary as $0 and its arguments as "$@", so arguments with quotes or
      // braces need no escaping. exec makes the exit status below the binary's own.
      std::vector<std::string> argv{"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                                    SONOTRIM_BINARY};
      argv.insert(argv.end(), command.begin(), command.end());
      const auto r = common::run_process(argv, 120.0);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("the answer could not be written to standard output"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace sonotrim
