/*
 * Runs the hub client against a local HTTP server whose handler picks a behaviour, such as a
 * redirect, a stall or an error page, from the request path. The download tests follow the body
 * from the chunk callback through the ".part" file to the renamed target, and check what is left
 * on disk after a failure. The other tests cover request headers and tokens, model listings,
 * commit hashes and the choice of a snapshot in the cache. Files go to temporary directories, and
 * environment variables are changed only for a scope.
 */
#include "hub/hub_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <numeric>

#include "common/files.hpp"
#include "support/local_http_server.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;
using sonotrim::testing::HttpRequest;
using sonotrim::testing::HttpResponse;
using sonotrim::testing::LocalHttpServer;
using sonotrim::testing::pattern_body;
using sonotrim::testing::ScopedEnv;

// 2109497 bytes: two full chunks of 1 MiB and a short one of 12345, so both chunk sizes occur in a
// transfer.
constexpr std::int64_t kBodySize = 2 * 1048576 + 12345;

// The request path alone selects the answer, so a test picks its scenario by URL. An unknown path
// gets a 500, which makes a mistyped one fail visibly.
HttpResponse serve(const HttpRequest& request) {
  HttpResponse response;
  const std::string& path = request.target;
  if (path == "/plain") {
    // A generated body holds the same bytes as pattern_body of that size, which is how the tests
    // check the content.
    response.generated_size = kBodySize;
  } else if (path == "/no-length") {
    response.generated_size = kBodySize;
    // Without a length the client learns the size only when the body ends.
    response.send_length = false;
  } else if (path == "/redirect") {
    response.status = 302;
    // The redirect has a body of its own, five bytes long, so a client that announced the
    // redirect's length would be caught.
    response.body = "moved";
    response.location = "/plain";
  } else if (path == "/missing") {
    response.status = 404;
    response.body = "not here";
  } else if (path == "/refused") {
    response.status = 403;
    response.body = "Container policy allows only some Hugging Face models";
  } else if (path == "/gated") {
    response.status = 401;
    response.body = R"({"error": "body text"})";
    // The header and the JSON body give different reasons, which shows that the header is
    // preferred.
    response.headers = {{"X-Error-Message", "Access to model owner/name is restricted."}};
  } else if (path == "/json-error") {
    response.status = 404;
    response.body = R"({"error": "Repository Not Found"})";
  } else if (path == "/html-error") {
    response.status = 502;
    response.body = "<html><body>Bad gateway</body></html>";
  } else if (path == "/stall") {
    response.generated_size = kBodySize;
    // Stops ten bytes into the second chunk, so a resumable transfer must also save a chunk that
    // is not yet full.
    response.stall_after = 1048576 + 10;
  } else if (path == "/redirect-file") {
    response.status = 302;
    // A redirect may not lead from HTTP to a local file; the client has to fail the request.
    response.location = "file:///etc/passwd";
  } else if (path == "/headers") {
    response.body = "ok";
  } else if (path == "/ranges") {
    response.generated_size = kBodySize;
    response.serve_ranges = true;
  } else if (path == "/ranges-elsewhere") {
    response.generated_size = kBodySize;
    response.serve_ranges = true;
    // Claims the range starts at byte 0 whatever was asked, so appending this body to a part file
    // would corrupt it.
    response.content_range_override =
        "bytes 0-" + std::to_string(kBodySize - 1) + "/" + std::to_string(kBodySize);
  } else if (path == "/huge" || path == "/huge-no-length") {
    response.generated_size = std::int64_t{300} << 20;
    response.send_length = path == "/huge";
  } else if (path == "/trickle") {
    response.body = std::string(4096, 'x');
    // At this rate the 4096 bytes would take about 20 seconds, far below the default limit of 1024
    // bytes per second.
    response.trickle_bytes_per_second = 200;
  } else {
    response.status = 500;
  }
  return response;
}

struct DownloadCase {
  const char* path;
  bool expect_length;
};

TEST(HubDownload, StreamsBodyInWholeChunksAndRenamesPartFile) {
  LocalHttpServer server(serve);
  const DownloadCase cases[] = {{"/plain", true}, {"/no-length", false}, {"/redirect", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    common::TempDir dir;
    // "sub" does not exist yet, so the download has to create the parent directory.
    const fs::path target = dir.path() / "sub" / "model.bin";
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::int64_t>> announced;
    const std::int64_t written = download_file(server.url() + c.path, {}, target,
                                               [&](std::size_t n, std::optional<std::int64_t> length) {
                                                 chunks.push_back(n);
                                                 announced.push_back(length);
                                                 // While chunks arrive the data is in the ".part"
                                                 // file; the target name appears only once the body
                                                 // is complete.
                                                 EXPECT_TRUE(fs::exists(fs::path(target.string() + ".part")));
                                               });
    EXPECT_EQ(written, kBodySize);
    EXPECT_EQ(common::read_file(target), pattern_body(kBodySize));
    EXPECT_FALSE(fs::exists(fs::path(target.string() + ".part")));
    // Chunk sizes do not depend on how the network splits the data: each is full except the last.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], kChunkBytes);
    EXPECT_EQ(chunks[1], kChunkBytes);
    EXPECT_EQ(chunks[2], 12345u);
    // The length announced by the final response, never the redirect's own.
    EXPECT_EQ(announced.front(), c.expect_length ? std::optional<std::int64_t>(kBodySize) : std::nullopt);
  }
}

TEST(HubDownload, FailuresLeaveNoPartFileAndKeepTheOldTarget) {
  LocalHttpServer server(serve);
  HttpOptions quick;
  // Makes "/stall" fail after about a second instead of the long default time-out.
  quick.read_timeout_seconds = 1;
  struct FailCase {
    std::string url;
    // 0 when the request failed without an HTTP error status, as with a stall, a refused redirect
    // or a closed port.
    long status;
    const char* text;
  };
  const FailCase cases[] = {
      {server.url() + "/missing", 404, "HTTP error 404"},
      {server.url() + "/stall", 0, "Request failed"},
      {server.url() + "/redirect-file", 0, "Request failed"},
      {"http://127.0.0.1:1/closed", 0, "Request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    common::TempDir dir;
    const fs::path target = dir.path() / "model.bin";
    common::write_file_atomic(target, "previous");
    try {
      // No DownloadControl is passed, so resuming is off and the partial data must be deleted.
      download_file(c.url, {}, target, {}, quick);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status, c.status);
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
    EXPECT_EQ(common::read_file(target), "previous");
    EXPECT_FALSE(fs::exists(dir.path() / "model.bin.part"));
  }
}

// An error answer names the hub's own reason (header, JSON "error", short plain text; never an
// HTML page) for every kind of request, and its body is never taken for the file.
TEST(HubDownload, ErrorAnswersNameTheHubsReason) {
  LocalHttpServer server(serve);
  struct ReasonCase {
    const char* path;
    long status;
    std::string reason;  // empty: the message has no quoted reason
  };
  const ReasonCase cases[] = {
      {"/refused", 403, "Container policy allows only some Hugging Face models"},
      {"/gated", 401, "Access to model owner/name is restricted."},
      {"/json-error", 404, "Repository Not Found"},
      {"/html-error", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url() + c.path;
    const std::string expected = c.reason.empty() ? "" : ": \"" + c.reason + "\"";
    // Runs one kind of request and checks its error. with_body is false where the answer cannot
    // carry the reason, and then only the status and the absence of HTML are checked.
    const auto check = [&](const std::function<void()>& request, bool with_body) {
      try {
        request();
        ADD_FAILURE() << "no error";
      } catch (const HttpError& error) {
        EXPECT_EQ(error.status, c.status);
        const std::string message = error.what();
        EXPECT_NE(message.find("HTTP error " + std::to_string(c.status)), std::string::npos) << message;
        // A HEAD answer has no body: only a header can give the reason there.
        if (with_body && !expected.empty()) {
          // The quoted reason must end the message, so nothing from the body may follow it.
          EXPECT_EQ(message.substr(message.size() - expected.size()), expected) << message;
        }
        EXPECT_EQ(message.find("<html>"), std::string::npos) << message;
      }
    };
    check([&] { http_get_text(url, {}); }, true);
    // Only "/gated" puts its reason in a header, the one place a HEAD request can read it from.
    check([&] { http_head(url, {}); }, std::string(c.path) == "/gated");
    common::TempDir dir;
    const fs::path target = dir.path() / "model.bin";
    check([&] { download_file(url, {}, target); }, true);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(dir.path() / "model.bin.part"));
  }
}

// The planned size bounds the transfer: 300 MB where 8 MiB are planned stops at once (announced)
// or as soon as the body passes 8 MiB; a finished body of another size is not moved into place.
TEST(HubDownload, BodyOfAnotherSizeThanPlannedIsRefused) {
  LocalHttpServer server(serve);
  // 8 MiB, the 8388608 bytes named in the expected messages.
  const std::int64_t planned = 8 << 20;
  const struct {
    const char* path;
    std::int64_t expected;
    const char* text;
  } cases[] = {
      {"/huge", planned, "larger than the expected 8388608 bytes"},
      {"/huge-no-length", planned, "larger than the expected 8388608 bytes"},
      {"/plain", kBodySize + 1, "ended at 2109497 bytes; 2109498 were expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    common::TempDir dir;
    const fs::path target = dir.path() / "model.bin";
    common::write_file_atomic(target, "previous");
    std::int64_t received = 0;
    DownloadControl control;
    control.expected_size = c.expected;
    // Resuming normally keeps the ".part" file, but a body of the wrong size must be deleted even
    // so, since continuing it could not give the right file.
    control.resume = true;
    try {
      download_file(
          server.url() + c.path, {}, target,
          [&](std::size_t n, std::optional<std::int64_t>) { received += static_cast<std::int64_t>(n); }, {},
          control);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
    // The callback must not be told of more bytes than planned, even when the hub announces no
    // length.
    EXPECT_LE(received, c.expected);
    EXPECT_EQ(common::read_file(target), "previous");
    EXPECT_FALSE(fs::exists(dir.path() / "model.bin.part"));
  }
}

// A hub that sends fewer than low_speed_bytes per second for low_speed_seconds fails the transfer
// (by default 1024 bytes/s over 60 s, well before the ten-minute read time-out).
TEST(HubDownload, TrickleBelowTheLowSpeedLimitFails) {
  EXPECT_EQ(HttpOptions{}.low_speed_bytes, 1024);
  EXPECT_EQ(HttpOptions{}.low_speed_seconds, 60);
  LocalHttpServer server(serve);
  common::TempDir dir;
  HttpOptions quick;
  // Only the time window is shortened. The limit stays at 1024 bytes per second, which the 200 of
  // "/trickle" cannot reach.
  quick.low_speed_seconds = 1;
  try {
    download_file(server.url() + "/trickle", {}, dir.path() / "model.bin", {}, quick);
    ADD_FAILURE() << "no error";
  } catch (const HttpError& error) {
    EXPECT_NE(std::string(error.what()).find("too slow"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "model.bin"));
}

// An interrupted transfer keeps its ".part" file; the next one continues it with a range request
// when the hub answers with the rest of the file, and starts afresh otherwise.
TEST(HubDownload, InterruptedTransferIsContinuedFromItsPartFile) {
  LocalHttpServer server(serve);
  common::TempDir dir;
  const fs::path target = dir.path() / "model.bin";
  const fs::path part = dir.path() / "model.bin.part";
  DownloadControl control;
  control.expected_size = kBodySize;
  control.resume = true;
  HttpOptions quick;
  quick.read_timeout_seconds = 1;
  // With resume on, a stalled transfer still throws but leaves its data behind for the next
  // attempt.
  EXPECT_THROW(download_file(server.url() + "/stall", {}, target, {}, quick, control), HttpError);
  ASSERT_TRUE(fs::exists(part));
  // All 1048586 received bytes are kept, including the ten of the unfinished second chunk.
  EXPECT_EQ(common::read_file(part), pattern_body(1048576 + 10));

  // resumed tells whether the old part is continued, and requests how many the client needs. A
  // second request means the answer to the first could not be used and the download began again
  // without a range.
  const struct {
    const char* path;
    std::int64_t part_bytes;
    std::optional<std::int64_t> expected;
    bool resumed;
    std::size_t requests;
  } cases[] = {
      {"/ranges", 1048576 + 10, kBodySize, true, 1},
      {"/plain", 1048576 + 10, kBodySize, false, 1},             // 200 instead of 206
      {"/ranges-elsewhere", 1048576 + 10, kBodySize, false, 2},  // a range that does not continue
      {"/ranges", kBodySize, std::nullopt, false, 2},            // 416, then afresh
      {"/ranges", kBodySize, kBodySize, false, 1},               // no range asked for a full part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.part_bytes));
    // A new server per case, so that the request log holds only this case's requests.
    LocalHttpServer hub(serve);
    // A successful case renames the part file away, so each case writes its own.
    common::write_file_atomic(part, pattern_body(c.part_bytes));
    std::optional<std::int64_t> kept;
    std::int64_t received = 0;
    std::optional<std::int64_t> announced;
    DownloadControl resume;
    resume.expected_size = c.expected;
    resume.resume = true;
    // Called only when the hub agrees to continue, so kept stays empty after a fresh start.
    resume.on_resume = [&](std::int64_t bytes) { kept = bytes; };
    const std::int64_t size = download_file(
        hub.url() + c.path, {}, target,
        [&](std::size_t n, std::optional<std::int64_t> length) {
          received += static_cast<std::int64_t>(n);
          announced = length;
        },
        {}, resume);
    EXPECT_EQ(size, kBodySize);
    EXPECT_EQ(common::read_file(target), pattern_body(kBodySize));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(kept.has_value(), c.resumed);
    // The callback counts only bytes received now: a resumed transfer gets 2109497 - 1048586 =
    // 1060911 of them, although the returned size is that of the whole file.
    EXPECT_EQ(received, c.resumed ? kBodySize - c.part_bytes : kBodySize);
    EXPECT_EQ(announced, kBodySize);  // the whole file's length, also for the rest of it
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), c.requests);
    // With an unknown size the client cannot tell that a part is complete, so it asks for a range,
    // and kBodySize + 1 makes the comparison true. With the size known, 2109497 < 2109497 is false
    // and no range is sent.
    const bool asked_range = c.part_bytes < c.expected.value_or(kBodySize + 1);
    EXPECT_EQ(requests.front().headers.count("range"), asked_range ? 1u : 0u);
    if (asked_range) {
      EXPECT_EQ(requests.front().headers.at("range"), "bytes=" + std::to_string(c.part_bytes) + "-");
    }
    // A range on the last request is right only if that request was also the first; a retry must
    // ask for the whole file.
    EXPECT_EQ(requests.back().headers.count("range"), c.requests == 1 && asked_range ? 1u : 0u);
  }
}

// A callback may throw, for instance to cancel. The exception must come out of download_file, and
// without resume neither the target nor the part file may remain.
TEST(HubDownload, ChunkCallbackFailureAbortsAndCleansUp) {
  LocalHttpServer server(serve);
  common::TempDir dir;
  const fs::path target = dir.path() / "model.bin";
  EXPECT_THROW(
      download_file(server.url() + "/plain", {}, target,
                    [](std::size_t, std::optional<std::int64_t>) { throw std::runtime_error("disk full"); }),
      std::runtime_error);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir.path() / "model.bin.part"));
}

TEST(HubClient, HeadersCarryUserAgentAndTokenFromEnvOrFile) {
  LocalHttpServer server(serve);
  common::TempDir home;
  // The spaces and the newline must be trimmed, as the header expected below has none.
  common::write_file_atomic(home.path() / "token", "  file-secret\n");
  {
    // Both sources hold a token here, and the variable must win over the file.
    ScopedEnv token("HF_TOKEN", "env-secret");
    ScopedEnv hf_home("HF_HOME", home.path().string());
    http_get_text(server.url() + "/headers", standard_headers());
  }
  {
    ScopedEnv token("HF_TOKEN", std::nullopt);
    ScopedEnv hf_home("HF_HOME", home.path().string());
    http_get_text(server.url() + "/headers", standard_headers());
  }
  {
    ScopedEnv token("HF_TOKEN", std::nullopt);
    ScopedEnv hf_home("HF_HOME", (home.path() / "nowhere").string());
    // With no token at all only the user agent is left: no empty authorization header is added.
    // Nothing is sent here, which is why the server sees two requests.
    EXPECT_EQ(standard_headers().size(), 1u);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), std::string("sonotrim/") + kClientVersion);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer env-secret");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer file-secret");
}

TEST(HubClient, ModelInfoReadsShaAndWholeSizes) {
  LocalHttpServer server([](const HttpRequest& request) {
    HttpResponse response;
    // The target is compared in full. As the endpoint set below ends in a slash, a client that did
    // not strip it would ask for "//api" and get a 404.
    if (request.target == "/api/models/owner/name/revision/main?blobs=true") {
      response.body = R"({"sha": "abc", "siblings": [{"rfilename": "a.bin", "size": 12},
                          {"rfilename": "b/c.json"}, {"rfilename": "d", "size": 1.5}, {"size": 3}]})";
    } else {
      response.status = 404;
    }
    return response;
  });
  ScopedEnv endpoint_env("HF_ENDPOINT", server.url() + "/");
  const RepoInfo info = model_info("owner/name", "main");
  EXPECT_EQ(info.sha, "abc");
  // Four entries come in and three remain, because the one without a file name is skipped. A
  // missing size or a fractional one such as 1.5 keeps the entry but leaves its size empty.
  ASSERT_EQ(info.siblings.size(), 3u);
  EXPECT_EQ(info.siblings[0].rfilename, "a.bin");
  EXPECT_EQ(info.siblings[0].size, 12);
  EXPECT_EQ(info.siblings[1].size, std::nullopt);
  EXPECT_EQ(info.siblings[2].size, std::nullopt);
  EXPECT_THROW(model_info("owner/other", "main"), HttpError);
  // The slash inside the file name stays a path separator and is not escaped.
  EXPECT_EQ(file_url("owner/name", "0123", "1_Pooling/config.json"),
            server.url() + "/owner/name/resolve/0123/1_Pooling/config.json");
}

TEST(HubClient, CommitHashIsExactlyFortyLowerHexDigits) {
  EXPECT_TRUE(is_commit_hash("98d41fb4a121e12908195dde243e52d282bbc89d"));
  // Covers a branch name, the empty string, upper-case digits, one digit too few, one too many,
  // and a relative path that would climb out of a directory if used as a folder name.
  for (const char* bad :
       {"main", "", "98D41FB4A121E12908195DDE243E52D282BBC89D", "98d41fb4a121e12908195dde243e52d282bbc89",
        "../../../../../../../../../../../../tmp/x", "98d41fb4a121e12908195dde243e52d282bbc89d0"}) {
    EXPECT_FALSE(is_commit_hash(bad)) << bad;
  }
}

TEST(HubCache, ChooseSnapshotPrefersRefThenLastName) {
  common::TempDir cache;
  const fs::path repo = repo_dir(cache.path(), "ai-forever/ru-en-RoSBERTa");
  EXPECT_EQ(repo.filename(), "models--ai-forever--ru-en-RoSBERTa");
  // A missing snapshots directory, like an empty one below, gives no snapshot rather than an
  // error.
  EXPECT_EQ(choose_snapshot(repo), std::nullopt);
  fs::create_directories(repo / "snapshots");
  EXPECT_EQ(choose_snapshot(repo), std::nullopt);
  fs::create_directories(repo / "snapshots" / "bbb");
  fs::create_directories(repo / "snapshots" / "aaa");
  fs::create_directories(repo / "outside");
  // Sorts after "bbb" but is no directory, so it must not be chosen.
  common::write_file_atomic(repo / "snapshots" / "zzz", "a file, not a snapshot");
  EXPECT_EQ(choose_snapshot(repo), repo / "snapshots" / "bbb");
  common::write_file_atomic(repo / "refs" / "main", "aaa\n");
  EXPECT_EQ(read_ref_main(repo), "aaa");
  // The ref wins although "bbb" is the later name; its trailing newline is dropped on reading.
  EXPECT_EQ(choose_snapshot(repo), repo / "snapshots" / "aaa");
  common::write_file_atomic(repo / "refs" / "main", "gone");
  // A ref to a snapshot that is not there is ignored, and the last name is used again.
  EXPECT_EQ(choose_snapshot(repo), repo / "snapshots" / "bbb");
  // Seen from snapshots, this path leads to the existing directory "outside" created above. A
  // check for existence alone would accept it, so the ref must be refused for its form.
  common::write_file_atomic(repo / "refs" / "main", "../outside");
  EXPECT_EQ(choose_snapshot(repo), repo / "snapshots" / "bbb");
}

}  // namespace
}  // namespace sonotrim::platform::hub
