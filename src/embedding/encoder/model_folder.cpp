/*
 * Turns a model name into a local folder, first as a directory path, then as a repository in the
 * model cache, and throws when neither gives one.
 */
#include "embedding/encoder/model_folder.hpp"

#include "common/appdirs.hpp"
#include "common/model_cache.hpp"
#include "common/text.hpp"
#include "embedding/encoder/embed_error.hpp"

namespace sonotrim::platform::embed {

namespace fs = std::filesystem;

fs::path resolve_model_folder(const std::string& model_name) {
  const std::string name = common::trim(model_name);
  // With an error_code, a path that cannot be examined counts as not a directory instead of
  // throwing, so the cache lookup still runs.
  std::error_code ec;
  if (!name.empty() && fs::is_directory(name, ec)) return fs::path(name);

  const fs::path cache = common::model_cache_dir();
  if (!name.empty()) {
    if (const auto snapshot = common::choose_snapshot(common::repo_dir(cache, name))) return *snapshot;
  }
  throw model_not_found_error("Embedding model " + name + " is not in the model cache " + cache.string() +
                              ": download it with model-manager (action download, target semantic); "
                              "models are not fetched over the network at run time");
}

}  // namespace sonotrim::platform::embed
