/*
 * Finds a model's files in the local cache by building folder names and reading the refs and
 * snapshots below them. Choosing a snapshot tries the main ref first and falls back to a directory
 * scan. File system errors and unreadable refs give an empty result.
 */
#include "common/model_cache.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"

namespace sonotrim::common {

namespace fs = std::filesystem;

std::string repo_folder_name(const std::string& repo_id) {
  return "models--" + replace_all(repo_id, "/", "--");
}

fs::path repo_dir(const fs::path& cache_dir, const std::string& repo_id) {
  return cache_dir / repo_folder_name(repo_id);
}

std::optional<std::string> read_ref_main(const fs::path& repo_path) {
  return read_ref(repo_path, "main");
}

// The name is joined to the path as it stands; callers judge the returned text before using it as
// a directory name.
std::optional<std::string> read_ref(const fs::path& repo_path, const std::string& name) {
  std::error_code ec;
  const fs::path ref = repo_path / "refs" / name;
  if (!fs::is_regular_file(ref, ec)) return std::nullopt;
  try {
    std::string text = trim(read_file(ref));
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> choose_snapshot(const fs::path& repo_path) {
  std::error_code ec;
  const fs::path snapshots = repo_path / "snapshots";
  if (!fs::is_directory(snapshots, ec)) return std::nullopt;
  // refs/main names a directory directly below snapshots/; a path in it is never followed.
  if (auto ref = read_ref_main(repo_path); ref && is_safe_dir_name(*ref)) {
    if (fs::is_directory(snapshots / *ref, ec)) return snapshots / *ref;
  }
  std::vector<std::string> names;
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the scan.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(it->path().filename().string());
  }
  if (names.empty()) return std::nullopt;
  // Order is by bytes, not by age or number: of "10" and "9", "9" is chosen.
  std::sort(names.begin(), names.end());
  return snapshots / names.back();
}

}  // namespace sonotrim::common
