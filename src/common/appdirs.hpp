#pragma once
// Application directories and environment settings.
#include <filesystem>
#include <optional>
#include <string>

namespace sonotrim::common {

// The value of an environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);
// The user's home directory (HOME, else the password database).
std::filesystem::path home_dir();
// APPDATA when set and not empty, else the home directory.
std::filesystem::path app_data_dir();
// The model manager's default cache: APPDATA/SonoTrim/hf_cache when APPDATA is set and not
// empty, else ~/.cache/huggingface/hub.
std::filesystem::path default_model_cache_dir();
// Where the model runners look: SONOTRIM_MODEL_CACHE when set and not empty, else the default.
std::filesystem::path model_cache_dir();
// Where the CPU limits of this process are read; tests point them at fixture files.
struct CpuLimitFiles {
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};
// The CPU share the cgroup quota allows this process (cgroup v2 cpu.max, else v1
// cpu.cfs_quota_us / cpu.cfs_period_us; the tightest of the process's group and its ancestors),
// or nothing when no quota is set or none can be read.
std::optional<double> cgroup_cpu_quota(const CpuLimitFiles& files = {});
// The CPUs the scheduler lets this process run on (sched_getaffinity), at least 1.
int affinity_cpus();
// Whole CPUs this process may use: the affinity count, lowered to the quota rounded up; at least 1.
int usable_cpus(int affinity, std::optional<double> quota);
// Worker threads for the compute-heavy runners: the CPUs this process may use, or SONOTRIM_THREADS
// when it is a smaller positive whole number.
int worker_threads();
// OpenBLAS, in the FFmpeg this process runs, starts one thread per core as it loads unless
// OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS or OMP_NUM_THREADS set a count, and the new threads spin
// before they sleep (about 0.4 s of CPU per FFmpeg run on 15 cores). FFmpeg's audio work uses
// none of them, so this sets OPENBLAS_NUM_THREADS=1 when the user set none of the three.
void default_blas_to_one_thread();
// The directory of the running executable (where the dictionaries and FFmpeg may live).
std::filesystem::path executable_dir();
// The directory that holds the data files: SONOTRIM_DATA_DIR when set and not empty, else beside
// the executable, else ../share/sonotrim relative to it (an installed tree). When neither holds a
// dictionary, the directory beside the executable (so the missing file is reported there).
std::filesystem::path data_dir();

}  // namespace sonotrim::common
