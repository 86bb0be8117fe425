#pragma once
// The layout of the local model cache, shared by the engines that read models from it and the
// hub client that fills it: models--{owner}--{name}/refs/main and .../snapshots/{revision}/.
#include <filesystem>
#include <optional>
#include <string>

namespace sonotrim::common {

std::string repo_folder_name(const std::string& repo_id);
std::filesystem::path repo_dir(const std::filesystem::path& cache_dir, const std::string& repo_id);
// The trimmed text of refs/<name>; nothing when unreadable or empty.
std::optional<std::string> read_ref(const std::filesystem::path& repo_path, const std::string& name);
// The trimmed text of refs/main; nothing when unreadable or empty.
std::optional<std::string> read_ref_main(const std::filesystem::path& repo_path);
// The snapshot in use: the one refs/main names when that directory exists, else the last
// snapshot directory in name order; nothing when there is none.
std::optional<std::filesystem::path> choose_snapshot(const std::filesystem::path& repo_path);

}  // namespace sonotrim::common
