#include "commands/model_manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "hub/hub_client.hpp"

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
    if (emit_) emit_(line);
  }

  // A file already on disk counts as downloaded; a size the plan did not know joins the total.
  void count_present(const fs::path& path, const std::optional<std::int64_t>& expected) {
    const auto size = present_size(path);
    if (!size || *size <= 0) return;
    if (expected) {
      downloaded += *expected;
    } else {
      total += *size;
      downloaded += *size;
    }
  }

 private:
  const EventSink& emit_;
};

Json file_fields(const ModelDefinition& model, const std::string& file, std::size_t index,
                 std::size_t count) {
  Json fields = Json::object();
  fields["target"] = model.target;
  fields["repoId"] = model.repo_id;
  fields["file"] = file;
  fields["index"] = index;
  fields["total"] = count;
  return fields;
}

// Streams one file of the plan into the snapshot, with file_start/file_progress/file_done.
void download_one_file(const ModelDefinition& model, const DownloadPlan& plan, const fs::path& target_path,
                       const std::string& file, const std::optional<std::int64_t>& expected,
                       std::size_t index, Progress& progress) {
  const std::size_t count = plan.files.size();
  Json start = file_fields(model, file, index, count);
  start["fileBytesTotal"] = optional_json(expected);
  progress.emit("file_start", start);

  std::optional<std::int64_t> file_total = expected;
  bool length_registered = false;
  std::int64_t file_bytes = 0;
  std::optional<Clock::time_point> last_progress;
  auto register_length = [&](const std::optional<std::int64_t>& announced) {
    if (length_registered) return;
    length_registered = true;
    if (!file_total && announced) {
      file_total = *announced;
      progress.total += *announced;
    }
  };
  auto on_chunk = [&](std::size_t chunk, std::optional<std::int64_t> announced) {
    register_length(announced);
    file_bytes += static_cast<std::int64_t>(chunk);
    progress.downloaded += static_cast<std::int64_t>(chunk);
    const auto now = Clock::now();
    if (!last_progress || now - *last_progress >= kProgressInterval) {
      last_progress = now;
      Json fields = file_fields(model, file, index, count);
      fields["fileBytesDownloaded"] = file_bytes;
      fields["fileBytesTotal"] = optional_json(file_total);
      progress.emit("file_progress", fields);
    }
  };
  // Bytes kept from an interrupted transfer count as this file's progress.
  hub::DownloadControl control;
  control.expected_size = expected;
  control.resume = true;
  control.on_resume = [&](std::int64_t kept) {
    file_bytes += kept;
    progress.downloaded += kept;
  };
  hub::download_file(hub::file_url(model.repo_id, plan.revision, file), hub::standard_headers(), target_path,
                     on_chunk, hub::HttpOptions{}, control);
  register_length(std::nullopt);
  Json done = file_fields(model, file, index, count);
  done["fileBytesDownloaded"] = file_bytes;
  done["fileBytesTotal"] = optional_json(file_total);
  progress.emit("file_done", done);
}

Json download_target(const ModelDefinition& model, const DownloadPlan& plan, const fs::path& cache_dir,
                     bool force, Progress& progress) {
  const Json status = check_target(model, cache_dir, &plan);
  if (status["ready"].get<bool>() && !force) {
    const fs::path snapshot = status["snapshotPath"].get<std::string>();
    for (const auto& [file, expected] : plan.files) progress.count_present(snapshot / file, expected);
    Json fields = Json::object();
    fields["target"] = model.target;
    fields["repoId"] = model.repo_id;
    fields["reason"] = "already_ready";
    progress.emit("model_skip", fields);
    return status;
  }

  const fs::path repo_path = hub::repo_dir(cache_dir, model.repo_id);
  const fs::path snapshot = repo_path / "snapshots" / plan.revision;
  fs::create_directories(cache_dir);
  fs::create_directories(snapshot);
  Json start = Json::object();
  start["target"] = model.target;
  start["repoId"] = model.repo_id;
  start["totalFiles"] = plan.files.size();
  progress.emit("model_start", start);

  std::size_t index = 0;
  for (const auto& [file, expected] : plan.files) {
    ++index;
    const fs::path target_path = snapshot / file;
    fs::create_directories(target_path.parent_path());
    const auto present = present_size(target_path);
    if (!force && present && *present > 0 && (!expected || *present == *expected)) {
      progress.count_present(target_path, expected);
      Json done = file_fields(model, file, index, plan.files.size());
      done["cached"] = true;
      done["fileBytesDownloaded"] = *present;
      done["fileBytesTotal"] = optional_json(expected);
      progress.emit("file_done", done);
      continue;
    }
    download_one_file(model, plan, target_path, file, expected, index, progress);
  }

  if (hub::is_commit_hash(plan.revision)) {
    try {
      common::write_file_atomic(repo_path / "refs" / "main", plan.revision);
    } catch (const std::exception&) {
      // The snapshot is still found as the last one by name; a missing ref is not an error.
    }
  }
  Json after = check_target(model, cache_dir, &plan);
  Json done = Json::object();
  done["target"] = model.target;
  done["repoId"] = model.repo_id;
  done["ready"] = after["ready"];
  progress.emit("model_done", done);
  return after;
}

std::vector<const ModelDefinition*> definitions_of(const std::vector<std::string>& targets) {
  std::vector<const ModelDefinition*> models;
  for (const auto& target : targets) models.push_back(find_definition(target));
  return models;
}

std::vector<std::string> not_ready(const Json& records) {
  std::vector<std::string> missing;
  for (const auto& record : records) {
    if (!record["ready"].get<bool>()) missing.push_back(record["target"].get<std::string>());
  }
  return missing;
}

Json run_check(const std::vector<std::string>& targets, const fs::path& cache_dir) {
  Json records = Json::array();
  for (const auto* model : definitions_of(targets)) records.push_back(check_target(*model, cache_dir));
  const auto missing = not_ready(records);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["action"] = "check";
  answer["cachePath"] = cache_dir.string();
  answer["targets"] = names_json(targets);
  answer["ready"] = missing.empty();
  answer["missingTargets"] = names_json(missing);
  answer["models"] = records;
  return answer;
}

Json run_download(const std::vector<std::string>& targets, const fs::path& cache_dir, bool force,
                  const EventSink& emit) {
  remove_stale_leftovers(cache_dir);
  const auto models = definitions_of(targets);
  std::vector<DownloadPlan> plans;
  Progress progress(emit);
  for (const auto* model : models) {
    plans.push_back(make_download_plan(*model));
    for (const auto& file : plans.back().files) progress.total += file.second.value_or(0);
  }
  Json plan_fields = Json::object();
  plan_fields["targets"] = names_json(targets);
  progress.emit("download_plan", plan_fields);

  Json records = Json::array();
  for (std::size_t i = 0; i < models.size(); ++i) {
    records.push_back(download_target(*models[i], plans[i], cache_dir, force, progress));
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

std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : common::plain_text(value);
}

}  // namespace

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

const ModelDefinition* find_definition(const std::string& target) {
  for (const auto& model : model_definitions()) {
    if (model.target == target) return &model;
  }
  return nullptr;
}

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
  return path;
}

Json check_target(const ModelDefinition& model, const fs::path& cache_dir, const DownloadPlan* plan) {
  const fs::path repo_path = hub::repo_dir(cache_dir, model.repo_id);
  const auto commit = hub::read_ref_main(repo_path);
  const auto snapshot = hub::choose_snapshot(repo_path);
  const std::string revision = snapshot ? snapshot->filename().string() : std::string();
  Json required = Json::array();
  Json missing = Json::array();
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    const auto& [file, fallback_size] = model.files[i];
    required.push_back(file);
    std::optional<std::int64_t> expected;
    if (plan && revision == plan->revision) {
      expected = plan->files[i].second;
    } else if (revision == model.fallback_revision && fallback_size > 0) {
      expected = fallback_size;
    }
    const auto present = snapshot ? present_size(*snapshot / file) : std::nullopt;
    if (!present || (expected && *present != *expected)) missing.push_back(file);
  }
  Json record = Json::object();
  record["target"] = model.target;
  record["repoId"] = model.repo_id;
  record["repoPath"] = repo_path.string();
  record["commit"] = commit ? Json(*commit) : Json(nullptr);
  record["snapshotPath"] = snapshot ? Json(snapshot->string()) : Json(nullptr);
  record["requiredFiles"] = required;
  record["missingFiles"] = missing;
  record["ready"] = missing.empty();
  return record;
}

std::size_t remove_stale_leftovers(const fs::path& cache_dir) {
  const auto cutoff = fs::file_time_type::clock::now() - kLeftoverAge;
  std::size_t removed = 0;
  for (const auto& model : model_definitions()) {
    const fs::path repo = hub::repo_dir(cache_dir, model.repo_id);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(repo, ec))) continue;
    // Symbolic links are neither followed nor removed: only files of the cache itself go.
    for (fs::recursive_directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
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

DownloadPlan make_download_plan(const ModelDefinition& model) {
  DownloadPlan plan;
  plan.revision = model.fallback_revision;
  for (const auto& [file, size] : model.files) {
    plan.files.emplace_back(file, size > 0 ? std::optional<std::int64_t>(size) : std::nullopt);
  }
  try {
    const hub::RepoInfo info = hub::model_info(model.repo_id, "main");
    const std::string sha = common::trim(info.sha);
    if (hub::is_commit_hash(sha)) {
      plan.revision = sha;
    } else if (!sha.empty()) {
      std::cerr << "[SOTrim][model-manager] ignoring revision that is not a commit identifier for "
                << model.repo_id << "\n";
    }
    for (const auto& sibling : info.siblings) {
      if (!sibling.size || *sibling.size <= 0) continue;
      for (auto& [file, size] : plan.files) {
        if (file == sibling.rfilename) size = *sibling.size;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "[SOTrim][model-manager] metadata query failed for " << model.repo_id << ": " << error.what()
              << "\n";
  }
  return plan;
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
  fs::path cache_dir;
  try {
    cache_dir = read_cache_path(payload);
    const auto targets = read_targets(payload);
    if (action == "check") return run_check(targets, cache_dir);
    return run_download(targets, cache_dir, common::truthy(common::member(payload, "forceDownload")), emit);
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
  const EventSink print_event = [](const Json& event) {
    std::cout << kEventMarker << common::dump_stdout(event) << '\n';
    std::cout.flush();
  };
  common::emit_stdout(run(read_payload(argv), print_event));
  return nullptr;
}

}  // namespace sonotrim::model_manager
