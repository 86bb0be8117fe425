#pragma once
// Child processes: an argument vector (never a shell string), both streams read concurrently.
#include <optional>
#include <string>
#include <vector>

namespace sonotrim::common {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] (looked up on PATH when it has no slash). Throws std::runtime_error when the
// program cannot be started ("[Errno 2] No such file or directory: 'ffmpeg'"). A timeout in
// seconds kills the child and sets timed_out.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<double> timeout_seconds = std::nullopt);

}  // namespace sonotrim::common
