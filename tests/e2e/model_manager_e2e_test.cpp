/*
 * Runs the binary's model-manager command against a local HTTP server that answers like a model
 * hub, then checks the answer line, the events and the files left in the cache. Settings reach the
 * child through the environment, so HF_ENDPOINT and the cache variables are set before a run
 * starts. Runs that must finish go through run_sonotrim and split_output; the one that has to hang
 * while others run is a BackgroundRun, which the test kills itself. The hub must outlive the runs
 * that talk to it, and its stall switch decides whether the weights arrive.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/files.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "support/local_http_server.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ScopedEnv;
using testing_support::run_sonotrim;

constexpr const char* kMarker = "__SOTRIM_MODEL_EVENT__";
constexpr const char* kSecret = "hf_secret_token_value_42";

// Serves both repositories: the recogniser as the tiny committed test model, the embedding model
// as small placeholder files.
class ModelHub {
 public:
  // The handler captures this, so the hub has to stay at one address; the atomic member already
  // rules out copying it.
  ModelHub() : server_([this](const HttpRequest& request) { return answer(request); }) {
    const fs::path tiny = fs::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "asr" / "tiny_ctc";
    for (const char* file : {"config.json", "v3_ctc.onnx", "v3_vocab.txt"}) {
      files_["kestrovin/gigaam-v3-onnx"][file] = common::read_file(tiny / file);
    }
    // The bodies only have to exist, so each is an empty JSON object, the weights included. The
    // name with a slash checks that a file in a subfolder survives the listing and the download.
    for (const char* file :
         {"config.json", "config_sentence_transformers.json", "modules.json", "model.safetensors",
          "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "vocab.json", "merges.txt",
          "1_Pooling/config.json"}) {
      files_["ai-forever/ru-en-RoSBERTa"][file] = std::string("{}");
    }
  }
  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // The recogniser's weights are sent as headers only, then nothing until the server stops.
  void stall_weights(bool on) { stall_weights_ = on; }

 private:
  // Knows two kinds of request for each repository, the listing of the main revision and a file at
  // the commit that listing names. The target is compared whole, query string included, and
  // anything else falls through to the 404 at the end.
  HttpResponse answer(const HttpRequest& request) {
    HttpResponse response;
    for (auto& [repo, files] : files_) {
      if (request.target == "/api/models/" + repo + "/revision/main?blobs=true") {
        Json meta = {{"sha", "1111111111111111111111111111111111111111"}, {"siblings", Json::array()}};
        // As the hub lists a file kept in LFS: its size and SHA-256.
        for (const auto& [file, body] : files) {
          // The size is taken from the body that will be served, so the listing and the download
          // agree.
          Json sibling = {{"rfilename", file}, {"size", body.size()}};
          // Just the weights carry a hash, which is why the damaged download further down is
          // staged on this file.
          if (file == "v3_ctc.onnx") sibling["lfs"] = {{"sha256", weights_sha256_}, {"size", body.size()}};
          meta["siblings"].push_back(sibling);
        }
        response.body = meta.dump();
        return response;
      }
      // The commit must be the sha given in the listing above, since a client builds its file
      // requests from it.
      const std::string prefix = "/" + repo + "/resolve/1111111111111111111111111111111111111111/";
      if (request.target.rfind(prefix, 0) == 0 && files.count(request.target.substr(prefix.size()))) {
        const std::string file = request.target.substr(prefix.size());
        response.body = files[file];
        // Needed to continue a partial file: the damaged-part scenario relies on the server
        // sending only the missing rest.
        response.serve_ranges = true;
        if (file == "v3_ctc.onnx" && stall_weights_) response.stall_after = 0;
        return response;
      }
    }
    response.status = 404;
    return response;
  }

  std::map<std::string, std::map<std::string, std::string>> files_;
  // Computed from the same fixture that is served, so a mismatch can only come from the bytes on
  // the client's side.
  std::string weights_sha256_ =
      common::sha256_hex_file(fs::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/asr/tiny_ctc/v3_ctc.onnx");
  // Atomic because the test flips it while the server, working alongside the test's blocking runs,
  // reads it.
  std::atomic<bool> stall_weights_{false};
  // Declared last so that it is destroyed first, while the map, the hash and the flag that
  // answer() reads still exist.
  LocalHttpServer server_;
};

// A sonotrim run in the background with its standard output in a file, killed with SIGKILL at
// the latest when the object goes.
class BackgroundRun {
 public:
  // The strings in argv own the text and raw only points into them, so argv must not change once
  // raw is filled. The closing null pointer is what posix_spawn requires to find the end of the
  // list.
  BackgroundRun(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv{SONOTRIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as descriptor 1. A file needs no reader, so a run that is never drained
    // cannot block on a full pipe; standard error is dropped for the same reason.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Passing environ hands the child the variables the test has set. A failure is returned as an
    // error number and leaves the pid unspecified, hence the reset to -1.
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundRun() { kill_now(); }
  // Two owners of one pid would both signal and reap it.
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  bool started() const { return pid_ > 0; }
  // May be called early and again from the destructor: the pid is cleared after the first time, so
  // a number the system has since reused is not signalled. The guard also matters because kill()
  // treats 0 and -1 as groups of processes. Waiting for the child means it is really gone, with
  // its locks released, when this returns.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls up to 500 times with 20 ms between tries, so it gives up after about 10 s plus the time
// the condition itself takes.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Progress events before the answer line, which comes last.
struct Output {
  std::vector<Json> events;
  Json answer;
};

// Splits on newlines, so output that ends properly leaves one empty last piece, which is dropped.
// For two events and an answer, indexes 0 and 1 become events and index 2 the answer. Text that is
// not JSON parses to a discarded value instead of throwing, and callers see it as a non-object;
// with no lines the answer stays null.
Output split_output(const std::string& out) {
  Output parsed;
  auto lines = common::split(out, "\n");
  EXPECT_TRUE(!lines.empty() && lines.back().empty()) << "output must end with a newline";
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 == lines.size()) {
      EXPECT_FALSE(common::starts_with(lines[i], kMarker));
      parsed.answer = Json::parse(lines[i], nullptr, false);
    } else {
      EXPECT_TRUE(common::starts_with(lines[i], kMarker)) << lines[i];
      parsed.events.push_back(Json::parse(lines[i].substr(std::string(kMarker).size()), nullptr, false));
      EXPECT_TRUE(parsed.events.back().is_object()) << lines[i];
    }
  }
  return parsed;
}

TEST(ModelManagerE2E, BareWordDownloadFillsTheDefaultCacheAndCheckSeesIt) {
  ModelHub hub;
  common::TempDir appdata;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  ScopedEnv appdata_env("APPDATA", appdata.path().string());
  ScopedEnv token("HF_TOKEN", kSecret);
  // An override would move the cache away from the APPDATA folder this test expects.
  ScopedEnv cache_override("SONOTRIM_MODEL_CACHE", std::nullopt);

  // A bare word instead of a JSON payload, with spaces and a capital: the answer must still name
  // the action "download", and the plan must cover both targets.
  const auto run = run_sonotrim({"model-manager", " Download "});
  EXPECT_EQ(run.status, 0);
  const Output output = split_output(run.out);
  const fs::path cache = appdata.path() / "SonoTrim" / "hf_cache";
  ASSERT_TRUE(output.answer.is_object()) << run.out;
  EXPECT_EQ(output.answer["ok"], true) << run.out;
  EXPECT_EQ(output.answer["action"], "download");
  EXPECT_EQ(output.answer["cachePath"], cache.string());
  ASSERT_FALSE(output.events.empty());
  EXPECT_EQ(output.events.front()["event"], "download_plan");
  EXPECT_EQ(output.events.front()["targets"], Json({"asr", "semantic"}));
  EXPECT_EQ(output.events.back()["event"], "download_done");
  EXPECT_EQ(output.events.back()["percent"], 100);
  EXPECT_EQ(common::read_file(cache / "models--kestrovin--gigaam-v3-onnx" / "snapshots" /
                              "1111111111111111111111111111111111111111" / "v3_ctc.onnx"),
            common::read_file(fs::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/asr/tiny_ctc/v3_ctc.onnx"));

  // The token reaches the hub and nowhere else.
  for (const auto& request : hub.requests()) {
    // at() throws when the header is missing, so a request sent without the token fails the test
    // too.
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kSecret);
  }
  EXPECT_EQ(run.out.find(kSecret), std::string::npos);
  EXPECT_EQ(run.err.find(kSecret), std::string::npos);

  // No action is given, and this must be a check. The targets come back in the order asked, in
  // lower case: "semantic", "ASR" gives "semantic", "asr".
  const auto check = run_sonotrim({"model-manager", R"({"targets": ["semantic", "ASR"]})"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out.find(kMarker), std::string::npos);
  EXPECT_EQ(check.answer["ready"], true) << check.out;
  EXPECT_EQ(check.answer["targets"], Json({"semantic", "asr"}));

  // The recogniser finds the downloaded model by its default name, with no further setting.
  testing::ToneSpeech speech;
  speech.silence(0.2).word("привет").silence(0.2);
  const fs::path wav = appdata.path() / "speech.wav";
  speech.write_wav(wav.string());
  const auto btx = run_sonotrim({"btx-analyze", Json({{"outDir", (appdata.path() / "btx").string()},
                                                      {"origPath", wav.string()},
                                                      {"cutPath", wav.string()}})
                                                    .dump()});
  ASSERT_EQ(btx.status, 0) << btx.out << btx.err;
  const Json words = Json::parse(common::read_file(appdata.path() / "btx" / "btx_btx_orig.json"))["words"];
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0]["word"], "привет");
}

TEST(ModelManagerE2E, FailuresAnswerOnOneLineWithExitZero) {
  common::TempDir cache;
  // The test starts no server on this port, so the download has to fail at its first file.
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  const auto unsupported = run_sonotrim({"model-manager", R"({"action": "Remove"})"});
  EXPECT_EQ(unsupported.status, 0);
  // Compared byte for byte, including the spaces after colons and commas and the lower-cased
  // action.
  EXPECT_EQ(unsupported.out,
            "{\"ok\": false, \"message\": \"Unsupported action.\", \"action\": \"remove\"}\n");

  const auto failed = run_sonotrim(
      {"model-manager",
       Json({{"action", "download"}, {"targets", "asr"}, {"cachePath", cache.path().string()}}).dump()});
  EXPECT_EQ(failed.status, 0);
  const Output output = split_output(failed.out);
  EXPECT_EQ(output.answer["ok"], false);
  EXPECT_EQ(output.answer["cachePath"], cache.path().string());
  EXPECT_EQ(output.events.back()["event"], "hub_error");
  EXPECT_EQ(output.events.back()["file"], "config.json");
}

// Two downloads of one snapshot: the second is refused while the first holds the snapshot's lock
// and touches nothing; kill -9 of the holder leaves no lock behind; a partial file that another
// writer damaged is continued and then refused by the hub's SHA-256, so it never counts as ready;
// the next download fetches it afresh.
TEST(ModelManagerE2E, ConcurrentDownloadsOfOneSnapshot) {
  ModelHub hub;
  common::TempDir dir;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url());
  const fs::path cache = dir.path() / "cache";
  const std::string payload =
      Json({{"action", "download"}, {"targets", "asr"}, {"cachePath", cache.string()}}).dump();
  const fs::path snapshot =
      cache / "models--kestrovin--gigaam-v3-onnx" / "snapshots" / "1111111111111111111111111111111111111111";
  const fs::path weights = snapshot / "v3_ctc.onnx";
  const fs::path part = snapshot / "v3_ctc.onnx.part";
  const std::string body =
      common::read_file(fs::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/asr/tiny_ctc/v3_ctc.onnx");
  const Json check = {{"cachePath", cache.string()}, {"targets", "asr"}};

  // Set before the holder starts, or its download could finish and release the lock.
  hub.stall_weights(true);
  BackgroundRun holder({"model-manager", payload}, dir.path() / "holder.out");
  ASSERT_TRUE(holder.started());
  // The partial file shows that the holder has got as far as the weights, so it is inside the
  // locked section when the second run starts.
  ASSERT_TRUE(wait_for([&] { return fs::exists(part); }));

  const auto second = run_sonotrim({"model-manager", payload});
  const Output refused = split_output(second.out);
  EXPECT_EQ(refused.answer["ok"], false) << second.out;
  EXPECT_NE(refused.answer.value("message", "")
                .find("Another download of kestrovin/gigaam-v3-onnx at revision "
                      "1111111111111111111111111111111111111111 is running"),
            std::string::npos)
      << second.out;
  // A refused run must not even begin a file.
  for (const auto& event : refused.events) EXPECT_NE(event["event"], "file_start") << event.dump();
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(weights));

  // The holder must be dead before the partial file is replaced, otherwise two writers would share
  // it.
  holder.kill_now();
  // What another writer could leave: the first half of the file as zeros.
  common::write_file_atomic(part, std::string(body.size() / 2, '\0'));
  hub.stall_weights(false);
  // The rest is appended to the zeros: for a 1000-byte file, 500 zeros and then bytes 500 to 999.
  // The length is right, so only the hash can tell.
  const auto damaged = run_sonotrim({"model-manager", payload});
  EXPECT_EQ(split_output(damaged.out).answer["ok"], false);
  EXPECT_NE(damaged.out.find("has SHA-256"), std::string::npos) << damaged.out;
  EXPECT_FALSE(fs::exists(weights));
  // The refused part must be gone, or the next run would continue the same bad bytes and fail
  // again.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(run_sonotrim({"model-manager", check.dump()}).answer["ready"], false);

  const auto fresh = run_sonotrim({"model-manager", payload});
  EXPECT_EQ(split_output(fresh.out).answer["ok"], true) << fresh.out;
  EXPECT_TRUE(common::read_file(weights) == body);
  EXPECT_EQ(run_sonotrim({"model-manager", check.dump()}).answer["ready"], true);
}

}  // namespace
}  // namespace sonotrim
