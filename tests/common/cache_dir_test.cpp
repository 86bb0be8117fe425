#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/cache_dir.hpp"
#include "common/files.hpp"

namespace sonotrim::common {
namespace {

namespace fs = std::filesystem;

TEST(CacheDir, EntriesAreBoundedLeastRecentlyUsedFirst) {
  TempDir dir("sonotrim-cache-");
  const auto now = fs::file_time_type::clock::now();
  // Four entries, e0 the oldest; other files are not entries and stay.
  for (int i = 0; i < 4; ++i) {
    const fs::path file = dir.path() / ("e" + std::to_string(i) + ".json");
    write_file_atomic(file, "{\"n\":" + std::to_string(i) + "}");
    fs::last_write_time(file, now - std::chrono::hours(10 - i));
  }
  write_file_atomic(dir.path() / "notes.txt", "x");
  // Reading e0 makes it the most recently used.
  ASSERT_EQ(read_cache_entry(dir.path() / "e0.json"), (Json{{"n", 0}}));

  write_cache_entry(dir.path() / "new.json", Json{{"n", 9}}, 3);
  EXPECT_TRUE(fs::exists(dir.path() / "new.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "e0.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "e3.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "e1.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "e2.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));

  // Entries that do not parse as an object read as absent.
  write_file_atomic(dir.path() / "bad.json", "[1, 2");
  write_file_atomic(dir.path() / "list.json", "[1, 2]");
  EXPECT_FALSE(read_cache_entry(dir.path() / "bad.json"));
  EXPECT_FALSE(read_cache_entry(dir.path() / "list.json"));
  EXPECT_FALSE(read_cache_entry(dir.path() / "missing.json"));
}

}  // namespace
}  // namespace sonotrim::common
