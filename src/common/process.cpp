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

// Owns both ends; -1 marks a closed one, so an early close and the destructor do not close the
// same descriptor twice. The close-on-exec flag is not carried over to the copies made by dup2, so
// the child keeps just its streams 1 and 2.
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Starts argv[0] (searched on PATH) with standard input from /dev/null, standard output and error
// into the pipes' write ends, and no blocked signals (the runtime blocks those its watcher
// thread answers). The child is listed in the cancel registry. Throws when it cannot start.
pid_t spawn_child(const std::vector<std::string>& argv, const Pipe& out_pipe, const Pipe& err_pipe) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.fds[1], 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  const pid_t pid = start_registered_child([&] {
    pid_t started = -1;
    const int rc = ::posix_spawnp(&started, argv[0].c_str(), &actions, &attributes, args.data(), environ);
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
  return pid;
}

// The time limits of one run as they stand: the total may be told by the child's own log.
class Deadline {
 public:
  explicit Deadline(const ProcessLimits& limits)
      : limits_(limits), total_(limits.total_seconds), total_settled_(!limits.total_from_err) {}

  // How long the next poll may wait (-1: without limit), or nothing once a limit has passed.
  // A quiet spell longer than the stall limit marks the run as stalled.
  std::optional<int> wait_ms(ProcessResult& result) const {
    if (!total_ && !limits_.stall_seconds) return -1;
    double left = std::numeric_limits<double>::infinity();
    if (total_) left = std::min(left, *total_ - seconds_since(started_));
    if (limits_.stall_seconds) {
      const double quiet_left = *limits_.stall_seconds - seconds_since(last_output_);
      if (quiet_left <= 0.0) result.stalled = true;
      left = std::min(left, quiet_left);
    }
    if (left <= 0.0) return std::nullopt;
    return static_cast<int>(std::clamp(std::ceil(left * 1000.0), 1.0, 1000.0));
  }

  void output_seen() { last_output_ = Clock::now(); }

  // Reads the total from standard error as long as the log is short enough to look at.
  void read_total_from(const std::string& err) {
    if (total_settled_) return;
    if (err.size() > kWorkloadLogBytes) {
      total_settled_ = true;
      return;
    }
    if (auto told = limits_.total_from_err(err)) {
      total_ = told;
      total_settled_ = true;
    }
  }

  Clock::time_point started() const { return started_; }

 private:
  const ProcessLimits& limits_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_output_ = started_;
  std::optional<double> total_;
  bool total_settled_;
};

// Reads both pipes until the child closes them, killing it once a limit has passed.
void collect_output(pid_t pid, const Pipe& out_pipe, const Pipe& err_pipe, Deadline& deadline,
                    ProcessResult& result) {
  pollfd fds[2] = {{out_pipe.fds[0], POLLIN, 0}, {err_pipe.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const std::optional<int> wait_ms = deadline.wait_ms(result);
    if (!wait_ms) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, *wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        deadline.output_seen();
        if (i == 1) deadline.read_total_from(result.err);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Waits for the child and reads its exit code (128 + signal when a signal ended it). It is waited
// for without reaping first, so that the pid cannot name another process while the cancel
// registry still lists it.
void reap_child(pid_t pid, ProcessResult& result) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  child_finished(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::optional<double> timeout_seconds) {
  ProcessLimits limits;
  limits.total_seconds = timeout_seconds;
  return run_process(argv, limits);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  if (argv.empty()) throw std::runtime_error("empty argument vector");
  Pipe out_pipe, err_pipe;
  const pid_t pid = spawn_child(argv, out_pipe, err_pipe);
  out_pipe.close_write();
  err_pipe.close_write();

  ProcessResult result;
  Deadline deadline(limits);
  collect_output(pid, out_pipe, err_pipe, deadline, result);
  reap_child(pid, result);
  result.elapsed_seconds = seconds_since(deadline.started());
  return result;
}

}  // namespace sonotrim::common
