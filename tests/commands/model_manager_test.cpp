/*
 * Runs the model manager's payload reading, cache check and download against temporary cache
 * folders and a small local HTTP server that plays the hub. A typical download test prepares the
 * server, points HF_ENDPOINT at it for the length of a scope, calls run with a JSON payload, and
 * then compares four things: the returned answer, the events collected by the sink, the files in
 * the cache and the requests the server logged. Several tests make successive runs over one cache,
 * where each step relies on the state the one before left behind.
 */
#include "commands/model_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/files.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "embedding/encoder/sentence_encoder.hpp"
#include "hub/snapshot_manifest.hpp"
#include "support/local_http_server.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::model_manager {
namespace {

namespace fs = std::filesystem;
using sonotrim::testing::HttpRequest;
using sonotrim::testing::HttpResponse;
using sonotrim::testing::LocalHttpServer;
using sonotrim::testing::pattern_body;
using sonotrim::testing::ScopedEnv;

// The commits the fake hub reports for its two models. They have 40 hex digits, as the manager
// takes nothing of another shape for a commit.
constexpr const char* kAsrRevision = "0123456789abcdef0123456789abcdef01234567";
// The commit built into the manager for the asr target, used when the hub names no usable one. It
// has to follow the built-in value.
constexpr const char* kAsrFallback = "98d41fb4a121e12908195dde243e52d282bbc89d";
constexpr const char* kSemanticRevision = "fedcba9876543210fedcba9876543210fedcba98";

// A hub with small versions of both models. v3_ctc.onnx is larger than one chunk and is served
// through a redirect; v3_vocab.txt is served without content-length.
class FakeHub {
 public:
  // The handler captures this object's address, so the hub must stay where it was built. Tests
  // construct it before the ScopedEnv that publishes its address.
  FakeHub() : server_([this](const HttpRequest& request) { return answer(request); }) {
    contents_["kestrovin/gigaam-v3-onnx"] = {{"config.json", R"({"model": "tiny"})"},
                                             {"v3_ctc.onnx", pattern_body(2 * 1048576 + 777)},
                                             {"v3_vocab.txt", "a 0\nb 1\n"}};
    auto& semantic = contents_["ai-forever/ru-en-RoSBERTa"];
    // The file list comes from the manager's own definition, so it follows changes there. The
    // bodies are short texts, and the built-in sizes are not used.
    for (const auto& [file, size] : find_definition("semantic")->files) semantic[file] = "content of " + file;
    shas_["kestrovin/gigaam-v3-onnx"] = kAsrRevision;
    shas_["ai-forever/ru-en-RoSBERTa"] = kSemanticRevision;
  }

  std::string url() const { return server_.url(); }
  // The setters change what answer() reads, so they are called before the run they are meant for.
  void set_sha(const std::string& repo, const std::string& sha) { shas_[repo] = sha; }
  void fail_file(const std::string& file) { failing_ = file; }
  void set_file(const std::string& repo, const std::string& file, std::string body) {
    contents_[repo][file] = std::move(body);
  }
  // An unknown name is created by the lookup, with an empty body, and would then appear in the
  // hub's listing.
  const std::string& content(const std::string& repo, const std::string& file) {
    return contents_[repo][file];
  }
  // The metadata reports `size` for the file while its body stays what it is.
  void report_size(const std::string& file, std::int64_t size) { reported_[file] = size; }
  // The file's body is the generated pattern of `size` bytes.
  void generate(const std::string& file, std::int64_t size) { generated_[file] = size; }
  // Range requests get the rest of the file (206).
  void serve_ranges() { ranges_ = true; }
  // The listing names the files without sizes; each file's HEAD tells its size.
  void bare_listing() { bare_listing_ = true; }
  // The file's answers carry this ETag (the hub's SHA-256 of a file kept in LFS).
  void set_etag(const std::string& file, const std::string& etag) { etags_[file] = etag; }
  // The branch resolves to the repository's sha.
  void add_branch(const std::string& name) { branches_.insert(name); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

  // The file downloads the hub served, as "repo@revision:file".
  std::vector<std::string> downloads() const {
    // Entries are the request targets as received, for example
    // "/owner/name/resolve/<commit>/config.json". HEAD and metadata requests are left out, and a
    // redirected file counts once because its second request goes to /blobs/.
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (request.method == "GET" && request.target.find("/resolve/") != std::string::npos)
        out.push_back(request.target);
    }
    return out;
  }

 private:
  // Serves three kinds of address: a repository's metadata, a file under /resolve/, and the
  // storage address that the large file redirects to. A break leaves the loop over the
  // repositories and so ends in the 404 at the bottom.
  HttpResponse answer(const HttpRequest& request) {
    HttpResponse response;
    const std::string& path = request.target;
    for (auto& [repo, files] : contents_) {
      const std::string meta_prefix = "/api/models/" + repo + "/revision/";
      if (path.rfind(meta_prefix, 0) == 0 && common::ends_with(path, "?blobs=true")) {
        // The 11 is the length of "?blobs=true"; what remains between prefix and suffix is the
        // revision, such as "dev".
        const std::string revision = path.substr(meta_prefix.size(), path.size() - meta_prefix.size() - 11);
        // Only "main", the repository's current sha and added branches exist; anything else is a
        // 404, like an unknown revision.
        if (revision != "main" && revision != shas_[repo] && !branches_.count(revision)) break;
        Json meta = {{"sha", shas_[repo]}, {"siblings", Json::array()}};
        for (const auto& [file, body] : files) {
          // A reported size wins over a generated one, and that over the body's length, so a test
          // can make the listing disagree with what is sent.
          const std::int64_t size = reported_.count(file)    ? reported_[file]
                                    : generated_.count(file) ? generated_[file]
                                                             : static_cast<std::int64_t>(body.size());
          // Like the hub this runs against today: a listing without sizes, when asked for.
          if (bare_listing_) {
            meta["siblings"].push_back({{"rfilename", file}});
          } else {
            meta["siblings"].push_back({{"rfilename", file}, {"size", size}});
          }
        }
        // The two built-in repositories list a README.md they hold no content for, so a manager
        // that fetched everything listed would run into a 404.
        meta["siblings"].push_back({{"rfilename", "README.md"}, {"size", 10}});
        response.body = meta.dump();
        return response;
      }
      const std::string prefix = "/" + repo + "/resolve/";
      if (path.rfind(prefix, 0) == 0) {
        const std::string rest = path.substr(prefix.size());
        // Cutting at the first slash after the revision keeps subfolders:
        // "<commit>/1_Pooling/config.json" gives "1_Pooling/config.json". The revision itself is
        // not checked here.
        const std::string file = rest.substr(rest.find('/') + 1);
        if (!files.count(file) || file == failing_) break;
        // GET and HEAD alike are sent on to the storage address, so the client has to follow the
        // redirect to learn the size or get the body.
        if (file == "v3_ctc.onnx") {
          response.status = 302;
          response.location = "/blobs/" + repo + "/" + file;
          return response;
        }
        serve_body(response, files, file);
        // Only the GET leaves the length out. HEAD still tells it, or the size could not be
        // learned when the listing has none.
        response.send_length = file != "v3_vocab.txt" || request.method == "HEAD";
        // The value is sent in double quotes, as HTTP writes an ETag, so the reader has to strip
        // them before comparing digests.
        if (etags_.count(file)) response.headers.emplace_back("ETag", "\"" + etags_[file] + "\"");
        return response;
      }
      if (path == "/blobs/" + repo + "/v3_ctc.onnx") {
        serve_body(response, files, "v3_ctc.onnx");
        return response;
      }
    }
    response.status = 404;
    response.body = "not found";
    return response;
  }

  void serve_body(HttpResponse& response, std::map<std::string, std::string>& files,
                  const std::string& file) {
    // For a generated file only its size is handed to the server, so a test can offer 300 MB
    // without storing a body that large in this class.
    if (generated_.count(file)) {
      response.generated_size = generated_[file];
    } else {
      response.body = files[file];
    }
    response.serve_ranges = ranges_;
  }

  std::map<std::string, std::map<std::string, std::string>> contents_;
  std::map<std::string, std::string> shas_;
  std::map<std::string, std::int64_t> reported_;
  std::map<std::string, std::int64_t> generated_;
  bool ranges_ = false;
  bool bare_listing_ = false;
  std::map<std::string, std::string> etags_;
  std::set<std::string> branches_;
  std::string failing_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the maps
  // that answer() reads exist before the server and outlive it.
  LocalHttpServer server_;
};

struct Events {
  std::vector<Json> list;
  // The sink refers to this object, which must therefore outlive the run it is passed to and not
  // be moved meanwhile.
  EventSink sink() {
    return [this](const Json& event) { list.push_back(event); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["event"].get<std::string>());
    return out;
  }
  // Matching events keep their order of arrival, so an index into the result means the first,
  // second or later event of that name.
  std::vector<Json> of(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : list) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
};

// Keys in extra are added after the base keys and replace them when they have the same name.
Json download_payload(const fs::path& cache, Json extra = Json::object()) {
  Json payload = {{"action", "download"}, {"cachePath", cache.string()}};
  for (auto& [key, value] : extra.items()) payload[key] = value;
  return payload;
}

// The root has to exist, since the iterator throws on a missing folder. An empty result means that
// no partial download was left anywhere below it.
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> parts;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".part") parts.push_back(entry.path());
  }
  return parts;
}

TEST(ModelManagerPayload, FormsActionsAndTargets) {
  // The argument after the command name may be a bare word or a JSON object. The action is trimmed
  // and lowercased, and input that gives none (other text, an array, no argument) means the
  // harmless "check".
  EXPECT_EQ(read_action(read_payload({"model_manager", "  DownLoad \n"})), "download");
  EXPECT_EQ(read_action(read_payload({"model_manager", "check"})), "check");
  EXPECT_EQ(read_action(read_payload({"model_manager", "not json"})), "check");
  EXPECT_EQ(read_action(read_payload({"model_manager", "[1, 2]"})), "check");
  EXPECT_EQ(read_action(read_payload({"model_manager"})), "check");
  EXPECT_EQ(read_action(read_payload({"model_manager", R"({"action": " Purge "})"})), "purge");

  const std::vector<std::string> both{"asr", "semantic"};
  // Targets may be one string or a list. Names are trimmed and lowercased, unknown and repeated
  // ones are dropped, and the given order is kept: "semantic", "bogus", " Semantic" leaves
  // "semantic" alone. If nothing usable remains, both targets are taken.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {Json::object(), both},
      {{{"targets", " ASR "}}, {"asr"}},
      {{{"targets", {"semantic", "bogus", " Semantic"}}}, {"semantic"}},
      {{{"targets", Json::array()}}, both},
      {{{"targets", {"nothing"}}}, both},
      {{{"targets", {"semantic", "asr"}}}, {"semantic", "asr"}},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(read_targets(payload), expected) << payload.dump();
}

TEST(ModelManagerPayload, CachePathDefaultsFollowAppData) {
  common::TempDir dir;
  {
    ScopedEnv appdata("APPDATA", dir.path().string());
    EXPECT_EQ(read_cache_path(Json::object()), dir.path() / "SonoTrim" / "hf_cache");
    EXPECT_EQ(read_cache_path({{"cachePath", "   "}}), dir.path() / "SonoTrim" / "hf_cache");
  }
  {
    // An empty APPDATA counts as unset, so the path under HOME is used.
    ScopedEnv appdata("APPDATA", "");
    ScopedEnv home("HOME", dir.path().string());
    EXPECT_EQ(read_cache_path(Json::object()), dir.path() / ".cache" / "huggingface" / "hub");
  }
  // The text is trimmed first and then resolved against the current folder.
  EXPECT_EQ(read_cache_path({{"cachePath", " relative/cache "}}), fs::current_path() / "relative" / "cache");
  // Made absolute and normalised, without a trailing separator.
  const fs::path given = dir.path() / "a" / ".." / "cache";
  EXPECT_EQ(read_cache_path({{"cachePath", given.string() + "/"}}).string(), (dir.path() / "cache").string());
  EXPECT_EQ(read_cache_path({{"cachePath", given.string() + "/."}}).string(),
            (dir.path() / "cache").string());
  // The root is the one path that keeps its separator, because removing it would leave nothing.
  EXPECT_EQ(read_cache_path({{"cachePath", "/"}}).string(), "/");
}

TEST(ModelManagerCheck, EmptyCacheReportsEverythingMissing) {
  common::TempDir cache;
  // An empty sink is passed, as this test looks only at the answer.
  const Json answer = run({{"cachePath", cache.path().string()}}, {});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["action"], "check");
  EXPECT_EQ(answer["ready"], false);
  EXPECT_EQ(answer["missingTargets"], Json({"asr", "semantic"}));
  ASSERT_EQ(answer["models"].size(), 2u);
  const Json& asr = answer["models"][0];
  EXPECT_EQ(asr["repoPath"], (cache.path() / "models--kestrovin--gigaam-v3-onnx").string());
  EXPECT_EQ(asr["commit"], nullptr);
  EXPECT_EQ(asr["snapshotPath"], nullptr);
  EXPECT_EQ(asr["missingFiles"], asr["requiredFiles"]);
  EXPECT_EQ(answer["models"][1]["missingFiles"].size(), 10u);

  // A ref to a snapshot that is gone: the last snapshot by name is used.
  const fs::path repo = cache.path() / "models--kestrovin--gigaam-v3-onnx";
  fs::create_directories(repo / "snapshots" / "aaa");
  fs::create_directories(repo / "snapshots" / "bbb");
  // 138 bytes is the built-in size of config.json, so this file counts as present although it
  // holds only blanks.
  common::write_file_atomic(repo / "snapshots" / "bbb" / "config.json", std::string(138, ' '));
  common::write_file_atomic(repo / "refs" / "main", "ccc");
  const Json again = run({{"cachePath", cache.path().string()}, {"targets", "asr"}}, {});
  // The commit is still reported as the ref names it, while the files are looked up in "bbb", the
  // last of "aaa" and "bbb" by name.
  EXPECT_EQ(again["models"][0]["commit"], "ccc");
  EXPECT_EQ(again["models"][0]["snapshotPath"], (repo / "snapshots" / "bbb").string());
  EXPECT_EQ(again["models"][0]["missingFiles"], Json({"v3_ctc.onnx", "v3_vocab.txt"}));
}

// Four runs share one cache: a full download, a run with nothing to do, a repair of two damaged
// files, and a forced download. Each starts from the state the previous one left.
TEST(ModelManagerDownload, FullDownloadThenSkipThenRepairMismatch) {
  FakeHub hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir cache;

  Events first;
  const Json answer = run(download_payload(cache.path()), first.sink());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["missingTargets"], Json::array());
  const fs::path asr_snapshot =
      cache.path() / "models--kestrovin--gigaam-v3-onnx" / "snapshots" / kAsrRevision;
  const fs::path sem_repo = cache.path() / "models--ai-forever--ru-en-RoSBERTa";
  EXPECT_EQ(common::read_file(asr_snapshot / "v3_ctc.onnx"),
            hub.content("kestrovin/gigaam-v3-onnx", "v3_ctc.onnx"));
  EXPECT_EQ(common::read_file(asr_snapshot / "v3_vocab.txt"), "a 0\nb 1\n");
  EXPECT_EQ(common::read_file(sem_repo / "snapshots" / kSemanticRevision / "1_Pooling" / "config.json"),
            "content of 1_Pooling/config.json");
  // The ref holds the commit, which is how a later check finds the snapshot.
  EXPECT_EQ(common::read_file(sem_repo / "refs" / "main"), kSemanticRevision);
  EXPECT_TRUE(part_files(cache.path()).empty());
  EXPECT_EQ(answer["models"][0]["commit"], kAsrRevision);
  EXPECT_EQ(answer["models"][0]["snapshotPath"], asr_snapshot.string());

  const auto names = first.names();
  EXPECT_EQ(names.front(), "download_plan");
  EXPECT_EQ(names[1], "model_start");
  EXPECT_EQ(names.back(), "download_done");
  // 3 asr files and 10 semantic files make 13. A file of either model that is added to the
  // definitions changes this number.
  EXPECT_EQ(first.of("file_start").size(), 13u);
  EXPECT_EQ(first.of("file_done").size(), 13u);
  EXPECT_EQ(first.of("model_done").size(), 2u);
  // The plan's total is the hub's sizes; every event carries the shared counters.
  const std::int64_t total = answer["totalBytes"].get<std::int64_t>();
  EXPECT_EQ(first.list.front()["totalBytes"], total);
  EXPECT_EQ(first.list.front()["percent"], 0);
  EXPECT_EQ(answer["downloadedBytes"], total);
  EXPECT_EQ(first.list.back()["percent"], 100);
  EXPECT_EQ(first.list.back()["ok"], true);
  // Targets run in order, so the second start is the second asr file. The index counts from 1
  // within its model, and the total is that model's file count, not the 13 of the whole run.
  const Json onnx_start = first.of("file_start")[1];
  EXPECT_EQ(onnx_start["file"], "v3_ctc.onnx");
  EXPECT_EQ(onnx_start["index"], 2);
  EXPECT_EQ(onnx_start["total"], 3);
  EXPECT_EQ(onnx_start["fileBytesTotal"], 2 * 1048576 + 777);
  // The first chunk always reports progress, one whole chunk of the big file.
  bool saw_onnx_progress = false;
  for (const auto& e : first.of("file_progress")) {
    if (e["file"] == "v3_ctc.onnx" && !saw_onnx_progress) {
      // The file has 2 * 1048576 + 777 = 2097929 bytes, so one chunk of 1048576 is a true
      // intermediate value and cannot be mistaken for the finished file.
      EXPECT_EQ(e["fileBytesDownloaded"], 1048576);
      saw_onnx_progress = true;
    }
  }
  EXPECT_TRUE(saw_onnx_progress);
  const std::int64_t downloads_after_first = static_cast<std::int64_t>(hub.downloads().size());
  // One per file: the redirected v3_ctc.onnx is not counted twice.
  EXPECT_EQ(downloads_after_first, 13);

  // Everything present: one skip per target, nothing fetched, percent 100.
  Events second;
  const Json skip = run(download_payload(cache.path()), second.sink());
  EXPECT_EQ(skip["ok"], true);
  EXPECT_EQ(second.names(),
            (std::vector<std::string>{"download_plan", "model_skip", "model_skip", "download_done"}));
  EXPECT_EQ(second.list[1]["reason"], "already_ready");
  EXPECT_EQ(second.list.back()["percent"], 100);
  EXPECT_EQ(static_cast<std::int64_t>(hub.downloads().size()), downloads_after_first);

  // A model file of the wrong size is fetched again; the others are reported as cached.
  common::write_file_atomic(asr_snapshot / "v3_ctc.onnx", "truncated");
  // One file is damaged and one is gone, which leaves only v3_vocab.txt to be kept.
  fs::remove(asr_snapshot / "config.json");
  Events third;
  const Json repaired = run(download_payload(cache.path(), {{"targets", "asr"}}), third.sink());
  EXPECT_EQ(repaired["ok"], true);
  EXPECT_EQ(common::read_file(asr_snapshot / "v3_ctc.onnx"),
            hub.content("kestrovin/gigaam-v3-onnx", "v3_ctc.onnx"));
  std::vector<std::string> started;
  for (const auto& e : third.of("file_start")) started.push_back(e["file"]);
  EXPECT_EQ(started, (std::vector<std::string>{"config.json", "v3_ctc.onnx"}));
  const auto done = third.of("file_done");
  ASSERT_EQ(done.size(), 3u);
  // A fetched file's event has no "cached" key at all, rather than one set to false.
  EXPECT_FALSE(done[0].contains("cached"));
  EXPECT_EQ(done[2]["file"], "v3_vocab.txt");
  EXPECT_EQ(done[2]["cached"], true);
  // The vocabulary's 8 bytes are reported as done although nothing was sent. Cached bytes count as
  // progress, without which the percentage could not end at 100.
  EXPECT_EQ(done[2]["fileBytesDownloaded"], 8);
  EXPECT_EQ(third.list.back()["percent"], 100);

  // forceDownload fetches every file again.
  Events forced;
  // The switch is given as the number 1, which is read as true. All files are intact at this
  // point, so the three starts come from the force alone.
  run(download_payload(cache.path(), {{"targets", "asr"}, {"forceDownload", 1}}), forced.sink());
  EXPECT_EQ(forced.of("file_start").size(), 3u);
}

TEST(ModelManagerDownload, FailedFileEndsTheRunAndKeepsEarlierFiles) {
  FakeHub hub;
  // The asr target runs first and finishes, so the failure falls in the middle of the second
  // model, after its model.safetensors.
  hub.fail_file("tokenizer.json");
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir cache;
  Events events;
  const Json answer = run(download_payload(cache.path()), events.sink());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["action"], "download");
  EXPECT_EQ(answer["cachePath"], cache.path().string());
  EXPECT_NE(answer["message"].get<std::string>().find("HTTP error 404"), std::string::npos) << answer.dump();
  // A failed run answers with exactly ok, action, cachePath and message; there is no list of
  // models.
  EXPECT_EQ(answer.size(), 4u);
  // The failed file is named with its repository, revision and status, in the progress lines too.
  const auto names = events.names();
  ASSERT_GE(names.size(), 2u);
  // The started file never gets a file_done: its file_start is followed directly by the error,
  // which closes the stream.
  EXPECT_EQ(names[names.size() - 2], "file_start");
  EXPECT_EQ(events.list.back()["event"], "hub_error");
  EXPECT_EQ(events.list.back()["file"], "tokenizer.json");
  EXPECT_EQ(events.list.back()["status"], 404);
  EXPECT_EQ(events.list.back()["revision"], kSemanticRevision);
  EXPECT_EQ(events.list.back()["message"], answer["message"]);
  EXPECT_NE(answer["message"].get<std::string>().find(
                std::string("tokenizer.json from ai-forever/ru-en-RoSBERTa at "
                            "revision ") +
                kSemanticRevision),
            std::string::npos);
  const fs::path sem_repo = cache.path() / "models--ai-forever--ru-en-RoSBERTa";
  EXPECT_TRUE(fs::exists(sem_repo / "snapshots" / kSemanticRevision / "model.safetensors"));
  EXPECT_FALSE(fs::exists(sem_repo / "snapshots" / kSemanticRevision / "tokenizer.json"));
  // The ref is written only after all files of the model are in place, so an incomplete snapshot
  // is not published as "main".
  EXPECT_FALSE(fs::exists(sem_repo / "refs" / "main"));
  EXPECT_TRUE(part_files(cache.path()).empty());
  // The finished target stays usable.
  EXPECT_EQ(run({{"cachePath", cache.path().string()}, {"targets", "asr"}}, {})["ready"], true);
}

// A revision from the hub that is not a commit is never a name; the fallback revision is planned
// with its own built-in sizes (the hub's listing describes another revision), so the hub's files of
// other sizes are refused, and the check that follows agrees with the download's answer.
TEST(ModelManagerDownload, RevisionThatIsNotACommitIsNeverUsedAsAName) {
  FakeHub hub;
  // Joined to the snapshots folder, this text would climb three levels, out of the repository and
  // the cache, to root/escaped. The cache is therefore a subfolder of the temporary root, where
  // such a folder can be looked for.
  hub.set_sha("kestrovin/gigaam-v3-onnx", "../../../escaped");
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir root;
  const fs::path cache = root.path() / "cache";
  const Json answer = run(download_payload(cache, {{"targets", "asr"}}), {});
  EXPECT_EQ(answer["ok"], false);
  // The fake config.json has 17 bytes, while the plan for the fallback revision asks for 138, so
  // the first file is already refused.
  EXPECT_NE(answer["message"].get<std::string>().find("138 were expected"), std::string::npos)
      << answer.dump();
  const fs::path repo = cache / "models--kestrovin--gigaam-v3-onnx";
  EXPECT_TRUE(fs::is_directory(repo / "snapshots" / kAsrFallback));
  EXPECT_FALSE(fs::exists(root.path() / "escaped"));
  EXPECT_FALSE(fs::exists(cache / "escaped"));
  // Files are requested under the fallback commit too, not under the text the hub gave.
  for (const auto& path : hub.downloads()) EXPECT_NE(path.find(kAsrFallback), std::string::npos) << path;
  EXPECT_EQ(run({{"cachePath", cache.string()}, {"targets", "asr"}}, {})["ready"], false);
}

TEST(ModelManagerDownload, UnreachableHubUsesFallbacksAndFailsCleanly) {
  // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP answer
  // arrives.
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  common::TempDir cache;
  Events events;
  const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), events.sink());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("Request failed"), std::string::npos);
  // With no listing to read, the plan uses the built-in sizes of the three files, 885264464 bytes
  // in all.
  EXPECT_EQ(events.list.front()["totalBytes"], 138 + 885264128 + 198);
  EXPECT_EQ(events.of("file_start").back()["fileBytesTotal"], 138);
  EXPECT_EQ(events.list.back()["event"], "hub_error");
  // The status is null rather than 0 because no response was received, unlike the 404 of a missing
  // file.
  EXPECT_EQ(events.list.back()["status"], nullptr);
  const fs::path snapshot = cache.path() / "models--kestrovin--gigaam-v3-onnx" / "snapshots" / kAsrFallback;
  // The snapshot folder is made before the first transfer, so it remains, but neither the file nor
  // a .part is left in it.
  EXPECT_TRUE(fs::is_directory(snapshot));
  EXPECT_FALSE(fs::exists(snapshot / "config.json"));
  EXPECT_TRUE(part_files(cache.path()).empty());
}

TEST(ModelManagerDownload, EmbeddingRunnerLoadsTheDownloadedModelFromTheDefaultCache) {
  FakeHub hub;
  const fs::path tiny =
      fs::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed" / "tiny_roberta_mean_f16";
  // A small real model replaces the placeholder texts of these files, so that the encoder can load
  // what was downloaded. The listing takes its sizes from the new bodies.
  for (const char* file :
       {"config.json", "model.safetensors", "modules.json", "tokenizer.json", "1_Pooling/config.json"}) {
    hub.set_file("ai-forever/ru-en-RoSBERTa", file, common::read_file(tiny / file));
  }
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir appdata;
  ScopedEnv appdata_env("APPDATA", appdata.path().string());
  // The override is cleared so that a value from the surrounding environment cannot affect which
  // folder is used. Download and encoder must arrive at the same default cache by way of APPDATA,
  // since the payload gives no path.
  ScopedEnv cache_override("SONOTRIM_MODEL_CACHE", std::nullopt);
  const Json answer = run({{"action", "download"}, {"targets", "semantic"}}, {});
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  platform::embed::SentenceEncoder encoder("ai-forever/ru-en-RoSBERTa");
  // The encoder is given only the repository name, so this shows that it found the very snapshot
  // the download reported.
  EXPECT_EQ(encoder.model_dir(), fs::path(answer["models"][0]["snapshotPath"].get<std::string>()));
  const auto vectors = encoder.encode({"привет мир"}, 8);
  ASSERT_EQ(vectors.size(), 1u);
  // The sum of squares of a normalised vector is 1. The tolerance allows for float rounding.
  double norm = 0.0;
  for (const float x : vectors[0]) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-4);
}

// Readiness compares sizes: a v3_ctc.onnx 1 MiB short of the size it must have is missing, in a
// check (fallback sizes, for the fallback revision) and in a download (the planned sizes), which
// fetches it again instead of skipping the target as ready.
TEST(ModelManagerDownload, FileShortOfItsSizeIsNotReady) {
  common::TempDir cache;
  const fs::path repo = cache.path() / "models--kestrovin--gigaam-v3-onnx";
  const fs::path fallback_snapshot = repo / "snapshots" / kAsrFallback;
  fs::create_directories(fallback_snapshot);
  for (const auto& [file, size] : find_definition("asr")->files) {
    // resize_file needs an existing file, hence the empty one created first. Growing it gives the
    // full 885 MB size without writing the data, which is enough for a check that compares sizes.
    std::ofstream(fallback_snapshot / file).close();
    fs::resize_file(fallback_snapshot / file, static_cast<std::uintmax_t>(size));  // sparse
  }
  const Json check = {{"cachePath", cache.path().string()}, {"targets", "asr"}};
  EXPECT_EQ(run(check, {})["ready"], true);
  fs::resize_file(fallback_snapshot / "v3_ctc.onnx", 885264128 - 1048576);
  const Json short_check = run(check, {});
  EXPECT_EQ(short_check["ready"], false);
  EXPECT_EQ(short_check["missingTargets"], Json({"asr"}));
  EXPECT_EQ(short_check["models"][0]["missingFiles"], Json({"v3_ctc.onnx"}));
  // Clears the large files and the fallback snapshot, so the second half starts from an empty
  // repository and tests the hub's revision alone.
  fs::remove_all(repo);

  FakeHub hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  ASSERT_EQ(run(download_payload(cache.path(), {{"targets", "asr"}}), {})["ok"], true);
  const fs::path snapshot = repo / "snapshots" / kAsrRevision;
  const std::string onnx = hub.content("kestrovin/gigaam-v3-onnx", "v3_ctc.onnx");
  // The file keeps 2097929 - 1048576 = 1049353 correct bytes. Only its length gives it away.
  common::write_file_atomic(snapshot / "v3_ctc.onnx", onnx.substr(0, onnx.size() - 1048576));
  Events events;
  const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), events.sink());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(events.of("model_skip").empty());
  // The other two files fit their planned sizes and must not be started again.
  ASSERT_EQ(events.of("file_start").size(), 1u);
  EXPECT_EQ(events.of("file_start")[0]["file"], "v3_ctc.onnx");
  EXPECT_EQ(common::read_file(snapshot / "v3_ctc.onnx"), onnx);
  EXPECT_EQ(events.list.back()["percent"], 100);
}

// 300 MB sent where 8 MiB are planned: the transfer stops once it passes the plan, nothing is
// moved into place, and the run fails with the reason.
TEST(ModelManagerDownload, OversizeFileFailsWithoutFillingTheDisk) {
  FakeHub hub;
  // The two settings make the listing say 8388608 bytes while the body runs to 314572800. The plan
  // follows the listing.
  hub.generate("v3_ctc.onnx", std::int64_t{300} << 20);
  hub.report_size("v3_ctc.onnx", std::int64_t{8} << 20);
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir cache;
  Events events;
  const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), events.sink());
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("larger than the expected 8388608 bytes"),
            std::string::npos)
      << answer.dump();
  const fs::path snapshot = cache.path() / "models--kestrovin--gigaam-v3-onnx" / "snapshots" / kAsrRevision;
  EXPECT_FALSE(fs::exists(snapshot / "v3_ctc.onnx"));
  EXPECT_TRUE(part_files(cache.path()).empty());
  // Even though more was sent than planned, the reported progress must not pass the total.
  EXPECT_LE(events.list.back()["downloadedBytes"].get<std::int64_t>(), events.list.back()["totalBytes"]);
  EXPECT_EQ(run({{"cachePath", cache.path().string()}, {"targets", "asr"}}, {})["ready"], false);
}

// A young .part file is continued with a range request and counts as progress; leftovers older
// than a day are removed first (the old .part is fetched afresh, not continued).
TEST(ModelManagerDownload, ContinuesAnInterruptedFileAndRemovesOldLeftovers) {
  FakeHub hub;
  hub.serve_ranges();
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir cache;
  const fs::path repo = cache.path() / "models--kestrovin--gigaam-v3-onnx";
  const fs::path snapshot = repo / "snapshots" / kAsrRevision;
  const std::string onnx = hub.content("kestrovin/gigaam-v3-onnx", "v3_ctc.onnx");
  // The kept part ends 5 bytes past a chunk edge, so the continuation has to use the real length
  // of the file and not a number of whole chunks.
  const std::int64_t kept = 1048576 + 5;
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  common::write_file_atomic(snapshot / "v3_ctc.onnx.part", onnx.substr(0, kept));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(49);
  const fs::path old_part = snapshot / "config.json.part";
  // These paths cover the cleanup rules: an old temporary ref goes, as does an old part in a
  // repository that this run does not target, while a young file stays, and so does one outside
  // the repository folders.
  const fs::path old_tmp = repo / "refs" / "main.abcdefgh.tmp";
  const fs::path other_repo_part =
      cache.path() / "models--ai-forever--ru-en-RoSBERTa" / "snapshots" / "x" / "a.part";
  const fs::path young_tmp = repo / "refs" / "main.young123.tmp";
  const fs::path foreign = cache.path() / "elsewhere.part";
  // The filler "XXXX" would show up at the start of config.json if the old part were continued,
  // which the content comparison further down would catch.
  for (const fs::path& path : {old_part, old_tmp, other_repo_part, young_tmp, foreign}) {
    fs::create_directories(path.parent_path());
    common::write_file_atomic(path, "XXXX");
  }
  // young_tmp is left out and keeps its fresh time, as does the v3_ctc.onnx part written above.
  for (const fs::path& path : {old_part, old_tmp, other_repo_part, foreign}) fs::last_write_time(path, old);

  Events events;
  const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), events.sink());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(common::read_file(snapshot / "v3_ctc.onnx"), onnx);
  EXPECT_EQ(common::read_file(snapshot / "config.json"),
            hub.content("kestrovin/gigaam-v3-onnx", "config.json"));
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_FALSE(fs::exists(other_repo_part));
  EXPECT_TRUE(fs::exists(young_tmp));
  EXPECT_TRUE(fs::exists(foreign));  // outside the model repositories
  // Keyed by target, so the redirected request must repeat the range header to make up the second
  // entry.
  std::map<std::string, std::string> ranges;
  for (const auto& request : hub.requests()) {
    if (request.headers.count("range")) ranges[request.target] = request.headers.at("range");
  }
  EXPECT_EQ(ranges.size(), 2u);  // the resolve address and the storage address it redirects to
  for (const auto& [target, range] : ranges) {
    EXPECT_NE(target.find("v3_ctc.onnx"), std::string::npos);
    // The range starts at the first byte not yet held, here "bytes=1048581-", and has no end.
    EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  }
  Json onnx_done;
  for (const auto& e : events.of("file_done")) {
    if (e["file"] == "v3_ctc.onnx") onnx_done = e;
  }
  // The count covers the whole file of 2097929 bytes, kept part included, and not just the 1049348
  // bytes sent in this run.
  EXPECT_EQ(onnx_done["fileBytesDownloaded"], onnx.size());
  EXPECT_EQ(answer["downloadedBytes"], answer["totalBytes"]);
  EXPECT_EQ(events.list.back()["percent"], 100);
}

// A snapshot written by hand, as a converter or the hub's own client leaves one.
void write_snapshot(const fs::path& cache, const std::string& repo, const std::string& revision,
                    const std::map<std::string, std::string>& files, std::optional<Json> manifest_files) {
  // The cache folder is named after the repository with each slash doubled into dashes:
  // "owner/name" becomes "models--owner--name".
  const fs::path repo_dir = cache / ("models--" + common::replace_all(repo, "/", "--"));
  for (const auto& [file, body] : files)
    common::write_file_atomic(repo_dir / "snapshots" / revision / file, body);
  common::write_file_atomic(repo_dir / "refs" / "main", revision);
  // No value means that no manifest is written at all, which is a different case from a manifest
  // with an empty list.
  if (manifest_files) {
    // The manifest names its repository and revision and is stored under the revision, next to the
    // snapshots folder and not inside it.
    const Json manifest = {{"format", "sonotrim-snapshot-manifest/1"},
                           {"repoId", repo},
                           {"revision", revision},
                           {"files", *manifest_files}};
    common::write_file_atomic(repo_dir / "sonotrim-manifests" / (revision + ".json"), manifest.dump());
  }
}

// Entries come in the map's sorted order, so for the three asr files index 0 is config.json, 1 is
// v3_ctc.onnx and 2 is v3_vocab.txt. The test below changes entries by these indexes.
Json sized(const std::map<std::string, std::string>& files) {
  Json list = Json::array();
  for (const auto& [file, body] : files) list.push_back({{"path", file}, {"size", body.size()}});
  return list;
}

// Readiness checks every file's size (and SHA-256 where recorded) whatever the snapshot's
// revision: the manifest of the snapshot, else for the pinned repository the built-in sizes; a
// snapshot of another repository without a manifest cannot be judged.
TEST(ModelManagerCheck, SizesAndDigestsAreCheckedWhateverTheRevision) {
  // A well-formed commit that is neither the fallback nor the one the fake hub reports, so
  // readiness cannot come from recognising the revision.
  constexpr const char* kOther = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
  constexpr const char* kLocal = "sonotrim-local/wav2vec2-base-960h-ctc";
  const std::map<std::string, std::string> small = {
      {"config.json", std::string(138, ' ')}, {"v3_ctc.onnx", "onnx bytes"}, {"v3_vocab.txt", "a 0\nb 1\n"}};
  Json wrong_digest = sized(small);
  // Has the length of a SHA-256 in hex but does not match the file, whose size is left correct.
  // Only the digest can fail this case.
  wrong_digest[1]["sha256"] = std::string(64, 'e');
  // This list holds sizes and no digest; such a manifest is judged on sizes alone.
  Json right_digest = sized(small);
  Json short_vocab = sized(small);
  short_vocab[2]["size"] = 99;
  struct Case {
    const char* name;
    std::string repo;
    std::map<std::string, std::string> files;
    std::optional<Json> manifest;
    bool ready;
    std::vector<std::string> missing;
    std::string problem;
  };
  // In the first row only config.json has its built-in size of 138; the model file is empty and
  // the vocabulary has 5 bytes. The last row has the same good files as the passing ones, yet all
  // three count as missing because nothing says what they should be.
  const Case cases[] = {
      {"pinned, other revision, no manifest: built-in sizes",
       "kestrovin/gigaam-v3-onnx",
       {{"config.json", std::string(138, ' ')}, {"v3_ctc.onnx", ""}, {"v3_vocab.txt", "a 0\n\n"}},
       std::nullopt,
       false,
       {"v3_ctc.onnx", "v3_vocab.txt"},
       "v3_ctc.onnx: empty"},
      {"pinned, other revision, its manifest", "kestrovin/gigaam-v3-onnx", small, sized(small), true, {}, ""},
      {"pinned, a digest that differs",
       "kestrovin/gigaam-v3-onnx",
       small,
       wrong_digest,
       false,
       {"v3_ctc.onnx"},
       "v3_ctc.onnx: SHA-256"},
      {"local repository with its manifest", kLocal, small, right_digest, true, {}, ""},
      {"local repository, a size that differs",
       kLocal,
       small,
       short_vocab,
       false,
       {"v3_vocab.txt"},
       "v3_vocab.txt: 8 bytes, 99 expected"},
      {"local repository without a manifest",
       kLocal,
       small,
       std::nullopt,
       false,
       {"config.json", "v3_ctc.onnx", "v3_vocab.txt"},
       "no manifest"},
  };
  for (const auto& c : cases) {
    common::TempDir cache;
    write_snapshot(cache.path(), c.repo, kOther, c.files, c.manifest);
    const Json answer =
        run({{"cachePath", cache.path().string()}, {"targets", "asr"}, {"repos", {{"asr", c.repo}}}}, {});
    const Json& record = answer["models"][0];
    EXPECT_EQ(record["ready"], c.ready) << c.name << ": " << record.dump();
    EXPECT_EQ(record["missingFiles"], Json(c.missing)) << c.name;
    EXPECT_EQ(record["requiredFiles"], Json({"config.json", "v3_ctc.onnx", "v3_vocab.txt"})) << c.name;
    if (!c.problem.empty()) {
      EXPECT_NE(record["problems"].dump().find(c.problem), std::string::npos) << c.name;
    }
  }
}

// `repos` and `revisions` pick another repository and revision per target: the embedding folder's
// files are chosen from the hub's list (no other weight format), a branch resolves to its commit,
// sizes and digests come from each file's own answer when the listing has none, and a check
// without network judges the snapshot by what the download recorded.
TEST(ModelManagerDownload, AnotherRepositoryAndRevisionPerTarget) {
  constexpr const char* kRepo = "owner/tiny-embedder";
  constexpr const char* kCommit = "0badc0de0badc0de0badc0de0badc0de0badc0de";
  FakeHub hub;
  // The list mixes files the encoder needs with other weight formats and a README, so the
  // selection has something to leave out.
  for (const char* file : {"config.json", "modules.json", "model.safetensors", "tokenizer.json", "vocab.txt",
                           "1_Pooling/config.json", "pytorch_model.bin", "tf_model.h5", "onnx/model.onnx",
                           "openvino/openvino_model.xml", "README.md"}) {
    hub.set_file(kRepo, file, std::string("content of ") + file);
  }
  hub.set_sha(kRepo, kCommit);
  hub.add_branch("dev");
  // Without sizes in the listing, the manager has to ask for each file's size with a HEAD request.
  hub.bare_listing();
  common::TempDir dir;
  // The digest helper reads from a path, so the body is first written to a scratch file outside
  // the cache.
  common::write_file_atomic(dir.path() / "weights", hub.content(kRepo, "model.safetensors"));
  const std::string digest = common::sha256_hex_file(dir.path() / "weights");
  hub.set_etag("model.safetensors", digest);
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  const fs::path cache = dir.path() / "cache";
  // "Semantic" is capitalised in repos and lowercase in revisions; both must reach the same
  // target.
  const Json choice = {
      {"targets", "semantic"}, {"repos", {{"Semantic", kRepo}}}, {"revisions", {{"semantic", "dev"}}}};

  const Json answer = run(download_payload(cache, choice), {});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The expected order is that of the selection, not the sorted order in which the fake hub lists
  // the files.
  const std::vector<std::string> wanted = {"config.json",    "modules.json",          "model.safetensors",
                                           "tokenizer.json", "1_Pooling/config.json", "vocab.txt"};
  EXPECT_EQ(answer["models"][0]["requiredFiles"], Json(wanted));
  std::vector<std::string> fetched;
  // 41 skips the 40 digits of the commit and the slash after it. That the commit appears in the
  // address shows that "dev" was resolved before the files were requested.
  for (const auto& path : hub.downloads()) fetched.push_back(path.substr(path.find(kCommit) + 41));
  EXPECT_EQ(fetched, wanted);
  const fs::path repo = cache / "models--owner--tiny-embedder";
  // The ref carries the name that was asked for, and "main" is not touched.
  EXPECT_EQ(common::read_file(repo / "refs" / "dev"), kCommit);
  EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
  const auto manifest = platform::hub::read_manifest(repo, kRepo, kCommit);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->find("model.safetensors")->sha256, digest);
  // The text "content of vocab.txt" is 20 bytes long, a size that only the file's own answer could
  // supply.
  EXPECT_EQ(manifest->find("vocab.txt")->size, 20);

  Json check = choice;
  check["cachePath"] = cache.string();
  {
    // The check must do with the manifest on disk, as the listing cannot be asked.
    ScopedEnv offline("HF_HUB_OFFLINE", "1");
    EXPECT_EQ(run(check, {})["ready"], true);
  }
  // Same size, other bytes: the digest tells.
  common::write_file_atomic(repo / "snapshots" / kCommit / "model.safetensors",
                            std::string(hub.content(kRepo, "model.safetensors").size(), 'x'));
  const Json broken = run(check, {});
  EXPECT_EQ(broken["ready"], false);
  EXPECT_EQ(broken["models"][0]["missingFiles"], Json({"model.safetensors"}));

  // What cannot be taken is refused with the reason before anything is fetched.
  hub.set_file("owner/no-safetensors", "config.json", "{}");
  hub.set_sha("owner/no-safetensors", kCommit);
  // The first three rows are refused for the payload alone: a malformed id, a string where an
  // object belongs, a blank in a branch name. The last two need the hub's metadata, where the
  // weights are not listed or the revision is answered with 404.
  const std::pair<Json, std::string> refused[] = {
      {{{"repos", {{"semantic", "../../etc"}}}}, "repos.semantic is not a repository id"},
      {{{"repos", "owner/name"}}, "repos must be an object of target names"},
      {{{"revisions", {{"semantic", "a b"}}}}, "revisions.semantic is not a commit or branch name"},
      {{{"repos", {{"semantic", "owner/no-safetensors"}}}}, "has no model.safetensors"},
      {{{"repos", {{"semantic", kRepo}}}, {"revisions", {{"semantic", "nope"}}}},
       "Revision nope of " + std::string(kRepo)},
  };
  for (const auto& [extra, message] : refused) {
    // The refused runs get a cache of their own, so the model downloaded above cannot satisfy
    // them.
    Json payload = download_payload(dir.path() / "refused", extra);
    payload["targets"] = "semantic";
    const Json failed = run(payload, {});
    EXPECT_EQ(failed["ok"], false) << extra.dump();
    // value() with a default makes an answer without a message fail this check instead of
    // throwing.
    EXPECT_NE(failed.value("message", "").find(message), std::string::npos) << failed.dump();
  }
}

// With HF_HUB_OFFLINE=1 nothing reaches the network: a download answers from the cache or fails
// with the reason.
TEST(ModelManagerDownload, OfflineSwitchUsesTheCacheOnly) {
  FakeHub hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir cache;
  {
    // The inner scope ends the offline switch before the real download that fills the cache.
    ScopedEnv offline("HF_HUB_OFFLINE", "1");
    const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), {});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(
        answer["message"].get<std::string>().find("HF_HUB_OFFLINE is set, and asr (kestrovin/gigaam-v3-onnx) "
                                                  "is not ready"),
        std::string::npos)
        << answer.dump();
    // Not even the listing may be asked for; the failure is decided from the empty cache.
    EXPECT_TRUE(hub.requests().empty());
  }
  ASSERT_EQ(run(download_payload(cache.path(), {{"targets", "asr"}}), {})["ok"], true);
  const std::size_t requests = hub.requests().size();
  // "true" has to work like the "1" used above.
  ScopedEnv offline("HF_HUB_OFFLINE", "true");
  Events events;
  const Json answer = run(download_payload(cache.path(), {{"targets", "asr"}}), events.sink());
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // The plan and the skip come from the cache alone. The unchanged request count below confirms
  // that the hub was not asked.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"download_plan", "model_skip", "download_done"}));
  EXPECT_EQ(hub.requests().size(), requests);
}

// A model in the user's own hub cache (blobs with snapshot links, as the hub's client writes it)
// at the planned revision and sizes is taken from there instead of downloaded; a file of another
// size there is downloaded.
TEST(ModelManagerDownload, UsesTheUsersOwnHubCacheWithoutASecondDownload) {
  FakeHub hub;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  common::TempDir dir;
  const fs::path user_repo = dir.path() / "user-hub" / "models--kestrovin--gigaam-v3-onnx";
  for (const char* file : {"config.json", "v3_ctc.onnx", "v3_vocab.txt"}) {
    // "stale" has 5 bytes where the hub plans 8, so this one file must be fetched while the other
    // two match.
    const std::string body = std::string(file) == "v3_vocab.txt"
                                 ? std::string("stale")
                                 : hub.content("kestrovin/gigaam-v3-onnx", file);
    const fs::path blob = user_repo / "blobs" / (std::string("blob-") + file);
    common::write_file_atomic(blob, body);
    fs::create_directories(user_repo / "snapshots" / kAsrRevision);
    // A relative link is resolved from the folder that holds it: from snapshots/<commit>, two
    // levels up lead to the repository folder and its blobs.
    fs::create_symlink(fs::path("../../blobs") / blob.filename(),
                       user_repo / "snapshots" / kAsrRevision / file);
  }
  ScopedEnv user_cache("HF_HUB_CACHE", (dir.path() / "user-hub").string());
  const fs::path cache = dir.path() / "cache";
  Events events;
  const Json answer = run(download_payload(cache, {{"targets", "asr"}}), events.sink());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  std::vector<std::string> fetched;
  for (const auto& path : hub.downloads()) fetched.push_back(fs::path(path).filename().string());
  EXPECT_EQ(fetched, std::vector<std::string>{"v3_vocab.txt"});
  std::vector<std::string> taken;
  for (const auto& e : events.of("file_done")) {
    // The default covers file_done events without a source, so a downloaded file is passed over
    // instead of raising an error.
    if (e.value("source", "") == "userHubCache") taken.push_back(e["file"]);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"config.json", "v3_ctc.onnx"}));
  const fs::path snapshot = cache / "models--kestrovin--gigaam-v3-onnx" / "snapshots" / kAsrRevision;
  // The cache must hold a real file. A link would break as soon as the user's own cache was
  // cleaned.
  EXPECT_FALSE(fs::is_symlink(snapshot / "v3_ctc.onnx"));
  EXPECT_EQ(common::read_file(snapshot / "v3_ctc.onnx"),
            hub.content("kestrovin/gigaam-v3-onnx", "v3_ctc.onnx"));
  // The user's blob keeps its old content: the fetched vocabulary goes to the manager's cache and
  // is not written through the link.
  EXPECT_EQ(common::read_file(user_repo / "blobs" / "blob-v3_vocab.txt"), "stale");
  EXPECT_EQ(events.list.back()["percent"], 100);
}

TEST(ModelManagerRun, UnsupportedActionEchoesTheAction) {
  const Json answer = run({{"action", " PURGE"}}, {});
  // The echoed action is the trimmed, lowercased form. Comparing the whole object also rules out
  // further fields.
  EXPECT_EQ(answer, Json({{"ok", false}, {"message", "Unsupported action."}, {"action", "purge"}}));
}

}  // namespace
}  // namespace sonotrim::model_manager
