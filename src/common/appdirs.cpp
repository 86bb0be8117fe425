/*
 * Works out where the program keeps its data and how many threads it may use, from environment
 * variables and system files. The directory functions take the first non-empty source in a fixed
 * order and end in a fallback. For threads, worker_threads joins the CPU affinity with the
 * tightest cgroup limit in usable_cpus, then lets a setting lower the result. Nothing is cached,
 * so each call sees the current state.
 */
#include "common/appdirs.hpp"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::common {

// An unset variable gives nullopt and an empty one gives an empty string, which is why the
// directory functions test for both. The text is copied because a later setenv may invalidate the
// pointer.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  // The user database stands in when HOME is unset or empty, and the root directory when that has
  // no entry either.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::path("/");
}

std::filesystem::path app_data_dir() {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return *appdata;
  return home_dir();
}

std::filesystem::path default_model_cache_dir() {
  if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) {
    return std::filesystem::path(*appdata) / "SonoTrim" / "hf_cache";
  }
  return home_dir() / ".cache" / "huggingface" / "hub";
}

std::filesystem::path model_cache_dir() {
  if (auto dir = env("SONOTRIM_MODEL_CACHE"); dir && !dir->empty()) return *dir;
  return default_model_cache_dir();
}

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Gives nothing unless the text is a finite number above zero. An unlimited quota of -1 drops out
// this way, and a period of 0 never becomes a divisor.
std::optional<double> positive_number(const std::string& text) {
  const auto value = read_fraction(Json(trim(text)));
  if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
  return *value;
}

// cpu.max holds "<quota> <period>" or "max <period>".
std::optional<double> read_cpu_max(const std::filesystem::path& file) {
  const auto content = read_small_file(file);
  if (!content) return std::nullopt;
  std::istringstream fields(*content);
  std::string quota, period;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  const auto q = positive_number(quota);
  const auto p = positive_number(period);
  if (!q || !p) return std::nullopt;
  // "150000 100000" gives 1.5 CPUs.
  return *q / *p;
}

// cpu.cfs_quota_us is -1 when unlimited.
std::optional<double> read_cfs_quota(const std::filesystem::path& dir) {
  const auto quota = read_small_file(dir / "cpu.cfs_quota_us");
  const auto period = read_small_file(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = positive_number(*quota);
  const auto p = positive_number(*period);
  if (!q || !p) return std::nullopt;
  return *q / *p;
}

// The group's directory and its ancestors up to the mount point. A group path that does not exist
// under the mount (a container that sees its own group as the root) falls back to the mount.
std::vector<std::filesystem::path> group_dirs(const std::filesystem::path& mount, const std::string& group) {
  std::vector<std::filesystem::path> dirs;
  // The leading slash has to go, since joining an absolute path to the mount would replace the
  // mount.
  std::filesystem::path relative = std::filesystem::path(group).relative_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(mount / relative, ec)) relative.clear();
  for (;;) {
    // For the group /a/b this adds mount/a/b, then mount/a, then the mount itself, where the empty
    // path ends the loop.
    dirs.push_back(relative.empty() ? mount : mount / relative);
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return dirs;
}

// Limits of ancestors apply as well, so the smallest wins: 4, none and 1.5 give 1.5. A missing
// candidate changes nothing.
void take_tighter(std::optional<double>& best, std::optional<double> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const CpuLimitFiles& files) {
  const auto membership = read_small_file(files.proc_self_cgroup);
  if (!membership) return std::nullopt;
  std::optional<double> quota;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; the path may itself contain colons.
    const auto first = line.find(':');
    // A line without a first colon carries npos over to second, so the one test below skips both
    // kinds of malformed line.
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = trim(line.substr(second + 1));
    // Version 2 of cgroups writes its line as "0::/path". Version 1 lines can stand in the same
    // file, so the loop goes on and keeps the tightest limit of both.
    if (id == "0" && controllers.empty()) {
      for (const auto& dir : group_dirs(files.cgroup_root, group))
        take_tighter(quota, read_cpu_max(dir / "cpu.max"));
      continue;
    }
    const auto names = split(controllers, ",");
    // Whole names are compared, so cpuset or cpuacct alone is not taken for cpu.
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // The controller may be mounted under its combined name or a shorter one. The first directory
    // that exists is used, and the break keeps the same limits from being read again under another
    // name.
    for (const std::string& mount_name : {controllers, std::string("cpu"), std::string("cpu,cpuacct")}) {
      const auto mount = files.cgroup_root / mount_name;
      std::error_code ec;
      if (!std::filesystem::is_directory(mount, ec)) continue;
      for (const auto& dir : group_dirs(mount, group)) take_tighter(quota, read_cfs_quota(dir));
      break;
    }
  }
  return quota;
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  // Reached when the affinity cannot be read; hardware_concurrency may give 0, which becomes 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int usable_cpus(int affinity, std::optional<double> quota) {
  int cpus = std::max(1, affinity);
  if (quota && *quota > 0.0) {
    // A part of a CPU counts as a whole one, so 1.5 gives 2 and 0.5 gives 1. The small subtraction
    // keeps a rounding error just above 2 from giving 3.
    const double whole = std::ceil(*quota - 1e-9);
    // Compared as a double, so a quota too large for int is never converted.
    if (whole < cpus) cpus = static_cast<int>(std::max(1.0, whole));
  }
  return cpus;
}

// One of these variables being set, even to an empty value, counts as the user's choice and leaves
// all of them alone. Call it before other threads start, since setenv must not run while they read
// the environment.
void default_blas_to_one_thread() {
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (std::getenv(name)) return;
  }
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

int worker_threads() {
  const int cores = usable_cpus(affinity_cpus(), cgroup_cpu_quota());
  if (auto setting = env("SONOTRIM_THREADS")) {
    const auto wanted = read_int(Json(*setting));
    // The setting can only lower the count: with 4 cores, "2" gives 2, while "8", "0" or a word
    // leaves 4.
    if (wanted && *wanted > 0 && *wanted < cores) return static_cast<int>(*wanted);
  }
  return cores;
}

// Follows the link to the running program, so the result does not depend on how it was started;
// the working directory serves only when the link cannot be read.
std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

std::filesystem::path data_dir() {
  if (auto dir = env("SONOTRIM_DATA_DIR"); dir && !dir->empty()) return *dir;
  std::error_code ec;
  const auto beside = executable_dir();
  // One of the two dictionaries is enough for a directory to count.
  const auto holds_data = [&ec](const std::filesystem::path& dir) {
    return std::filesystem::exists(dir / "profanity_dict.json", ec) ||
           std::filesystem::exists(dir / "filler_dict.json", ec);
  };
  if (holds_data(beside)) return beside;
  // An installed tree: bin/sonotrim with its data in share/sonotrim.
  const auto installed = beside.parent_path() / "share" / "sonotrim";
  if (holds_data(installed)) return installed;
  // Nowhere else: a missing dictionary is reported, never taken from a build's source tree.
  return beside;
}

}  // namespace sonotrim::common
