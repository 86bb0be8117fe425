/*
 * Checks how a CPU quota is read from cgroup files, how it lowers the usable CPU count, and how
 * the OpenBLAS thread variable gets its default. The quota cases run against a fake cgroup tree in
 * a temporary directory, so the host's own limits do not affect them. The BLAS cases set the
 * process environment through scoped guards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::common {
namespace {

// A fake /proc/self/cgroup and cgroup mount: each file is (path below the mount, content).
struct CgroupCase {
  const char* name;
  std::string membership;
  std::vector<std::pair<std::string, std::string>> files;
  // Expected quota divided by period, 250000 / 100000 = 2.5; nullopt means no limit.
  std::optional<double> quota;
};

// In the case with a tighter parent, /a allows 100000 / 100000 = 1 CPU while /a/b says max, so the
// answer is 1.0.
TEST(CpuLimits, QuotaIsTheTightestLimitOfTheGroupAndItsAncestors) {
  const CgroupCase cases[] = {
      {"v2 unlimited", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 two and a half cpus", "0::/app\n", {{"app/cpu.max", "250000 100000\n"}}, 2.5},
      {"v2 parent is tighter",
       "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "max 100000"}},
       1.0},
      {"v2 group not visible: the mount's own file", "0::/elsewhere\n", {{"cpu.max", "50000 100000\n"}}, 0.5},
      {"v2 garbage", "0::/app\n", {{"app/cpu.max", "lots\n"}}, std::nullopt},
      {"v1 quota",
       "4:cpu,cpuacct:/job\n2:memory:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1 unlimited",
       "4:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mounted as cpu only",
       "4:cpu,cpuacct:/job\n",
       {{"cpu/job/cpu.cfs_quota_us", "150000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       1.5},
      {"hybrid: v1 cpu controller and an empty unified line",
       "1:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "200000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"no cpu controller listed", "2:memory:/job\n", {{"cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so files of an earlier row cannot supply a limit to a later one.
    TempDir dir("sonotrim-cgroup-");
    CpuLimitFiles files{dir.path() / "proc_self_cgroup", dir.path() / "mnt"};
    write_file_atomic(files.proc_self_cgroup, c.membership);
    for (const auto& [path, content] : c.files) write_file_atomic(files.cgroup_root / path, content);
    const auto quota = cgroup_cpu_quota(files);
    // Both sides must agree on whether a limit exists before either is dereferenced; a mismatch
    // ends the test.
    ASSERT_EQ(quota.has_value(), c.quota.has_value()) << c.name;
    if (quota) {
      EXPECT_DOUBLE_EQ(*quota, *c.quota) << c.name;
    }
  }
  TempDir empty("sonotrim-cgroup-");
  EXPECT_FALSE(cgroup_cpu_quota({empty.path() / "missing", empty.path()}).has_value());
}

// A quota above the affinity, 8.0 on 4 CPUs, changes nothing, and the result is at least 1 even
// for an affinity of 0.
TEST(CpuLimits, UsableCpusAreTheAffinityLoweredToTheQuotaRoundedUp) {
  const struct {
    int affinity;
    std::optional<double> quota;
    int expected;
  } cases[] = {{16, std::nullopt, 16}, {16, 2.5, 3}, {16, 2.0, 2}, {16, 0.3, 1}, {4, 8.0, 4},
               {0, std::nullopt, 1},   {1, 0.5, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(usable_cpus(c.affinity, c.quota), c.expected)
        << c.affinity << " cpus, quota " << (c.quota ? std::to_string(*c.quota) : "none");
  }
  EXPECT_GE(affinity_cpus(), 1);
}

// One BLAS thread unless the user chose a count under any of the names OpenBLAS reads.
TEST(CpuLimits, BlasThreadsDefaultToOneOnlyWhenTheUserChoseNone) {
  struct Case {
    const char* name;  // the variable the user set, or nullptr
    // Expected OPENBLAS_NUM_THREADS after the call; nullptr means it must stay unset, because a
    // value there would take precedence over the name the user chose.
    const char* openblas_after;
  };
  const Case cases[] = {{nullptr, "1"},
                        {"OPENBLAS_NUM_THREADS", "4"},
                        {"GOTO_NUM_THREADS", nullptr},
                        {"OMP_NUM_THREADS", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "none");
    // All three names are cleared first, since a value inherited from the shell would count as the
    // user's choice.
    testing::ScopedEnv openblas("OPENBLAS_NUM_THREADS", std::nullopt);
    testing::ScopedEnv goto_threads("GOTO_NUM_THREADS", std::nullopt);
    testing::ScopedEnv omp("OMP_NUM_THREADS", std::nullopt);
    if (c.name) ::setenv(c.name, "4", 1);
    default_blas_to_one_thread();
    const auto value = env("OPENBLAS_NUM_THREADS");
    EXPECT_EQ(value, c.openblas_after ? std::optional<std::string>(c.openblas_after) : std::nullopt);
  }
}

}  // namespace
}  // namespace sonotrim::common
