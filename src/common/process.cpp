#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/cancellation.hpp"

extern char** environ;

namespace sonotrim::common {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// How much of standard error total_from_err looks at.
constexpr std::size_t kWorkloadLogBytes = 65536;

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<double> timeout_seconds) {
  ProcessLimits limits;
  limits.total_seconds = timeout_seconds;
  return run_process(argv, limits);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  using Clock = std::chrono::steady_clock;
  if (argv.empty()) throw std::runtime_error("empty argument vector");
  Pipe out_pipe, err_pipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The runtime blocks the signals its watcher thread answers; the child starts without them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  int rc = 0;
  const pid_t pid = start_registered_child([&] {
    pid_t started = -1;
    rc = ::posix_spawnp(&started, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    if (rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      throw std::runtime_error("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] +
                               "'");
    }
    return started;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_pipe.close_write();
  err_pipe.close_write();

  ProcessResult result;
  const Clock::time_point started = Clock::now();
  Clock::time_point last_output = started;
  std::optional<double> total = limits.total_seconds;
  bool total_settled = !limits.total_from_err;
  auto seconds_since = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  pollfd fds[2] = {{out_pipe.fds[0], POLLIN, 0}, {err_pipe.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int wait_ms = -1;
    if (total || limits.stall_seconds) {
      double left = std::numeric_limits<double>::infinity();
      if (total) left = std::min(left, *total - seconds_since(started));
      if (limits.stall_seconds) {
        const double quiet_left = *limits.stall_seconds - seconds_since(last_output);
        if (quiet_left <= 0.0) result.stalled = true;
        left = std::min(left, quiet_left);
      }
      if (left <= 0.0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::clamp(std::ceil(left * 1000.0), 1.0, 1000.0));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        last_output = Clock::now();
        if (i == 1 && !total_settled && result.err.size() > kWorkloadLogBytes) total_settled = true;
        if (i == 1 && !total_settled) {
          if (auto told = limits.total_from_err(result.err)) {
            total = told;
            total_settled = true;
          }
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Waited for without reaping first, so that the pid cannot name another process while the
  // cancel registry still lists it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  child_finished(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed_seconds = seconds_since(started);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace sonotrim::common
