#pragma once
// Sentence embeddings kept between runs: one store per model under
// APPDATA/SonoTrim/cache/embeddings, keyed by the text, so a second topic map, marker search or
// retake run embeds only the texts it has not seen. The store is read once per process and
// rewritten atomically when a run adds vectors; it keeps the most recently used entries.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::semantic_embed {

inline constexpr std::size_t kEmbeddingCacheLimit = 8192;

class EmbeddingCache {
 public:
  // `identity` names the model as installed (folder, weights size and time); an empty identity
  // gives a cache that never hits and never stores.
  explicit EmbeddingCache(std::string identity, std::size_t limit = kEmbeddingCacheLimit);

  // The stored vector for the text, or nothing; a hit counts as a use.
  std::optional<std::vector<float>> find(const std::string& text);
  void put(const std::string& text, const std::vector<float>& vector);
  // Writes the store (with the current use order) when vectors were added since it was read;
  // failures are ignored.
  void save();

 private:
  struct Entry {
    std::string digest;  // SHA-1 of the text, hex
    std::vector<float> vector;
    unsigned long long used = 0;
  };
  void load();
  std::string file_;
  std::string identity_;
  std::size_t limit_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> free_;
  std::unordered_map<std::string, std::size_t> index_;
  unsigned long long clock_ = 0;
  bool dirty_ = false;
};

// Counters of this process: {"hits", "misses"} over the non-trivial texts looked up.
Json embedding_cache_stats();
void count_embedding_lookups(long long hits, long long misses);
void reset_embedding_cache_stats();

}  // namespace sonotrim::semantic_embed
