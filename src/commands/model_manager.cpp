/*
 * Checks and downloads model snapshots in a hub-style cache directory and answers in JSON. A
 * payload is turned into targets, then into a repository and revision for each target, and these
 * go to either the check or the download. Both judge a snapshot the same way: the expected files
 * come from the built-in table, the snapshot's manifest or both, and the files on disk are
 * compared with them. A download makes all its plans first, so that the planned bytes can be
 * summed, and then fills one snapshot after the other under a lock. One counter object runs
 * through all targets and adds the overall progress to each event. The manifest is written before
 * the first file and again after each one, so an interrupted download leaves a usable record.
 */
#include "commands/model_manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>

#include "commands/model_plan.hpp"
#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "hub/hub.hpp"

namespace sonotrim::model_manager {
namespace {

namespace fs = std::filesystem;
namespace hub = platform::hub;

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

Json names_json(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

// Gives nothing for a directory, an absent file or a size that cannot be read, which keeps these
// cases apart from an empty file, whose size is 0.
std::optional<std::int64_t> present_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The byte counters shared by all targets of one download, and the event writer.
class Progress {
 public:
  explicit Progress(const EventSink& emit) : emit_(emit) {}

  std::int64_t downloaded = 0;
  std::int64_t total = 0;

  // The byte members are set after the caller's fields, so they win over fields of the same name.
  // The percentage is rounded to a whole number and clamped: 250 of 1000 bytes gives 25, and 1200
  // of 1000 gives 100. While the total is 0, totalBytes is null and percent is left out.
  void emit(const std::string& event, Json fields = Json::object()) const {
    Json line = Json::object();
    line["event"] = event;
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
    line["downloadedBytes"] = downloaded;
    line["totalBytes"] = total > 0 ? Json(total) : Json(nullptr);
    if (total > 0) {
      const double ratio = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
      line["percent"] = static_cast<long long>(common::round_to(std::clamp(ratio, 0.0, 100.0), 0));
    }
    // An empty sink drops the event, while the counters go on working for the final answer.
    if (emit_) emit_(line);
  }

  // A file already on disk counts as downloaded; a size the plan did not know joins the total.
  void count_present(const fs::path& path, const std::optional<std::int64_t>& expected) {
    const auto size = present_size(path);
    if (!size || *size <= 0) return;
    // When run_download makes plans, it adds their known sizes to the total beforehand, so a
    // planned file of 500 bytes raises only downloaded by 500. A file of 300 bytes without a
    // planned size raises both counters by 300, which keeps the percentage in step.
    if (expected) {
      downloaded += *expected;
    } else {
      total += *size;
      downloaded += *size;
    }
  }

 private:
  // Only a reference is held, so the sink given to the constructor must outlive this object.
  const EventSink& emit_;
};

Json target_fields(const TargetChoice& choice) {
  Json fields = Json::object();
  fields["target"] = choice.model->target;
  fields["repoId"] = choice.repo_id;
  return fields;
}

// Here total is the number of files, unlike totalBytes, which Progress adds to the same event.
// Callers count index from 1, so the third of ten files has index 3 and total 10.
Json file_fields(const TargetChoice& choice, const std::string& file, std::size_t index, std::size_t count) {
  Json fields = target_fields(choice);
  fields["file"] = file;
  fields["index"] = index;
  fields["total"] = count;
  return fields;
}

void emit_hub_failure(const TargetChoice& choice, const HubFailure& failure, const Progress& progress) {
  Json fields = target_fields(choice);
  fields["revision"] = failure.revision;
  fields["file"] = failure.file ? Json(*failure.file) : Json(nullptr);
  fields["status"] = failure.status > 0 ? Json(failure.status) : Json(nullptr);
  fields["message"] = failure.message;
  progress.emit("hub_error", fields);
}

// The files a snapshot must hold and why it cannot be judged, when it cannot.
struct Expectations {
  std::vector<hub::ManifestFile> files;
  std::vector<std::string> problems;
};

// Works out what the snapshot must hold, in three ways. For a pinned choice the built-in table
// decides the names, the manifest only refines the entries, and no problem is ever added. For an
// asr choice that is not pinned the names are the fixed recogniser files, and the manifest must
// list each of them. For other choices the manifest's own list is the expectation. An entry in
// problems makes inspect_snapshot treat every file as missing, so add one only when the whole
// snapshot cannot be judged.
Expectations expectations_for(const TargetChoice& choice, const fs::path& repo_path,
                              const std::string& revision) {
  const auto manifest = hub::read_manifest(repo_path, choice.repo_id, revision);
  Expectations out;
  if (choice.pinned()) {
    // Without a manifest the built-in sizes are the only ones known offline; they hold for a
    // snapshot of any revision, so that a truncated file is never ready.
    for (const auto& [file, size] : choice.model->files) {
      // A table size of 0 or less stands for an unknown size and sets no expectation.
      hub::ManifestFile entry{file, size > 0 ? std::optional<std::int64_t>(size) : std::nullopt, {}, {}};
      if (manifest) {
        if (const auto* recorded = manifest->find(file)) {
          // A manifest entry without a size leaves the built-in one in force. Digest and stamp are
          // taken over together, because a stamp has a meaning only for the digest it was
          // confirmed with.
          if (recorded->size) entry.size = recorded->size;
          entry.sha256 = recorded->sha256;
          entry.verified = recorded->verified;
        }
      }
      out.files.push_back(std::move(entry));
    }
    return out;
  }
  if (!manifest) {
    if (choice.model->target == "asr") {
      // The names are still listed, so that the answer can show them as required and missing
      // although their sizes are unknown.
      for (const auto& file : recogniser_files()) out.files.push_back({file, {}, {}, {}});
    }
    out.problems.push_back("no manifest " + hub::manifest_path(repo_path, revision).string() +
                           ": the files and sizes of this snapshot are unknown");
    return out;
  }
  if (choice.model->target == "asr") {
    for (const auto& file : recogniser_files()) {
      if (const auto* recorded = manifest->find(file)) {
        out.files.push_back(*recorded);
      } else {
        // The file gets an entry as well as a problem: the entry puts it among the required files,
        // and the problem keeps the snapshot from being ready.
        out.files.push_back({file, {}, {}, {}});
        out.problems.push_back(file + ": not listed in the manifest");
      }
    }
  } else {
    out.files = manifest->files;
    if (out.files.empty()) out.problems.push_back("the manifest lists no files");
  }
  return out;
}

// The snapshot a check looks at: the one the asked revision names, else the cache's usual choice
// (the snapshot refs/main names, else the last in name order).
std::optional<fs::path> wanted_snapshot(const TargetChoice& choice, const fs::path& repo_path) {
  std::error_code ec;
  const fs::path snapshots = repo_path / "snapshots";
  // Asking for main is the same as asking for nothing. Any other branch is resolved through its
  // ref, so dev leads from refs/dev to the commit and on to snapshots/<commit>. When that
  // directory does not exist, no other snapshot stands in for it, so a check never reports on a
  // revision other than the one asked for.
  if (choice.revision && *choice.revision != "main") {
    std::optional<std::string> commit = choice.revision;
    if (!hub::is_commit_hash(*commit)) commit = hub::read_ref(repo_path, *choice.revision);
    if (!commit || !hub::is_commit_hash(*commit) || !fs::is_directory(snapshots / *commit, ec))
      return std::nullopt;
    return snapshots / *commit;
  }
  return hub::choose_snapshot(repo_path);
}

// One target's snapshot as it is on disk, judged against its expectations.
struct SnapshotState {
  fs::path repo_path;
  std::optional<fs::path> snapshot;
  Expectations expected;
  std::vector<std::string> missing;
};

// The name of the snapshot directory is the revision that selects the manifest, and it is empty
// when there is no snapshot. The judged entries stay in the state because download_target
// afterwards copies their stamps into the manifest.
SnapshotState inspect_snapshot(const TargetChoice& choice, const fs::path& cache_dir,
                               const std::optional<fs::path>& snapshot) {
  SnapshotState state;
  state.repo_path = hub::repo_dir(cache_dir, choice.repo_id);
  state.snapshot = snapshot;
  const std::string revision = snapshot ? snapshot->filename().string() : std::string();
  state.expected = expectations_for(choice, state.repo_path, revision);
  // Files of a snapshot that nothing describes cannot be judged: none of them counts as present.
  const bool unjudged = !state.expected.problems.empty();
  // The flag above is settled before this loop, because the loop adds to the same problem list.
  // Tested inside the loop, one damaged file would make every file after it count as missing too.
  for (auto& entry : state.expected.files) {
    if (!snapshot || unjudged) {
      state.missing.push_back(entry.path);
    } else if (auto problem = hub::file_problem(*snapshot / entry.path, entry)) {
      // The missing list also takes files that are present but wrong. A truncated file appears
      // here by name, and its reason goes to problems.
      state.missing.push_back(entry.path);
      // A file that is simply absent is told by missingFiles alone.
      if (!common::ends_with(*problem, ": missing")) state.expected.problems.push_back(*problem);
    }
  }
  return state;
}

Json status_record(const TargetChoice& choice, const SnapshotState& state) {
  Json required = Json::array();
  for (const auto& entry : state.expected.files) required.push_back(entry.path);
  // This is the commit refs/main names, whichever snapshot was judged. When another revision was
  // asked for, it can differ from the last part of snapshotPath.
  const auto commit = hub::read_ref_main(state.repo_path);
  Json record = Json::object();
  record["target"] = choice.model->target;
  record["repoId"] = choice.repo_id;
  record["repoPath"] = state.repo_path.string();
  record["commit"] = commit ? Json(*commit) : Json(nullptr);
  record["snapshotPath"] = state.snapshot ? Json(state.snapshot->string()) : Json(nullptr);
  record["requiredFiles"] = required;
  record["missingFiles"] = names_json(state.missing);
  record["ready"] = state.missing.empty() && state.expected.problems.empty() && state.snapshot.has_value();
  record["problems"] = names_json(state.expected.problems);
  return record;
}

// The manifest a download writes before its first file: the plan's files, keeping the confirmed
// stamps of an earlier manifest whose file is the same.
hub::SnapshotManifest manifest_of_plan(const TargetChoice& choice, const DownloadPlan& plan,
                                       const fs::path& repo_path) {
  const auto previous = hub::read_manifest(repo_path, choice.repo_id, plan.revision);
  hub::SnapshotManifest manifest{choice.repo_id, plan.revision, {}};
  for (const auto& file : plan.files) {
    hub::ManifestFile entry{file.path, file.size, file.sha256, {}};
    if (previous) {
      const auto* old = previous->find(file.path);
      // A stamp vouches for contents with a known digest, so it is kept only when digest and size
      // both match the plan. A planned file without a digest starts unconfirmed.
      if (old && old->sha256 && old->sha256 == file.sha256 && old->size == file.size)
        entry.verified = old->verified;
    }
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

// Inspection works on entries of its own, so the stamps it holds have to be carried back into the
// manifest before that is written. Comparing the digests keeps a stamp from being attached to an
// entry that expects other contents.
void save_stamps(const fs::path& repo_path, hub::SnapshotManifest& manifest, const Expectations& checked) {
  for (const auto& entry : checked.files) {
    if (auto* recorded = manifest.find(entry.path); recorded && recorded->sha256 == entry.sha256)
      recorded->verified = entry.verified;
  }
  hub::write_manifest(repo_path, manifest);
}

// The wanted file from the user's own hub cache, when that cache is another directory and holds
// the snapshot with the file at the planned size (and digest): hard-linked where the file system
// allows, else copied, and moved into place like a download.
bool take_from_user_cache(const TargetChoice& choice, const std::string& revision,
                          const hub::ManifestFile& entry, const fs::path& cache_dir,
                          const fs::path& target_path) {
  // Without a planned size there is nothing to compare the candidate with, so the file is left to
  // the download.
  if (!entry.size) return false;
  const fs::path user_cache = hub::user_hub_cache_dir();
  std::error_code ec;
  // If both caches were one directory, the source would be the very path that is to be filled.
  if (!fs::is_directory(user_cache, ec) || fs::equivalent(user_cache, cache_dir, ec)) return false;
  const fs::path source = hub::repo_dir(user_cache, choice.repo_id) / "snapshots" / revision / entry.path;
  const auto stamp = hub::file_stamp(source);
  if (!stamp || stamp->size != *entry.size) return false;
  // Snapshot entries in a hub cache are commonly symbolic links to blobs. Resolving the link first
  // makes the hard link or copy refer to the data and not to a link inside the other cache.
  const fs::path blob = fs::canonical(source, ec);
  if (ec) return false;
  fs::path part = target_path;
  part += ".part";
  fs::remove(part, ec);
  fs::create_hard_link(blob, part, ec);
  // The copy is tried only when the hard link failed, for example across file systems. It reuses
  // the same error code, and a copy that fails takes its partial file with it.
  if (ec && !fs::copy_file(blob, part, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(part, ec);
    return false;
  }
  // The digest is checked under the temporary name, so contents that do not match are never put at
  // the target path. Removing a hard link here drops only this name; the file in the user's cache
  // stays.
  if (entry.sha256 && common::sha256_hex_file(part) != *entry.sha256) {
    fs::remove(part, ec);
    return false;
  }
  fs::rename(part, target_path, ec);
  if (ec) fs::remove(part, ec);
  return !ec;
}

// Streams one file of the plan into the snapshot, with file_start/file_progress/file_done.
void download_one_file(const TargetChoice& choice, const DownloadPlan& plan, const fs::path& target_path,
                       const hub::ManifestFile& entry, std::size_t index, Progress& progress) {
  const std::size_t count = plan.files.size();
  const std::string& file = entry.path;
  const std::optional<std::int64_t> expected = entry.size;
  Json start = file_fields(choice, file, index, count);
  start["fileBytesTotal"] = optional_json(expected);
  progress.emit("file_start", start);

  std::optional<std::int64_t> file_total = expected;
  bool length_registered = false;
  std::int64_t file_bytes = 0;
  std::optional<Clock::time_point> last_progress;
  // Adds a size the plan did not know to the overall total, at most once per file. With no planned
  // size and 700 bytes announced, the total grows by 700; with a planned size it is left alone,
  // since run_download has already counted it. Only the first call has an effect, so the chunks
  // that follow cannot add the length again.
  auto register_length = [&](const std::optional<std::int64_t>& announced) {
    if (length_registered) return;
    length_registered = true;
    if (!file_total && announced) {
      file_total = *announced;
      progress.total += *announced;
    }
  };
  // Each chunk is counted, but events are spaced by kProgressInterval. Chunks arriving at 0, 100
  // and 260 ms give events for the first and the third, and the third already includes the bytes
  // of the second. The time mark is local to this call, so the first chunk of every file is
  // reported.
  auto on_chunk = [&](std::size_t chunk, std::optional<std::int64_t> announced) {
    register_length(announced);
    file_bytes += static_cast<std::int64_t>(chunk);
    progress.downloaded += static_cast<std::int64_t>(chunk);
    const auto now = Clock::now();
    if (!last_progress || now - *last_progress >= kProgressInterval) {
      last_progress = now;
      Json fields = file_fields(choice, file, index, count);
      fields["fileBytesDownloaded"] = file_bytes;
      fields["fileBytesTotal"] = optional_json(file_total);
      progress.emit("file_progress", fields);
    }
  };
  // Bytes kept from an interrupted transfer count as this file's progress.
  hub::DownloadControl control;
  control.expected_size = expected;
  control.expected_sha256 = entry.sha256;
  control.resume = true;
  control.on_resume = [&](std::int64_t kept) {
    file_bytes += kept;
    progress.downloaded += kept;
  };
  try {
    hub::download_file(hub::file_url(choice.repo_id, plan.revision, file), hub::standard_headers(),
                       target_path, on_chunk, hub::download_http_options(), control);
  } catch (const hub::HttpError& error) {
    // The event carries revision, file and status, which the exception thrown below does not: run
    // turns that into a message alone. Exceptions of unrelated types pass through without a
    // hub_error event.
    const HubFailure failure{plan.revision, file, error.status,
                             hub_failure_message(choice.repo_id, plan.revision, file, error)};
    emit_hub_failure(choice, failure, progress);
    throw std::runtime_error(failure.message);
  }
  register_length(std::nullopt);
  Json done = file_fields(choice, file, index, count);
  done["fileBytesDownloaded"] = file_bytes;
  done["fileBytesTotal"] = optional_json(file_total);
  progress.emit("file_done", done);
}

// The counters advance by the planned size where there is one, while fileBytesDownloaded is the
// size found on disk. A null source means that the file was already in this snapshot, and the
// member is then left out.
void emit_cached(const TargetChoice& choice, const hub::ManifestFile& entry, const fs::path& path,
                 std::size_t index, std::size_t count, const char* source, Progress& progress) {
  progress.count_present(path, entry.size);
  Json done = file_fields(choice, entry.path, index, count);
  done["cached"] = true;
  if (source) done["source"] = source;
  done["fileBytesDownloaded"] = present_size(path).value_or(0);
  done["fileBytesTotal"] = optional_json(entry.size);
  progress.emit("file_done", done);
}

// refs/<branch> for an asked branch other than main, else refs/main (only ever a commit).
void write_ref(const TargetChoice& choice, const fs::path& repo_path, const std::string& revision) {
  if (!hub::is_commit_hash(revision)) return;
  // Asked for dev, the commit is written to refs/dev. Asked for nothing, for main or for a bare
  // commit, it is written to refs/main, where a later check without a revision looks first.
  const bool branch = choice.revision && !hub::is_commit_hash(*choice.revision) && *choice.revision != "main";
  try {
    common::write_file_atomic(repo_path / "refs" / (branch ? *choice.revision : std::string("main")),
                              revision);
  } catch (const std::exception&) {
    // The snapshot is still found as the last one by name; a missing ref is not an error.
  }
}

// Brings one snapshot up to its plan and returns the status record read back from disk. The order
// matters: lock, manifest, inspection, files, ref, and a final inspection. An exception from a
// file leaves the ref untouched, while the manifest keeps what was recorded for the files before
// it.
Json download_target(const TargetChoice& choice, const DownloadPlan& plan, const fs::path& cache_dir,
                     bool force, Progress& progress) {
  // These failures did not prevent the plan, so they are only reported; those that did arrive as a
  // PlanError in run_download.
  for (const auto& failure : plan.failures) emit_hub_failure(choice, failure, progress);
  // The lock must be a named object: it is held until the function returns and so covers the
  // manifest, the files and the ref. A temporary would be released at the end of this statement.
  const hub::SnapshotLock lock(cache_dir, choice.repo_id, plan.revision);
  const fs::path repo_path = hub::repo_dir(cache_dir, choice.repo_id);
  const fs::path snapshot = repo_path / "snapshots" / plan.revision;
  // From here on the plan is the snapshot's table: a later check judges it by the same sizes.
  hub::SnapshotManifest manifest = manifest_of_plan(choice, plan, repo_path);
  // The manifest has to be on disk before the inspection, because inspect_snapshot reads it back
  // through expectations_for and does not see the object held here.
  hub::write_manifest(repo_path, manifest);

  std::error_code ec;
  const auto existing = fs::is_directory(snapshot, ec) ? std::optional<fs::path>(snapshot) : std::nullopt;
  SnapshotState state = inspect_snapshot(choice, cache_dir, existing);
  save_stamps(repo_path, manifest, state.expected);
  if (status_record(choice, state)["ready"].get<bool>() && !force) {
    // The plan's bytes are already in the shared total, so a skipped target has to be counted as
    // downloaded, or the percentage could not reach 100.
    for (const auto& entry : manifest.files) progress.count_present(snapshot / entry.path, entry.size);
    Json fields = target_fields(choice);
    fields["reason"] = "already_ready";
    progress.emit("model_skip", fields);
    // The ref is written even though no file changed, because the snapshot may have been fetched
    // under another revision name and the asked one may have no ref yet.
    write_ref(choice, repo_path, plan.revision);
    // The record is built again because write_ref may have changed the commit it reports.
    return status_record(choice, state);
  }

  fs::create_directories(cache_dir);
  fs::create_directories(snapshot);
  Json start = target_fields(choice);
  start["totalFiles"] = plan.files.size();
  progress.emit("model_start", start);

  const std::size_t count = manifest.files.size();
  for (std::size_t i = 0; i < count; ++i) {
    hub::ManifestFile& entry = manifest.files[i];
    const fs::path target_path = snapshot / entry.path;
    fs::create_directories(target_path.parent_path());
    // Three sources are tried in order: the file already in the snapshot, the user's own hub
    // cache, then the network. The force flag rules out only the first, so a forced download can
    // still be served from the user's cache.
    if (!force && !hub::file_problem(target_path, entry)) {
      emit_cached(choice, entry, target_path, i + 1, count, nullptr, progress);
    } else if (take_from_user_cache(choice, plan.revision, entry, cache_dir, target_path)) {
      emit_cached(choice, entry, target_path, i + 1, count, "userHubCache", progress);
    } else {
      download_one_file(choice, plan, target_path, entry, i + 1, progress);
    }
    // A size the plan did not know is taken from the file itself, which gives later checks
    // something to compare with. Only entries with a digest get a stamp.
    if (!entry.size) entry.size = present_size(target_path);
    if (entry.sha256) entry.verified = hub::file_stamp(target_path);
    // Saving after each file means that a break during the fourth of ten files keeps the sizes and
    // stamps of the first three.
    hub::write_manifest(repo_path, manifest);
  }

  write_ref(choice, repo_path, plan.revision);
  // Readiness is judged afresh from the disk and not assumed from a loop that ran to its end, so
  // model_done can report false.
  const Json after = status_record(choice, inspect_snapshot(choice, cache_dir, snapshot));
  Json done = target_fields(choice);
  done["ready"] = after["ready"];
  progress.emit("model_done", done);
  return after;
}

std::vector<std::string> not_ready(const Json& records) {
  std::vector<std::string> missing;
  for (const auto& record : records) {
    if (!record["ready"].get<bool>()) missing.push_back(record["target"].get<std::string>());
  }
  return missing;
}

// The pinned repositories and the chosen ones.
std::vector<std::string> repo_ids(const std::vector<TargetChoice>& choices) {
  std::vector<std::string> ids;
  for (const auto& model : model_definitions()) ids.push_back(model.repo_id);
  for (const auto& choice : choices) {
    if (!choice.pinned()) ids.push_back(choice.repo_id);
  }
  return ids;
}

Json run_check(const std::vector<std::string>& targets, const std::vector<TargetChoice>& choices,
               const fs::path& cache_dir) {
  Json records = Json::array();
  for (const auto& choice : choices) records.push_back(check_target(choice, cache_dir));
  const auto missing = not_ready(records);
  Json answer = Json::object();
  // A check that ran is ok even when models are missing; ready and missingTargets carry the
  // result. In the answer to a download, by contrast, ok follows readiness.
  answer["ok"] = true;
  answer["action"] = "check";
  answer["cachePath"] = cache_dir.string();
  answer["targets"] = names_json(targets);
  answer["ready"] = missing.empty();
  answer["missingTargets"] = names_json(missing);
  answer["models"] = records;
  return answer;
}

// With the hub's offline switch on, a download is a check that fails unless every target is ready.
Json offline_download_records(const std::vector<TargetChoice>& choices, const fs::path& cache_dir,
                              Progress& progress) {
  Json records = Json::array();
  for (const auto& choice : choices) {
    const SnapshotState state = inspect_snapshot(
        choice, cache_dir, wanted_snapshot(choice, hub::repo_dir(cache_dir, choice.repo_id)));
    Json record = status_record(choice, state);
    // The first target that is not ready ends the whole request. Its detail joins file names with
    // commas and then adds the problems after semicolons, as in "config.json, v3_vocab.txt; "
    // followed by the reason.
    if (!record["ready"].get<bool>()) {
      std::string detail;
      for (const auto& name : state.missing) detail += (detail.empty() ? "" : ", ") + name;
      for (const auto& problem : state.expected.problems) detail += (detail.empty() ? "" : "; ") + problem;
      throw std::runtime_error("HF_HUB_OFFLINE is set, and " + choice.model->target + " (" + choice.repo_id +
                               ") is not ready in the cache " + cache_dir.string() +
                               (detail.empty() ? std::string() : " (missing: " + detail + ")") +
                               "; nothing is downloaded while offline.");
    }
    // A ready record implies a snapshot, so the optional dereferenced below has a value.
    for (const auto& entry : state.expected.files)
      progress.count_present(*state.snapshot / entry.path, entry.size);
    Json fields = target_fields(choice);
    fields["reason"] = "already_ready";
    progress.emit("model_skip", fields);
    records.push_back(std::move(record));
  }
  return records;
}

// Runs the whole download and derives ok from the records, not from the absence of exceptions.
// Offline it fetches nothing and only confirms the targets. Online, every plan is made before the
// first target is filled, so a target that cannot be planned stops the request before
// download_target has run for any of them.
Json run_download(const std::vector<std::string>& targets, const std::vector<TargetChoice>& choices,
                  const fs::path& cache_dir, bool force, const EventSink& emit) {
  Progress progress(emit);
  Json plan_fields = Json::object();
  plan_fields["targets"] = names_json(targets);
  Json records = Json::array();
  if (hub::offline_mode()) {
    progress.emit("download_plan", plan_fields);
    records = offline_download_records(choices, cache_dir, progress);
  } else {
    remove_stale_leftovers(cache_dir, repo_ids(choices));
    std::vector<DownloadPlan> plans;
    for (const auto& choice : choices) {
      try {
        plans.push_back(make_download_plan(choice));
      } catch (const PlanError& error) {
        // The single failures go out as events here, because only the exception's message reaches
        // the final answer.
        for (const auto& failure : error.failures) emit_hub_failure(choice, failure, progress);
        throw;
      }
      // An unknown size adds 0 for now and joins the total once the file is found or its length is
      // announced: sizes of 138, unknown and 198 start the total at 336.
      for (const auto& file : plans.back().files) progress.total += file.size.value_or(0);
    }
    progress.emit("download_plan", plan_fields);
    // Plans were appended in the order of the choices, so one index serves both lists.
    for (std::size_t i = 0; i < choices.size(); ++i) {
      records.push_back(download_target(choices[i], plans[i], cache_dir, force, progress));
    }
  }
  const auto missing = not_ready(records);
  Json done = Json::object();
  done["ok"] = missing.empty();
  done["missingTargets"] = names_json(missing);
  progress.emit("download_done", done);

  Json answer = Json::object();
  answer["ok"] = missing.empty();
  answer["action"] = "download";
  answer["cachePath"] = cache_dir.string();
  answer["targets"] = names_json(targets);
  answer["ready"] = missing.empty();
  answer["missingTargets"] = names_json(missing);
  answer["downloadedBytes"] = progress.downloaded;
  answer["totalBytes"] = progress.total;
  answer["models"] = records;
  return answer;
}

// Values that are not text are turned into text, so a number where a name belongs is handled as an
// unknown name and not as a type error.
std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : common::plain_text(value);
}

}  // namespace

// The list is built once and never changes, so the pointers kept in each TargetChoice stay valid.
// Its order is the default order of targets. The sizes are exact byte counts that a check relies
// on when a pinned snapshot has no manifest, so a change of revision needs the matching sizes.
const std::vector<ModelDefinition>& model_definitions() {
  static const std::vector<ModelDefinition> kModels = {
      {"asr",
       "kestrovin/gigaam-v3-onnx",
       "98d41fb4a121e12908195dde243e52d282bbc89d",
       {{"config.json", 138}, {"v3_ctc.onnx", 885264128}, {"v3_vocab.txt", 198}}},
      {"semantic",
       "ai-forever/ru-en-RoSBERTa",
       "89fb1651989adbb1cfcfdedafd7d102951ad0555",
       {{"config.json", 715},
        {"config_sentence_transformers.json", 241},
        {"modules.json", 349},
        {"model.safetensors", 1614876488},
        {"tokenizer.json", 5986394},
        {"tokenizer_config.json", 1211},
        {"special_tokens_map.json", 958},
        {"vocab.json", 2494898},
        {"merges.txt", 1816167},
        {"1_Pooling/config.json", 297}}},
  };
  return kModels;
}

// The comparison is exact, so the name must already be trimmed and in lower case, as read_targets
// leaves it. An unknown name gives null.
const ModelDefinition* find_definition(const std::string& target) {
  for (const auto& model : model_definitions()) {
    if (model.target == target) return &model;
  }
  return nullptr;
}

// Takes the first argument after the program name as either a bare word or JSON, so " Download "
// becomes {"action": "download"}. Text that is not a JSON object gives an empty object and no
// error, which the readers below turn into a check of all targets in the default cache.
Json read_payload(const Argv& argv) {
  if (argv.size() < 2) return Json::object();
  const std::string word = common::lower(common::trim(argv[1]));
  if (word == "check" || word == "download") {
    Json payload = Json::object();
    payload["action"] = word;
    return payload;
  }
  Json parsed = common::parse_json_or_discarded(argv[1]);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

std::string read_action(const Json& payload) {
  const std::string action = common::lower(common::trim(text_of(common::member(payload, "action"))));
  return action.empty() ? "check" : action;
}

// Accepts a list or a single value and keeps the first occurrence of each known name: ["ASR ",
// "asr", "foo"] gives just asr. Unknown names are dropped without an error, and when nothing is
// left, as with ["foo"], all defined targets are used.
std::vector<std::string> read_targets(const Json& payload) {
  const Json& given = common::member(payload, "targets");
  std::vector<std::string> names;
  auto add = [&names](const Json& item) {
    const std::string name = common::lower(common::trim(text_of(item)));
    if (find_definition(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  if (given.is_array()) {
    for (const auto& item : given) add(item);
  } else if (!given.is_null()) {
    add(given);
  }
  if (names.empty()) {
    for (const auto& model : model_definitions()) names.push_back(model.target);
  }
  return names;
}

fs::path read_cache_path(const Json& payload) {
  const std::string given = common::trim(text_of(common::member(payload, "cachePath")));
  fs::path path = common::absolute_path(given.empty() ? common::default_model_cache_dir() : fs::path(given));
  // "/a/b/" and "/a/b/." name the directory "/a/b", which is how the answer reports it.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // A root such as "/" has no file name either, but it has no relative part, so the step above
  // leaves it as it is.
  return path;
}

const std::vector<std::string>& embedding_folder_files() {
  static const std::vector<std::string> kFiles = {"config.json",
                                                  "modules.json",
                                                  "model.safetensors",
                                                  "tokenizer.json",
                                                  "tokenizer_config.json",
                                                  "special_tokens_map.json",
                                                  "sentence_bert_config.json",
                                                  "config_sentence_transformers.json",
                                                  "1_Pooling/config.json",
                                                  "sentencepiece.bpe.model",
                                                  "vocab.json",
                                                  "merges.txt",
                                                  "vocab.txt"};
  return kFiles;
}

// Lists what an asr repository that is not pinned must contain. The pinned one takes its names
// from the table in model_definitions, so a change to the recogniser's files concerns both places.
const std::vector<std::string>& recogniser_files() {
  static const std::vector<std::string> kFiles = {"config.json", "v3_ctc.onnx", "v3_vocab.txt"};
  return kFiles;
}

// Pairs each target with its repository and revision. The targets must be names that
// find_definition knows, as read_targets guarantees, because the model pointer is used without a
// null test. An absent, null or blank override means the default.
std::vector<TargetChoice> read_choices(const Json& payload, const std::vector<std::string>& targets) {
  // The member of `key` for each target, keyed by the trimmed, lower-cased target name.
  const auto per_target = [&payload](const char* key) {
    std::vector<std::pair<std::string, std::string>> out;
    const Json& given = common::member(payload, key);
    if (given.is_null()) return out;
    if (!given.is_object())
      throw std::runtime_error(std::string(key) + " must be an object of target names.");
    for (const auto& [name, value] : given.items()) {
      if (value.is_null()) continue;
      if (!value.is_string())
        throw std::runtime_error(std::string(key) + "." + name + " must be a text, not " +
                                 common::dump_compact(value) + ".");
      const std::string text = common::trim(value.get<std::string>());
      // Names are normalised like the targets, so a key "ASR" applies to asr. If two keys become
      // the same name, lookup takes the one that comes first.
      if (!text.empty()) out.emplace_back(common::lower(common::trim(name)), text);
    }
    return out;
  };
  const auto repos = per_target("repos");
  const auto revisions = per_target("revisions");
  const auto lookup = [](const auto& pairs, const std::string& target) -> std::optional<std::string> {
    for (const auto& [name, value] : pairs) {
      if (name == target) return value;
    }
    return std::nullopt;
  };
  std::vector<TargetChoice> choices;
  for (const auto& target : targets) {
    TargetChoice choice;
    choice.model = find_definition(target);
    choice.repo_id = lookup(repos, target).value_or(choice.model->repo_id);
    // Repository id and revision later become parts of cache paths and download addresses, so both
    // are validated here, before anything is built from them.
    if (!hub::is_valid_repo_id(choice.repo_id)) {
      throw std::runtime_error("repos." + target + " is not a repository id (owner/name): " +
                               common::dump_compact(Json(choice.repo_id)) + ".");
    }
    choice.revision = lookup(revisions, target);
    if (choice.revision && !hub::is_valid_revision(*choice.revision)) {
      throw std::runtime_error("revisions." + target + " is not a commit or branch name: " +
                               common::dump_compact(Json(*choice.revision)) + ".");
    }
    choices.push_back(std::move(choice));
  }
  return choices;
}

Json check_target(const TargetChoice& choice, const fs::path& cache_dir) {
  const fs::path repo_path = hub::repo_dir(cache_dir, choice.repo_id);
  return status_record(choice, inspect_snapshot(choice, cache_dir, wanted_snapshot(choice, repo_path)));
}

std::size_t remove_stale_leftovers(const fs::path& cache_dir, const std::vector<std::string>& repo_ids) {
  // Age is the only sign that a .part or .tmp file has been abandoned: a younger one may belong to
  // a transfer that is still running, so it stays.
  const auto cutoff = fs::file_time_type::clock::now() - kLeftoverAge;
  std::size_t removed = 0;
  for (const auto& repo_id : repo_ids) {
    const fs::path repo = hub::repo_dir(cache_dir, repo_id);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a repository directory that is a symbolic link
    // is passed over and not entered.
    if (!fs::is_directory(fs::symlink_status(repo, ec))) continue;
    // Symbolic links are neither followed nor removed: only files of the cache itself go.
    for (fs::recursive_directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
      // Errors on a single file have their own code, so they skip that file only. An error in ec
      // ends the walk of this repository, and the next one is still handled.
      std::error_code file_ec;
      const std::string name = it->path().filename().string();
      const bool leftover = common::ends_with(name, ".part") || common::ends_with(name, ".tmp");
      if (!leftover || !it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
      const auto written = fs::last_write_time(it->path(), file_ec);
      if (!file_ec && written < cutoff && fs::remove(it->path(), file_ec)) ++removed;
    }
  }
  return removed;
}

Json run(const Json& payload, const EventSink& emit) {
  const std::string action = read_action(payload);
  if (action != "check" && action != "download") {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["message"] = "Unsupported action.";
    answer["action"] = action;
    return answer;
  }
  // Declared outside the try block so that the failure answer can name the cache. The path is read
  // first for the same reason: an error in the targets or choices still reports it, and only a
  // failure in reading the path itself leaves it empty.
  fs::path cache_dir;
  try {
    cache_dir = read_cache_path(payload);
    const auto targets = read_targets(payload);
    const auto choices = read_choices(payload, targets);
    if (action == "check") return run_check(targets, choices, cache_dir);
    return run_download(targets, choices, cache_dir, common::truthy(common::member(payload, "forceDownload")),
                        emit);
  } catch (const std::exception& error) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["message"] = std::string(error.what());
    answer["action"] = action;
    answer["cachePath"] = cache_dir.string();
    return answer;
  }
}

Json main(const Argv& argv) {
  // Events and the final answer share standard output, and the marker in front of an event line
  // tells them apart. The flush after each line lets a host reading through a pipe see progress as
  // it happens and not when a buffer fills.
  const EventSink print_event = [](const Json& event) {
    std::cout << kEventMarker << common::dump_stdout(event) << '\n';
    std::cout.flush();
  };
  common::emit_stdout(run(read_payload(argv), print_event));
  // The answer has already gone out through emit_stdout, so it is not returned as well.
  return nullptr;
}

}  // namespace sonotrim::model_manager
