#pragma once
// The model-manager command: checks the speech and embedding models in the local model cache
// and downloads them from the model hub with progress lines.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "common/json.hpp"

namespace sonotrim::model_manager {

// Printed before the JSON object of every progress line.
inline constexpr const char* kEventMarker = "__SOTRIM_MODEL_EVENT__";

struct ModelDefinition {
  std::string target;
  std::string repo_id;
  std::string fallback_revision;
  // Required files (paths inside a snapshot) with their fallback sizes in bytes.
  std::vector<std::pair<std::string, std::int64_t>> files;
};

// The fixed model table, in the default target order (asr, semantic).
const std::vector<ModelDefinition>& model_definitions();
const ModelDefinition* find_definition(const std::string& target);

// The payload argument: a JSON object, or the bare word check/download; anything else is {}.
Json read_payload(const Argv& argv);
// "check" unless given; trimmed and lower-cased.
std::string read_action(const Json& payload);
// Known target names without repeats, in the given order; the default targets when none is left.
std::vector<std::string> read_targets(const Json& payload);
// `cachePath` trimmed and made absolute, else the default model cache directory.
std::filesystem::path read_cache_path(const Json& payload);

// One target as a request asks for it: the repository (`repos`, else the pinned one) and the
// revision (`revisions`, else none: the pinned fallback rules, or "main" for another repository).
struct TargetChoice {
  const ModelDefinition* model = nullptr;
  std::string repo_id;
  std::optional<std::string> revision;
  bool pinned() const { return repo_id == model->repo_id; }
};

// The choices of the targets, in their order. Throws std::runtime_error for a `repos` or
// `revisions` member that is not a valid repository id or revision.
std::vector<TargetChoice> read_choices(const Json& payload, const std::vector<std::string>& targets);

// The files an embedding model folder needs, in this order, taken from a repository's file list
// when it is not the pinned one (never another weight format).
const std::vector<std::string>& embedding_folder_files();
// The recogniser's files, whatever the repository.
const std::vector<std::string>& recogniser_files();

// The status record of one target in the cache. The snapshot is the one the revision names (a
// commit directly, a branch through refs/<branch>), else the one refs/main names, else the last by
// name. Every required file must exist, be non-empty and have the size (and SHA-256) that the
// snapshot's manifest records, or for the pinned repository without a manifest the built-in size,
// whatever the revision. A snapshot of another repository without a manifest is not ready.
Json check_target(const TargetChoice& choice, const std::filesystem::path& cache_dir);

// Interrupted transfers (".part") and atomic writes (".tmp") older than this are removed from the
// model repositories at the start of a download; younger ".part" files are continued.
inline constexpr std::chrono::hours kLeftoverAge{24};
// Removes such leftovers below the given repositories' directories in the cache; returns how many
// were removed.
std::size_t remove_stale_leftovers(const std::filesystem::path& cache_dir,
                                   const std::vector<std::string>& repo_ids);

// Receives each progress event object (without the marker).
using EventSink = std::function<void(const Json&)>;

// Runs one request and gives the answer; progress events go to `emit`.
Json run(const Json& payload, const EventSink& emit);

}  // namespace sonotrim::model_manager
