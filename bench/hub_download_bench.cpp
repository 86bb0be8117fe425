// Downloads a 2 GiB model file from a local server with `sonotrim model-manager download` and
// with `curl -o`, and reports the throughput ratio and the peak memory of the sonotrim process.
// The sonotrim binary is the one beside this executable; SONOTRIM_BENCH_BYTES sets the file size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/support/local_http_server.hpp"
#include "../tests/support/scoped_env.hpp"
#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;
using sonotrim::Json;
using sonotrim::testing::HttpRequest;
using sonotrim::testing::HttpResponse;

constexpr const char* kRevision = "2222222222222222222222222222222222222222";

double seconds_of(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = sonotrim::common::run_process(argv);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
    std::exit(1);
  }
  if (argv[0].find("sonotrim") != std::string::npos &&
      result.out.find("\"ok\": true, \"action\": \"download\"") == std::string::npos) {
    std::fprintf(stderr, "download did not succeed: %s\n",
                 result.out.substr(result.out.rfind('\n', result.out.size() - 2)).c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main() {
  const fs::path binary = sonotrim::common::executable_dir() / "sonotrim";
  const auto size_text = sonotrim::common::env("SONOTRIM_BENCH_BYTES");
  const std::int64_t size = size_text ? std::stoll(*size_text) : (std::int64_t{2} << 30);

  sonotrim::testing::LocalHttpServer server([size](const HttpRequest& request) {
    HttpResponse response;
    const std::string repo = "/kestrovin/gigaam-v3-onnx";
    if (request.target == "/api/models" + repo + "/revision/main?blobs=true") {
      response.body = Json({{"sha", kRevision},
                            {"siblings",
                             {{{"rfilename", "config.json"}, {"size", 2}},
                              {{"rfilename", "v3_ctc.onnx"}, {"size", size}},
                              {{"rfilename", "v3_vocab.txt"}, {"size", 2}}}}})
                          .dump();
    } else if (request.target == repo + "/resolve/" + kRevision + "/v3_ctc.onnx") {
      response.generated_size = size;
    } else if (request.target.rfind(repo + "/resolve/", 0) == 0) {
      response.body = "{}";
    } else {
      response.status = 404;
    }
    return response;
  });
  sonotrim::testing::ScopedEnv endpoint("HF_ENDPOINT", server.url());
  sonotrim::common::TempDir work("sonotrim-bench-");
  const std::string payload =
      Json({{"action", "download"}, {"targets", "asr"}, {"cachePath", (work.path() / "cache").string()}})
          .dump();
  const std::string file_url =
      server.url() + "/kestrovin/gigaam-v3-onnx/resolve/" + kRevision + "/v3_ctc.onnx";

  // Each run starts with nothing dirty in the page cache and its file removed afterwards, so
  // neither tool pays for the other's writeback. The sonotrim runs come first, so the children's
  // peak memory is theirs alone.
  const int kRuns = 3;
  double ours = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    ::sync();
    ours = std::min(ours, seconds_of({binary.string(), "model-manager", payload}));
    fs::remove_all(work.path() / "cache");
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  double theirs = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    ::sync();
    theirs = std::min(theirs,
                      seconds_of({"curl", "-s", "-f", "-o", (work.path() / "curl.bin").string(), file_url}));
    fs::remove(work.path() / "curl.bin");
  }

  const double mib = static_cast<double>(size) / 1048576.0;
  const double ratio = theirs / ours;
  std::printf("file: %.0f MiB\n", mib);
  std::printf("sonotrim: %.2f s (%.0f MiB/s), peak memory %.1f MiB\n", ours, mib / ours, peak_mib);
  std::printf("curl -o:  %.2f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("throughput ratio (sonotrim / curl): %.2f  [target >= 0.80]\n", ratio);
  std::printf("peak memory: %.1f MiB  [target < 50]\n", peak_mib);
  std::printf("%s\n", ratio >= 0.8 && peak_mib < 50.0 ? "targets met" : "TARGETS MISSED");
  return 0;
}
