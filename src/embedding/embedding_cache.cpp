#include "embedding/embedding_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/cache_dir.hpp"
#include "common/files.hpp"
#include "common/sha1.hpp"

namespace sonotrim::semantic_embed {

namespace fs = std::filesystem;

namespace {

// File layout: magic, identity length and bytes, dimension, count, then per entry 40 hex digest
// characters and `dimension` little-endian floats, least recently used first.
constexpr char kMagic[8] = {'S', 'T', 'E', 'M', 'B', '0', '0', '1'};
constexpr std::size_t kDigestSize = 40;
// Far above any sentence encoder's width (the encoder refuses a hidden size above 65536).
constexpr std::uint64_t kMaxDimension = 1 << 16;

common::CacheCounters& counters() {
  static common::CacheCounters state;
  return state;
}

template <typename T>
void append_raw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool read_raw(const std::string& in, std::size_t& pos, T& value) {
  if (in.size() - pos < sizeof value) return false;
  std::memcpy(&value, in.data() + pos, sizeof value);
  pos += sizeof value;
  return true;
}

}  // namespace

EmbeddingCache::EmbeddingCache(std::string identity, std::size_t limit)
    : identity_(std::move(identity)), limit_(std::max<std::size_t>(limit, 1)) {
  if (identity_.empty()) return;
  file_ = (common::cache_dir("embeddings") / (common::sha1_hex(identity_) + ".bin")).string();
  load();
}

void EmbeddingCache::load() {
  std::string data;
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file_, ec)) return;
    data = common::read_file(file_);
  } catch (const std::exception&) {
    return;
  }
  // A store that does not parse completely is ignored as a whole (and replaced on the next save).
  // Every size in it is checked against its bound and against the bytes present before it is
  // used, so a crafted header can neither overflow the arithmetic nor allocate.
  std::size_t pos = 0;
  std::uint64_t identity_size = 0, dimension = 0, count = 0;
  if (data.size() < sizeof kMagic || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return;
  pos = sizeof kMagic;
  if (!read_raw(data, pos, identity_size) || data.size() - pos < identity_size) return;
  if (data.compare(pos, identity_size, identity_) != 0) return;
  pos += identity_size;
  if (!read_raw(data, pos, dimension) || !read_raw(data, pos, count)) return;
  if (dimension == 0 || dimension > kMaxDimension || count > limit_) return;
  const std::size_t record = kDigestSize + dimension * sizeof(float);
  if ((data.size() - pos) / record != count || (data.size() - pos) % record != 0) return;
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    Entry entry;
    entry.digest = data.substr(pos, kDigestSize);
    pos += kDigestSize;
    entry.vector.resize(dimension);
    std::memcpy(entry.vector.data(), data.data() + pos, dimension * sizeof(float));
    pos += dimension * sizeof(float);
    entry.used = ++clock_;
    entries.push_back(std::move(entry));
  }
  entries_ = std::move(entries);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].digest] = i;
}

std::optional<std::vector<float>> EmbeddingCache::find(const std::string& text) {
  if (identity_.empty()) return std::nullopt;
  const auto it = index_.find(common::sha1_hex(text));
  if (it == index_.end()) return std::nullopt;
  Entry& entry = entries_[it->second];
  entry.used = ++clock_;  // written with the next save that adds vectors
  return entry.vector;
}

void EmbeddingCache::put(const std::string& text, const std::vector<float>& vector) {
  if (identity_.empty() || vector.empty()) return;
  if (!entries_.empty() && entries_.front().vector.size() != vector.size()) return;
  std::string digest = common::sha1_hex(text);
  if (auto it = index_.find(digest); it != index_.end()) {
    entries_[it->second].vector = vector;
    entries_[it->second].used = ++clock_;
  } else {
    index_[digest] = entries_.size();
    entries_.push_back(Entry{std::move(digest), vector, ++clock_});
  }
  dirty_ = true;
}

void EmbeddingCache::save() {
  if (identity_.empty() || !dirty_ || entries_.empty()) return;
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& entry : entries_) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->used < b->used; });
  if (order.size() > limit_) order.erase(order.begin(), order.end() - static_cast<std::ptrdiff_t>(limit_));
  const std::uint64_t dimension = order.front()->vector.size();
  std::string out(kMagic, sizeof kMagic);
  append_raw(out, static_cast<std::uint64_t>(identity_.size()));
  out += identity_;
  append_raw(out, dimension);
  append_raw(out, static_cast<std::uint64_t>(order.size()));
  for (const Entry* entry : order) {
    out += entry->digest;
    out.append(reinterpret_cast<const char*>(entry->vector.data()), dimension * sizeof(float));
  }
  try {
    common::write_file_atomic(file_, out, "embeddings");
    dirty_ = false;
  } catch (const std::exception&) {
    // A store that cannot be written only costs the next run its embeddings.
  }
}

Json embedding_cache_stats() {
  return counters().to_json();
}

void count_embedding_lookups(long long hits, long long misses) {
  counters().hits += hits;
  counters().misses += misses;
}

void reset_embedding_cache_stats() {
  counters() = common::CacheCounters{};
}

}  // namespace sonotrim::semantic_embed
