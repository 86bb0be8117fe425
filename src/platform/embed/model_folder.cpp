/*
 * Turns a model name into a local folder. A name that is an existing directory is returned as it
 * stands; otherwise a two-part name is looked up in the model cache, where a revision file leads
 * to the snapshot folder. A name that leads to no directory ends in the not-found error.
 */
#include "platform/embed/model_folder.hpp"

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/embed/embed_error.hpp"

namespace sonotrim::platform::embed {
namespace {

namespace fs = std::filesystem;

// A revision read from refs/main is only used as a single, plain directory name.
bool is_safe_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

fs::path resolve_model_folder(const std::string& model_name) {
  const std::string name = common::trim(model_name);
  // The error_code overloads make a failed directory check count as "not a directory" instead of
  // throwing.
  std::error_code ec;
  if (!name.empty() && fs::is_directory(name, ec)) return fs::path(name);

  const fs::path cache = common::model_cache_dir();
  const std::vector<std::string> parts = common::split(name, "/");
  if (parts.size() == 2 && is_safe_component(parts[0]) && is_safe_component(parts[1])) {
    // For example "org/name" maps to the folder "models--org--name".
    const fs::path repo = cache / ("models--" + parts[0] + "--" + parts[1]);
    std::string revision;
    try {
      revision = common::trim(common::read_file(repo / "refs" / "main"));
    } catch (const std::exception&) {
      // An empty revision fails is_safe_component below, so an unreadable refs/main ends in the
      // not-found error.
      revision.clear();
    }
    if (is_safe_component(revision)) {
      const fs::path snapshot = repo / "snapshots" / revision;
      if (fs::is_directory(snapshot, ec)) return snapshot;
    }
  }
  throw model_not_found_error("Embedding model " + name + " is not in the model cache " + cache.string() +
                              ": download it with model-manager (action download, target semantic); "
                              "models are not fetched over the network at run time");
}

}  // namespace sonotrim::platform::embed
