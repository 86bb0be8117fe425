/*
 * Checks the on-disk index that returns an unchanged file's SHA-1 without hashing it again. The
 * fixture points APPDATA at a temporary directory, so each test starts with an empty index, and
 * gives its audio file an old modification time. The tests tell a lookup from a real hash by
 * overwriting the remembered digests with a false one and seeing which value comes back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/cache_dir.hpp"
#include "common/content_digest.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/sha1.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::common {
namespace {

namespace fs = std::filesystem;

const std::string kPlanted(40, 'f');

// Sets the modification time to a fixed moment an hour ago, with nanoseconds.
void set_old_mtime(const fs::path& file, long nanos = 123456789) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The access time is left alone. Rounding down to 100 s gives calls within the same 100 s span
  // the same time: 1234567 becomes 1234500 - 3600 = 1230900.
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {std::chrono::duration_cast<std::chrono::seconds>(now).count() / 100 * 100 - 3600, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::vector<fs::path> index_entries() {
  std::vector<fs::path> out;
  // With an error code, a missing index directory gives an empty range instead of an exception.
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(cache_dir("digests"), ec)) out.push_back(item.path());
  return out;
}

// Replaces every remembered digest with one no file has, so a lookup that returns it was served
// from the index without reading the file.
void plant_digests() {
  for (const fs::path& file : index_entries()) {
    Json entry = Json::parse(read_file(file));
    entry["sha1"] = kPlanted;
    write_file_atomic(file, dump_compact(entry));
  }
}

class ContentDigest : public ::testing::Test {
 protected:
  TempDir appdata{"sonotrim-digest-appdata-"};
  TempDir files{"sonotrim-digest-files-"};
  // Must stay below appdata, whose path it uses: members are initialised in order of declaration.
  testing::ScopedEnv env{"APPDATA", appdata.path().string()};
  fs::path audio = files.path() / "mix.wav";

  void SetUp() override {
    write_file_atomic(audio, "RIFF first content");
    // A file just written is not remembered, so without the old time the tests would find no index
    // entry.
    set_old_mtime(audio);
  }
};

TEST_F(ContentDigest, AnUnchangedFileIsServedFromTheIndexUnderAnyOfItsNames) {
  EXPECT_EQ(file_content_sha1(audio), sha1_hex_file(audio));
  ASSERT_EQ(index_entries().size(), 1u);
  plant_digests();
  EXPECT_EQ(file_content_sha1(audio), kPlanted);
  // Both other names lead to the same file, so they must find the one existing entry and add none.
  fs::create_symlink(audio, files.path() / "link.wav");
  EXPECT_EQ(file_content_sha1(files.path() / "link.wav"), kPlanted);
  EXPECT_EQ(file_content_sha1(files.path() / "." / "mix.wav"), kPlanted);
  EXPECT_EQ(index_entries().size(), 1u);
}

TEST_F(ContentDigest, AnyChangeOfTheFileHashesItAnew) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in order on one file. The third relies on the second having left the nanoseconds
  // at 5: its replacement then has the same size and time, and another inode.
  const std::vector<Case> cases = {
      {"content of the same size, modification time put back",
       [&] {
         fs::resize_file(audio, 0);
         std::ofstream(audio, std::ios::binary) << "RIFF other content";
         set_old_mtime(audio);
       }},
      {"another modification time", [&] { set_old_mtime(audio, 5); }},
      {"replaced by a file of the same size and time",
       [&] {
         const fs::path other = files.path() / "other.wav";
         write_file_atomic(other, "RIFF third content");
         set_old_mtime(other, 5);
         fs::rename(other, audio);
       }},
      {"grown", [&] { std::ofstream(audio, std::ios::binary | std::ios::app) << "more"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexes the file as the previous case left it, so the planted digest would come back if the
    // change went unnoticed.
    file_content_sha1(audio);
    plant_digests();
    c.change();
    EXPECT_EQ(file_content_sha1(audio), sha1_hex_file(audio));
  }
}

TEST_F(ContentDigest, AFileJustWrittenIsHashedButNotRemembered) {
  write_file_atomic(audio, "RIFF fresh content");
  EXPECT_EQ(file_content_sha1(audio), sha1_hex_file(audio));
  EXPECT_TRUE(index_entries().empty());
}

TEST_F(ContentDigest, AMissingFileFailsAndACorruptIndexEntryIsIgnored) {
  EXPECT_THROW(file_content_sha1(files.path() / "missing.wav"), std::exception);
  file_content_sha1(audio);
  ASSERT_EQ(index_entries().size(), 1u);
  // The entry is cut off and does not parse, so the digest must come from the file's bytes.
  write_file_atomic(index_entries().front(), "{\"version\": 1, \"sha1\": 7");
  EXPECT_EQ(file_content_sha1(audio), sha1_hex_file(audio));
}

}  // namespace
}  // namespace sonotrim::common
