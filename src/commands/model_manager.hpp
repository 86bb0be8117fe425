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

struct DownloadPlan {
  std::string revision;
  // Required files with their planned sizes (nothing when no positive size is known).
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> files;
};

// The status record of one target in the cache. A file whose size differs from the size it must
// have counts as missing: the planned size when the snapshot is the plan's revision, the fallback
// size when it is the fallback revision (sizes are unknown for any other snapshot).
Json check_target(const ModelDefinition& model, const std::filesystem::path& cache_dir,
                  const DownloadPlan* plan = nullptr);

// Interrupted transfers (".part") and atomic writes (".tmp") older than this are removed from the
// model repositories at the start of a download; younger ".part" files are continued.
inline constexpr std::chrono::hours kLeftoverAge{24};
// Removes such leftovers below the cache's repository directories of the known models; returns
// how many were removed.
std::size_t remove_stale_leftovers(const std::filesystem::path& cache_dir);

// The fallback revision and sizes, replaced by what the hub reports for revision "main". A
// revision from the hub is used only when it is a 40-digit commit identifier; a failed query
// leaves the fallbacks.
DownloadPlan make_download_plan(const ModelDefinition& model);

// Receives each progress event object (without the marker).
using EventSink = std::function<void(const Json&)>;

// Runs one request and gives the answer; progress events go to `emit`.
Json run(const Json& payload, const EventSink& emit);

}  // namespace sonotrim::model_manager
