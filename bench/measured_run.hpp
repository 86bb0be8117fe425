#pragma once
// Whole-command runs for the benchmarks: a child started with extra environment settings, its
// wall time, its CPU time (user + system, its own children included) and its peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

struct MeasuredRun {
  double wall = 0.0;      // seconds
  double cpu = 0.0;       // user + system seconds of the process and the children it waited for
  long own_peak_kb = 0;   // VmHWM of the started process itself
  long tree_peak_kb = 0;  // ru_maxrss: the largest process of the tree
  int exit_code = -1;
};

// A memory figure of a /proc status file ("VmHWM:", "VmRSS:", ...) in KiB; 0 when absent.
inline long read_status_kb(const std::string& status_path, const std::string& key) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

inline long read_vm_hwm_kb(pid_t pid) {
  return read_status_kb("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
}

// Runs `argv` with `env` laid over this process's environment (an empty value removes the
// variable), standard output to `out_path` (or discarded) and standard error discarded.
inline MeasuredRun run_measured(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& out_path = "/dev/null") {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp, args;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  MeasuredRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  for (;;) {
    run.own_peak_kb = std::max(run.own_peak_kb, read_vm_hwm_kb(pid));
    if (wait4(pid, &status, WNOHANG, &usage) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.tree_peak_kb = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

}  // namespace bench
