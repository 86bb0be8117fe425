#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "embedding/embedding_cache.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::semantic_embed {
namespace {

namespace fs = std::filesystem;

class EmbeddingCacheTest : public ::testing::Test {
 protected:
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

}  // namespace
}  // namespace sonotrim::semantic_embed
