/*
 * Checks the file helpers, the child process runner, the SHA-1 functions and the application
 * directories against the real file system and real commands such as sh and sleep. Tests that need
 * files build their own temporary ones. The directory test changes the process environment and
 * puts it back at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/sha1.hpp"

namespace sonotrim::common {
namespace {

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(Files, AtomicWriteCreatesParentsAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "out.json";
  const fs::path written = write_file_atomic(target, "{}");
  EXPECT_EQ(written, target);
  EXPECT_EQ(read_file(target), "{}");
  write_file_atomic(target, "[1]");
  EXPECT_EQ(read_file(target), "[1]");
  // A single entry shows that neither the first write nor the replacement left a temporary beside
  // the target.
  EXPECT_EQ(entries_in(target.parent_path()), 1u);
}

TEST(Files, AtomicWriteFailureLeavesNothingBehind) {
  TempDir dir;
  const fs::path target = dir.path() / "taken";
  fs::create_directories(target / "inside");  // a directory cannot be replaced by a file
  EXPECT_THROW(write_file_atomic(target, "x"), std::runtime_error);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, TemporariesAreRemoved) {
  fs::path file, dir;
  {
    TempFile f(".wav");
    TempDir d;
    file = f.path();
    dir = d.path();
    // A file inside checks that the directory is removed together with its contents.
    std::ofstream(d.path() / "x") << "data";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(file.extension(), ".wav");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  // Enough output on both streams to block a child whose streams are read one after the other.
  const auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  // 300000 bytes are more than the 64 KiB a Linux pipe holds by default, so each stream would fill
  // its pipe if nobody read it.
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(run_process({"echo", "a b", "$HOME"}).out, "a b $HOME\n");  // no shell in between
}

TEST(Process, MissingProgramAndTimeout) {
  EXPECT_THROW(run_process({"/nonexistent/program"}), std::runtime_error);
  // A timeout is reported in the result, whereas a program that cannot be started throws.
  const auto r = run_process({"sleep", "5"}, 0.2);
  EXPECT_TRUE(r.timed_out);
}

TEST(Process, StallAndWholeRunLimits) {
  ProcessLimits stall;
  // The child writes once and then sleeps for 5 s, so 0.3 s of silence ends it. A stall counts as
  // a timeout too, and the output written before it is kept.
  stall.stall_seconds = 0.3;
  const auto quiet = run_process({"sh", "-c", "echo started >&2; sleep 5"}, stall);
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_TRUE(quiet.stalled);
  EXPECT_EQ(quiet.err, "started\n");
  // Well under the 5 s sleep, which shows that the child was not waited out.
  EXPECT_LT(quiet.elapsed_seconds, 4.0);

  // Output keeps the stall limit away; the whole-run limit still ends the child.
  ProcessLimits total;
  total.total_seconds = 0.5;
  // A tick about every 0.05 s stays below the 0.3 s stall limit, so the 0.5 s total has to end
  // this endless loop.
  total.stall_seconds = 0.3;
  const auto busy = run_process({"sh", "-c", "while :; do echo tick >&2; sleep 0.05; done"}, total);
  EXPECT_TRUE(busy.timed_out);
  EXPECT_FALSE(busy.stalled);
  EXPECT_GE(busy.elapsed_seconds, 0.5);

  // The child's own log can raise the whole-run limit once.
  ProcessLimits told;
  told.total_seconds = 0.2;
  // Takes the error output and gives a new limit in seconds, or nullopt while there is none. Here
  // the log line raises 0.2 s to 5 s, so the 0.6 s sleep can finish.
  told.total_from_err = [](const std::string& err) -> std::optional<double> {
    if (err.find("long job") == std::string::npos) return std::nullopt;
    return 5.0;
  };
  const auto raised = run_process({"sh", "-c", "echo long job >&2; sleep 0.6; echo done"}, told);
  EXPECT_FALSE(raised.timed_out);
  EXPECT_EQ(raised.out, "done\n");
}

TEST(Files, ReadRegularFileRefusesOtherKindsAndLargeFiles) {
  TempDir dir;
  const fs::path file = dir.path() / "payload.json";
  write_file_atomic(file, "{\"a\": 1}");
  EXPECT_EQ(read_regular_file(file, 100), "{\"a\": 1}");
  EXPECT_THROW(read_regular_file(file, 4), std::runtime_error);
  EXPECT_THROW(read_regular_file(dir.path(), 100), std::runtime_error);
  EXPECT_THROW(read_regular_file(dir.path() / "missing", 100), std::runtime_error);
  // The device reports size 0 but never ends, so a check of the size alone would let it through.
  EXPECT_THROW(read_regular_file("/dev/zero", 100), std::runtime_error);
  const fs::path fifo = dir.path() / "fifo";
  // An ordinary open for reading blocks on a FIFO until a writer comes, which would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(read_regular_file(fifo, 100), std::runtime_error);  // returns at once, no writer needed
}

TEST(Files, SafeDirectoryNames) {
  for (const std::string name : {"main", "0123456789abcdef0123456789abcdef01234567", "v1.0", "a b"})
    EXPECT_TRUE(is_safe_dir_name(name)) << name;
  // The explicit length 4 keeps the null byte in the text. A name of 256 characters is one over
  // the 255 bytes that common Linux file systems allow.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("..\\x"),
        std::string("abc\0", 4), std::string("a\nb"), std::string(256, 'a')})
    EXPECT_FALSE(is_safe_dir_name(name)) << name;
}

TEST(Sha1, BytesAndFiles) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  TempFile f;
  std::ofstream(f.path(), std::ios::binary) << "abc";
  EXPECT_EQ(sha1_hex_file(f.path()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(AppDirs, CacheFollowsTheEnvironment) {
  // Kept for restoring at the end; nullopt means the variable was unset and must be unset again.
  const auto old_appdata = env("APPDATA");
  const auto old_cache = env("SONOTRIM_MODEL_CACHE");
  setenv("APPDATA", "/tmp/appdata", 1);
  unsetenv("SONOTRIM_MODEL_CACHE");
  EXPECT_EQ(app_data_dir(), fs::path("/tmp/appdata"));
  EXPECT_EQ(model_cache_dir(), fs::path("/tmp/appdata/SonoTrim/hf_cache"));
  setenv("SONOTRIM_MODEL_CACHE", "/tmp/models", 1);
  EXPECT_EQ(model_cache_dir(), fs::path("/tmp/models"));
  // With an empty APPDATA the default lies under the home directory. SONOTRIM_MODEL_CACHE is still
  // set here, so this also shows that the default ignores it.
  setenv("APPDATA", "", 1);
  EXPECT_EQ(default_model_cache_dir(), home_dir() / ".cache" / "huggingface" / "hub");
  old_appdata ? (void)setenv("APPDATA", old_appdata->c_str(), 1) : (void)unsetenv("APPDATA");
  old_cache ? (void)setenv("SONOTRIM_MODEL_CACHE", old_cache->c_str(), 1)
            : (void)unsetenv("SONOTRIM_MODEL_CACHE");
}

}  // namespace
}  // namespace sonotrim::common
