#include <gtest/gtest.h>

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
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
  EXPECT_EQ(run_process({"echo", "a b", "$HOME"}).out, "a b $HOME\n");  // no shell in between
}

TEST(Process, MissingProgramAndTimeout) {
  EXPECT_THROW(run_process({"/nonexistent/program"}), std::runtime_error);
  const auto r = run_process({"sleep", "5"}, 0.2);
  EXPECT_TRUE(r.timed_out);
}

TEST(Sha1, BytesAndFiles) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  TempFile f;
  std::ofstream(f.path(), std::ios::binary) << "abc";
  EXPECT_EQ(sha1_hex_file(f.path()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(AppDirs, CacheFollowsTheEnvironment) {
  const auto old_appdata = env("APPDATA");
  const auto old_cache = env("SONOTRIM_MODEL_CACHE");
  setenv("APPDATA", "/tmp/appdata", 1);
  unsetenv("SONOTRIM_MODEL_CACHE");
  EXPECT_EQ(app_data_dir(), fs::path("/tmp/appdata"));
  EXPECT_EQ(model_cache_dir(), fs::path("/tmp/appdata/SonoTrim/hf_cache"));
  setenv("SONOTRIM_MODEL_CACHE", "/tmp/models", 1);
  EXPECT_EQ(model_cache_dir(), fs::path("/tmp/models"));
  setenv("APPDATA", "", 1);
  EXPECT_EQ(default_model_cache_dir(), home_dir() / ".cache" / "huggingface" / "hub");
  old_appdata ? (void)setenv("APPDATA", old_appdata->c_str(), 1) : (void)unsetenv("APPDATA");
  old_cache ? (void)setenv("SONOTRIM_MODEL_CACHE", old_cache->c_str(), 1)
            : (void)unsetenv("SONOTRIM_MODEL_CACHE");
}

}  // namespace
}  // namespace sonotrim::common
