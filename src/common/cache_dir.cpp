/*
 * Stores each cache entry as one JSON file and lets the file's modification time stand for its
 * last use. A successful read refreshes that time, and a write replaces the file, then prunes its
 * directory by it. Read failures become a miss, while a failed write throws to the caller.
 */
#include "common/cache_dir.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace sonotrim::common {

namespace fs = std::filesystem;

fs::path cache_dir(std::string_view name) {
  return app_data_dir() / "SonoTrim" / "cache" / std::string(name);
}

std::optional<Json> read_cache_entry(const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    Json entry = parse_json_or_discarded(read_file(file));
    if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
    // Reached after the content proved to be an object, so a broken entry is not refreshed and
    // ages out.
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);  // best effort
    return entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_cache_entry(const fs::path& file, const Json& entry, std::size_t limit) {
  write_file_atomic(file, dump_compact(entry), "cache");
  prune_cache_dir(file.parent_path(), file, limit);
}

void prune_cache_dir(const fs::path& dir, const fs::path& keep, std::size_t limit) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  const auto is_entry = [](const fs::path& path) { return lower(path.extension().string()) == ".json"; };
  std::error_code same_ec;
  const auto is_keep = [&](const fs::path& path) {
    // The second test catches another name for the same file; the error code keeps a missing file
    // from throwing.
    return path.filename() == keep.filename() || fs::equivalent(path, keep, same_ec);
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || !is_entry(it->path()) || is_keep(it->path())) continue;
    const auto mtime = it->last_write_time(file_ec);
    if (!file_ec) files.push_back({it->path(), mtime});
  }
  // With limit 3 and five other entries, room is 2: the newest two stay and three go. A limit of 0
  // acts like 1.
  const std::size_t room = limit > 0 ? limit - 1 : 0;  // the kept entry takes one place
  if (files.size() <= room) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    // Equal times fall back to the path, so the choice does not depend on directory order.
    return a.path < b.path;
  });
  for (std::size_t i = room; i < files.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(files[i].path, remove_ec);
  }
}

}  // namespace sonotrim::common
