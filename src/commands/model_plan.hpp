#pragma once
// What a download of one target fetches: the revision, the files with their sizes and digests,
// and the hub's failed answers that the plan worked around.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/model_manager.hpp"
#include "hub/hub.hpp"

namespace sonotrim::model_manager {

struct PlannedFile {
  std::string path;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
};

// One answer of the hub that was an error: which revision and file (none for the repository's
// metadata), the HTTP status (0 without one) and the message.
struct HubFailure {
  std::string revision;
  std::optional<std::string> file;
  long status = 0;
  std::string message;
};

struct DownloadPlan {
  std::string revision;  // always a commit identifier
  std::vector<PlannedFile> files;
  std::vector<HubFailure> failures;
};

// A plan that cannot be made, with the hub's failed answers that led to it.
struct PlanError : std::runtime_error {
  PlanError(const std::string& message, std::vector<HubFailure> hub_failures)
      : std::runtime_error(message), failures(std::move(hub_failures)) {}
  std::vector<HubFailure> failures;
};

// The message of a failed hub request: the repository, revision, file (when there is one), the
// request's own text and what a 401, 403 or 404 means.
std::string hub_failure_message(const std::string& repo_id, const std::string& revision,
                                const std::optional<std::string>& file,
                                const platform::hub::HttpError& error);

// Asks the hub for the repository's metadata at the wanted revision ("main" unless one is given):
// its commit replaces the fallback revision and its file list gives the sizes and LFS digests (for
// another repository also the required files). Files whose size is still unknown are asked for
// one by one (HEAD of the download address: size and LFS digest). For the pinned repository a
// failed metadata query leaves the fallback revision and the built-in sizes (only for that
// revision), as does a revision from the hub that is not a commit identifier. Throws
// PlanError when the revision cannot be resolved or the repository lacks a file the
// target needs.
DownloadPlan make_download_plan(const TargetChoice& choice);

}  // namespace sonotrim::model_manager
