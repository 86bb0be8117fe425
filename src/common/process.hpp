#pragma once
// Child processes: an argument vector (never a shell string), both streams read concurrently.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonotrim::common {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;  // ended by a limit below (stalled tells which)
  bool stalled = false;    // ended because it wrote nothing for the stall limit
  double elapsed_seconds = 0.0;
};

// Limits after which the child is killed. The whole-run limit may be raised once the child has
// told its own workload (FFmpeg prints the input's duration early in its log).
struct ProcessLimits {
  std::optional<double> total_seconds;
  std::optional<double> stall_seconds;  // longest time without a byte on either stream
  // Called with standard error so far until it gives a value, which then replaces total_seconds;
  // consulted only while standard error is short (a child tells its workload at the start).
  std::function<std::optional<double>(const std::string& err)> total_from_err;
};

// Runs argv[0] (looked up on PATH when it has no slash). Throws std::runtime_error when the
// program cannot be started ("[Errno 2] No such file or directory: 'ffmpeg'"). A timeout in
// seconds kills the child and sets timed_out.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<double> timeout_seconds = std::nullopt);
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessLimits& limits);

}  // namespace sonotrim::common
