/*
 * Exercises the embedding cache through find, put and save, with a new cache object playing the
 * next process. The first test follows vectors through save and reload, with the entry limit,
 * separate models and an empty identity. The other two write over the saved store file with cut or
 * crafted bytes, then expect a miss, a working put and save, and a readable store afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "embedding/embedding_cache.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::semantic_embed {
namespace {

namespace fs = std::filesystem;

class EmbeddingCacheTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and both appdata_
  // and store_dir_ take their value from this path.
  common::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  fs::path store_dir_ = dir_.path() / "SonoTrim" / "cache" / "embeddings";
};

TEST_F(EmbeddingCacheTest, StoredVectorsServeTheNextProcessUpToTheLimit) {
  {
    EmbeddingCache cache("model A", 2);
    EXPECT_FALSE(cache.find("один"));
    cache.put("один", {1.0f, 2.0f});
    cache.put("два", {3.0f, 4.0f});
    cache.save();
  }
  {
    EmbeddingCache cache("model A", 2);
    EXPECT_EQ(cache.find("один"), (std::vector<float>{1.0f, 2.0f}));  // now the most recent
    cache.put("три", {5.0f, 6.0f});
    cache.save();  // three entries, limit 2: "два" is the least recently used
  }
  EmbeddingCache cache("model A", 2);
  EXPECT_TRUE(cache.find("один"));
  EXPECT_TRUE(cache.find("три"));
  EXPECT_FALSE(cache.find("два"));
  // Another model has its own store.
  EXPECT_FALSE(EmbeddingCache("model B", 2).find("один"));
  // No identity: nothing is kept.
  EmbeddingCache none("", 2);
  // The lookup below asks this same object, so the miss covers vectors held in memory as well as
  // those on disk.
  none.put("один", {1.0f});
  none.save();
  EXPECT_FALSE(none.find("один"));
}

TEST_F(EmbeddingCacheTest, ADamagedStoreIsIgnoredAndReplaced) {
  {
    EmbeddingCache cache("model A");
    cache.put("один", {1.0f, 2.0f});
    cache.save();
  }
  // Stops here if nothing was saved, since iterating a missing directory would throw instead of
  // giving a clear failure.
  ASSERT_TRUE(fs::is_directory(store_dir_));
  for (const auto& entry : fs::directory_iterator(store_dir_)) {
    const std::string content = common::read_file(entry.path());
    common::write_file_atomic(entry.path(), content.substr(0, content.size() - 3));  // cut short
  }
  EmbeddingCache damaged("model A");
  EXPECT_FALSE(damaged.find("один"));
  damaged.put("два", {3.0f, 4.0f});
  damaged.save();
  EXPECT_EQ(EmbeddingCache("model A").find("два"), (std::vector<float>{3.0f, 4.0f}));
}

// Headers whose sizes would overflow the size check or ask for a vast allocation, such as a
// dimension of 2^62 (times four bytes, a record of 40 bytes): each is a miss, and the next save
// replaces the store.
TEST_F(EmbeddingCacheTest, ACraftedHeaderIsAMissAndIsReplaced) {
  const auto u64 = [](std::uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); };
  const std::string identity = "model A";
  const std::string head = std::string("STEMB001", 8) + u64(identity.size()) + identity;
  const std::string digest(40, 'a');
  // In 64 bits, 4 * (2^62 + 2) wraps to 8, so a record seems to take 40 + 8 = 48 bytes, just what
  // follows the header. With dimension 2, 48 * 2^61 wraps to 0.
  const struct {
    const char* name;
    std::string store;
  } cases[] = {
      {"dimension 2^62", head + u64(std::uint64_t{1} << 62) + u64(1) + digest},
      {"dimension 2^62 + 2",
       head + u64((std::uint64_t{1} << 62) + 2) + u64(1) + digest + std::string(8, '\0')},
      {"dimension above any encoder", head + u64(std::uint64_t{1} << 20) + u64(0)},
      {"count 2^61", head + u64(2) + u64(std::uint64_t{1} << 61) + digest + std::string(8, '\0')},
      {"identity length 2^64 - 1", std::string("STEMB001", 8) + u64(~std::uint64_t{0}) + identity},
  };
  for (const auto& c : cases) {
    fs::remove_all(store_dir_);
    {
      // A real save first creates the file under the name the cache picks, so the loop below can
      // replace its content without knowing that name.
      EmbeddingCache cache(identity);
      cache.put("один", {1.0f, 2.0f});
      cache.save();
    }
    ASSERT_TRUE(fs::is_directory(store_dir_));
    for (const auto& entry : fs::directory_iterator(store_dir_))
      common::write_file_atomic(entry.path(), c.store);
    EmbeddingCache crafted(identity);
    EXPECT_FALSE(crafted.find("один")) << c.name;
    crafted.put("два", {3.0f, 4.0f});
    crafted.save();
    EXPECT_EQ(EmbeddingCache(identity).find("два"), (std::vector<float>{3.0f, 4.0f})) << c.name;
  }
}

}  // namespace
}  // namespace sonotrim::semantic_embed
