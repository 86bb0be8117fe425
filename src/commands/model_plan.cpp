/*
 * Settles what a download will fetch: one commit, the file names, and a size and digest for each
 * where known. make_download_plan fixes the revision first, from the request, the pinned fallback
 * and the hub's metadata, then chooses the names, then fills in sizes. That order matters, because
 * the hub's file list and the built-in sizes count only when they belong to the chosen commit.
 * HTTP errors are gathered in the plan's failures, and planning ends in a PlanError when no commit
 * or no usable file list results.
 */
#include "commands/model_plan.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "common/text.hpp"
#include "hub/hub.hpp"

namespace sonotrim::model_manager {
namespace {

namespace hub = platform::hub;

// The text starts with "; " so that it can be appended straight to a finished message; any other
// status adds nothing.
std::string status_hint(long status) {
  if (status == 401 || status == 403)
    return "; access denied: the repository is gated or private, or this hub does not serve it (set "
           "HF_TOKEN, "
           "or choose another repository with \"repos\")";
  if (status == 404) return "; not found: no such repository, revision or file on this hub";
  return "";
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The required files of another repository than the pinned one, from its file list.
std::vector<std::string> required_files(const TargetChoice& choice, const hub::RepoInfo& info,
                                        const std::string& revision) {
  const auto listed = [&info](const std::string& name) {
    return std::any_of(info.siblings.begin(), info.siblings.end(),
                       [&name](const hub::RepoFile& file) { return file.rfilename == name; });
  };
  const std::string where = choice.repo_id + " at revision " + revision;
  if (choice.model->target == "asr") {
    // All absent names are gathered before throwing, so one error lists everything the repository
    // lacks.
    std::vector<std::string> absent;
    for (const auto& name : recogniser_files()) {
      if (!listed(name)) absent.push_back(name);
    }
    if (!absent.empty()) {
      throw std::runtime_error(where + " has no " + list_text(absent) +
                               ": the recogniser needs its ONNX form (" + list_text(recogniser_files()) +
                               ").");
    }
    return recogniser_files();
  }
  std::vector<std::string> files;
  // An unlisted name is left out rather than refused; only the two names checked below are
  // compulsory. The order is that of embedding_folder_files(), not of the hub's list.
  for (const auto& name : embedding_folder_files()) {
    if (listed(name)) files.push_back(name);
  }
  for (const char* needed : {"config.json", "model.safetensors"}) {
    if (!listed(needed)) {
      throw std::runtime_error(
          where + " has no " + needed +
          ": the embedding runner needs an embedding model folder with safetensors weights.");
    }
  }
  return files;
}

}  // namespace

std::string hub_failure_message(const std::string& repo_id, const std::string& revision,
                                const std::optional<std::string>& file, const hub::HttpError& error) {
  const std::string what = file ? "Download of " + *file + " from " : "Metadata query of ";
  return what + repo_id + " at revision " + revision + " failed: " + error.what() + status_hint(error.status);
}

DownloadPlan make_download_plan(const TargetChoice& choice) {
  const ModelDefinition& model = *choice.model;
  const std::string wanted = choice.revision.value_or("main");
  DownloadPlan plan;
  // The pinned repository falls back to its pinned revision unless another revision was asked for.
  const bool may_fall_back =
      choice.pinned() && (!choice.revision || wanted == "main" || wanted == model.fallback_revision);
  // Set before the hub is asked, so a requested commit or the pinned fallback survives a failed
  // query. A branch of another repository leaves the revision empty until the hub names its
  // commit.
  if (hub::is_commit_hash(wanted)) {
    plan.revision = wanted;
  } else if (may_fall_back) {
    plan.revision = model.fallback_revision;
  }

  std::optional<hub::RepoInfo> info;
  try {
    info = hub::model_info(choice.repo_id, wanted, hub::metadata_http_options());
  } catch (const hub::HttpError& error) {
    plan.failures.push_back({wanted, std::nullopt, error.status,
                             hub_failure_message(choice.repo_id, wanted, std::nullopt, error)});
  } catch (const std::exception& error) {
    // Status 0 marks a failure without an HTTP answer; the per-file queries below are skipped
    // because of it.
    plan.failures.push_back({wanted, std::nullopt, 0, error.what()});
  }
  bool listing_is_plan_revision = false;
  if (info) {
    const std::string sha = common::trim(info->sha);
    // A branch may resolve to any commit, but a requested commit must come back unchanged. If
    // commit A was asked for and the hub names B, the plan stays at A and the list is not used.
    if (hub::is_commit_hash(sha) && (!hub::is_commit_hash(wanted) || sha == wanted)) {
      plan.revision = sha;
      listing_is_plan_revision = true;
    } else if (hub::is_commit_hash(wanted) && sha.empty()) {
      // The query named this very commit, so a reply without an identifier is still taken as its
      // file list.
      listing_is_plan_revision = true;
    } else {
      std::cerr << "[SOTrim][model-manager] ignoring revision that is not a commit identifier for "
                << choice.repo_id << "\n";
    }
  }
  if (plan.revision.empty()) {
    const std::string reason =
        plan.failures.empty() ? "the hub gave no commit identifier" : plan.failures.back().message;
    throw PlanError("Revision " + wanted + " of " + choice.repo_id + " could not be resolved: " + reason,
                    plan.failures);
  }

  std::vector<std::string> names;
  if (choice.pinned()) {
    for (const auto& [file, size] : model.files) names.push_back(file);
  } else if (info && listing_is_plan_revision) {
    try {
      names = required_files(choice, *info, plan.revision);
    } catch (const std::runtime_error& error) {
      // Rewrapped so that a repository lacking a needed file reaches the caller as a PlanError,
      // like the other planning refusals.
      throw PlanError(error.what(), plan.failures);
    }
  } else if (model.target == "asr") {
    // The recogniser's names are fixed, so this target can be planned without a file list; an
    // embedding folder's names depend on the list, hence the refusal below.
    names = recogniser_files();
  } else {
    throw PlanError("The file list of " + choice.repo_id + " at revision " + plan.revision +
                        " is not available" +
                        (plan.failures.empty() ? std::string(".") : ": " + plan.failures.back().message),
                    plan.failures);
  }

  for (const auto& name : names) {
    PlannedFile file{name, std::nullopt, std::nullopt};
    // The built-in sizes describe the fallback commit only; at another commit the same file may
    // have a different length. A size of 0 is treated as unknown.
    if (choice.pinned() && plan.revision == model.fallback_revision) {
      for (const auto& [path, size] : model.files) {
        if (path == name && size > 0) file.size = size;
      }
    }
    if (info && listing_is_plan_revision) {
      for (const auto& sibling : info->siblings) {
        if (sibling.rfilename != name) continue;
        // A positive size from the hub replaces the built-in one; a missing or zero size leaves
        // the earlier value.
        if (sibling.size && *sibling.size > 0) file.size = sibling.size;
        if (sibling.sha256) file.sha256 = sibling.sha256;
      }
    }
    plan.files.push_back(std::move(file));
  }

  // The file list here may come without sizes: each file's own answer tells it. After a failure
  // the rest is not asked (an unreachable hub would cost every file its time-out); the download
  // itself then reports the file that fails.
  bool ask = plan.failures.empty() || plan.failures.back().status != 0;
  for (auto& file : plan.files) {
    if (file.size || !ask) continue;
    try {
      const hub::FileMetadata meta =
          hub::file_metadata(choice.repo_id, plan.revision, file.path, hub::metadata_http_options());
      if (meta.size && *meta.size > 0) file.size = meta.size;
      if (!file.sha256) file.sha256 = meta.sha256;
    } catch (const hub::HttpError& error) {
      plan.failures.push_back({plan.revision, file.path, error.status,
                               hub_failure_message(choice.repo_id, plan.revision, file.path, error)});
      // The first failure ends the queries, yet the plan is still returned with the remaining
      // sizes left empty.
      ask = false;
    }
  }
  return plan;
}

}  // namespace sonotrim::model_manager
