#pragma once
// Bounded on-disk caches below APPDATA/SonoTrim/cache: JSON entries written atomically, read
// back only when they parse, and pruned to a fixed count, least recently used first.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace sonotrim::common {

// Hit and miss counts of one cache in this process, reported as {"hits", "misses"}.
struct CacheCounters {
  long long hits = 0;
  long long misses = 0;
  Json to_json() const { return Json{{"hits", hits}, {"misses", misses}}; }
};

// APPDATA/SonoTrim/cache/<name>.
std::filesystem::path cache_dir(std::string_view name);
// The entry as a JSON object, or nothing when it is missing, unreadable or not an object. A read
// entry counts as used: its modification time is set to now, so pruning keeps it longer.
std::optional<Json> read_cache_entry(const std::filesystem::path& file);
// Writes the entry atomically (compact JSON) and prunes the directory to `limit` entries, never
// removing the one just written. Throws when the entry cannot be written.
void write_cache_entry(const std::filesystem::path& file, const Json& entry, std::size_t limit);
// Removes the least recently used ".json" entries of `dir` beyond `limit`, keeping `keep`.
void prune_cache_dir(const std::filesystem::path& dir, const std::filesystem::path& keep, std::size_t limit);

}  // namespace sonotrim::common
