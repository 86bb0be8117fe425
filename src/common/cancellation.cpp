/*
 * Keeps one mutex-guarded record of what a run has to clean up: its temporary directory, its child
 * processes and its files outside that directory. Children and files are created and entered under
 * the same lock, and taken out once their owner is done with them. start_cancel_watcher blocks the
 * signals and leaves a detached thread in sigwait, which hands an arriving signal to cancel_run; a
 * normal exit removes only the directory, through an atexit handler. sweep_stale_run_dirs reads
 * the pid and start time back out of directory names to find runs that are gone.
 */
#include "common/cancellation.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonotrim::common {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunDirPrefix = "sonotrim-run-";

struct Registry {
  std::mutex mutex;
  fs::path run_dir;  // empty until first use
  // Set once the directory was removed, so that a late run_temp_dir call throws instead of making
  // a new one after the cleanup has run.
  bool run_dir_closed = false;
  bool exit_handler_set = false;
  std::vector<pid_t> children;
  std::vector<fs::path> files;
};

// Never destroyed: the watcher thread and the exit handler use it while static objects are
// being destroyed.
Registry& registry() {
  static Registry* state = new Registry;
  return *state;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With the
// pid it names one process for the life of the system, even after the pid is reused.
std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto name_end = line.rfind(')');  // the command name may hold blanks and parentheses
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // The text after the last parenthesis begins with field 3, so counting to 22 leaves the start
  // time in `field`; a shorter line gives nothing.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The caller holds the mutex. A failed removal is dropped silently and the path is cleared either
// way, so a second call does no more than set the flag again.
void remove_run_dir_locked(Registry& state) {
  if (!state.run_dir.empty()) {
    std::error_code ec;
    fs::remove_all(state.run_dir, ec);
    state.run_dir.clear();
  }
  state.run_dir_closed = true;
}

void remove_run_dir_at_exit() {
  Registry& state = registry();
  // If a cancel is under way, an ordinary exit waits here until the signal ends the process.
  std::lock_guard lock(state.mutex);
  remove_run_dir_locked(state);
}

template <class T>
void erase_value(std::vector<T>& items, const T& value) {
  items.erase(std::remove(items.begin(), items.end(), value), items.end());
}

// The registry stays locked until the process ends, so nothing new starts meanwhile.
[[noreturn]] void cancel_run(int signal_number) {
  Registry& state = registry();
  state.mutex.lock();
  // The children are killed first and then waited for, so that none of them can still write into
  // the run's directory while it is being emptied. A wait interrupted by a signal is repeated;
  // another error, such as ECHILD, moves on to the next child.
  for (const pid_t pid : state.children) ::kill(pid, SIGKILL);
  for (const pid_t pid : state.children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const fs::path& file : state.files) ::unlink(file.c_str());
  remove_run_dir_locked(state);
  // End by the signal itself, so that the parent learns how the run ended.
  ::signal(signal_number, SIG_DFL);
  // This thread inherited the blocked mask, so a raised signal would stay pending until it is
  // unblocked here. The exit after it is reached only if the signal did not end the process, and
  // gives the matching status, for example 128 + 15 = 143 for SIGTERM.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// A signal the parent set to be ignored (nohup) stays ignored.
bool is_ignored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool run_alive(pid_t pid, unsigned long long start_ticks) {
  static const bool proc_mounted = process_start_ticks(::getpid()).has_value();
  // Zero ticks mean that the start time could not be read when the directory was named. Then only
  // the pid can be tested, and a reused pid counts as alive, which keeps the directory.
  if (proc_mounted && start_ticks != 0) {
    const auto start = process_start_ticks(pid);
    return start && *start == start_ticks;
  }
  // Signal 0 sends nothing and only tests for the process; EPERM means that it exists but belongs
  // to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

struct RunDirName {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
};

// "sonotrim-run-<pid>-<ticks>-<unique>".
std::optional<RunDirName> parse_run_dir_name(const std::string& name) {
  const std::string prefix = kRunDirPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::istringstream rest(name.substr(prefix.size()));
  long long pid = 0;
  unsigned long long ticks = 0;
  char dash1 = 0, dash2 = 0;
  // "sonotrim-run-812-90455-Ab3dEf" gives pid 812 and ticks 90455; the unique tail is not
  // examined.
  if (!(rest >> pid >> dash1 >> ticks >> dash2) || dash1 != '-' || dash2 != '-' || pid <= 0)
    return std::nullopt;
  return RunDirName{static_cast<pid_t>(pid), ticks};
}

}  // namespace

fs::path run_temp_dir() {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  if (!state.run_dir.empty()) return state.run_dir;
  if (state.run_dir_closed) throw std::runtime_error("the run's temporary directory was already removed");
  const pid_t pid = ::getpid();
  const std::string name = std::string(kRunDirPrefix) + std::to_string(pid) + "-" +
                           std::to_string(process_start_ticks(pid).value_or(0)) + "-XXXXXX";
  // mkdtemp overwrites the X characters in this buffer, so afterwards it holds the real path.
  std::string pattern = (fs::temp_directory_path() / name).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + pattern +
                             "'");
  }
  state.run_dir = pattern;
  if (!state.exit_handler_set) {
    std::atexit(remove_run_dir_at_exit);
    state.exit_handler_set = true;
  }
  return state.run_dir;
}

// `spawn` must not call back into the functions that lock the registry: the mutex is not recursive
// and would deadlock. If it throws, nothing is registered and the lock is released.
pid_t start_registered_child(const std::function<pid_t()>& spawn) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  const pid_t pid = spawn();
  state.children.push_back(pid);
  return pid;
}

void child_finished(pid_t pid) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  // A pid that is not registered changes nothing.
  erase_value(state.children, pid);
}

fs::path create_registered_file(const std::function<fs::path()>& create) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  fs::path path = create();
  state.files.push_back(path);
  return path;
}

void file_settled(const fs::path& path) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  // Paths are compared by their text, not by the file they name, so pass the path just as
  // create_registered_file returned it.
  erase_value(state.files, path);
}

void start_cancel_watcher() {
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (!is_ignored(signal_number)) sigaddset(&watched, signal_number);
  }
  sigset_t blocked = watched;
  sigaddset(&blocked, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // With all three ignored there is nothing to wait for (sigwait on an empty set would fail at once).
  if (sigisemptyset(&watched)) return;
  // The set is captured by value because this function returns while the thread is still waiting
  // on it.
  std::thread([watched] {
    int signal_number = 0;
    while (::sigwait(&watched, &signal_number) != 0) {
    }
    cancel_run(signal_number);
  }).detach();
}

void sweep_stale_run_dirs() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = parse_run_dir_name(it->path().filename().string());
    if (!name || name->pid == ::getpid()) continue;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link with a matching name fails the directory
    // test and is left alone.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    if (now - info.st_mtime < kStaleRunDirSeconds) continue;
    if (run_alive(name->pid, name->start_ticks)) continue;
    // A separate error code keeps one failed removal from ending the loop, which stops when `ec`
    // is set.
    std::error_code remove_error;
    fs::remove_all(it->path(), remove_error);
  }
}

}  // namespace sonotrim::common
