#include <gtest/gtest.h>

#include "common/files.hpp"
#include "hub/hub_client.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;

// refs/main names the snapshot only when its content is one plain directory name; any other
// content falls back to the newest snapshot name, and no path in it is ever followed.
TEST(SnapshotChoice, RefsMainMustBeASafeDirectoryName) {
  common::TempDir dir;
  const fs::path repo = dir.path() / "models--owner--name";
  fs::create_directories(repo / "snapshots" / "aaa");
  fs::create_directories(repo / "snapshots" / "zzz");
  fs::create_directories(dir.path() / "outside");
  const std::pair<std::string, std::string> cases[] = {
      {"aaa\n", "aaa"},
      {std::string("aaa\0", 4), "zzz"},
      {"../../outside", "zzz"},
      {"..", "zzz"},
      {"a\x01"
       "a",
       "zzz"},
      {"missing", "zzz"},
  };
  for (const auto& [content, expected] : cases) {
    common::write_file_atomic(repo / "refs" / "main", content);
    const auto chosen = choose_snapshot(repo);
    ASSERT_TRUE(chosen.has_value()) << content;
    EXPECT_EQ(*chosen, repo / "snapshots" / expected) << content;
  }
}

}  // namespace
}  // namespace sonotrim::platform::hub
