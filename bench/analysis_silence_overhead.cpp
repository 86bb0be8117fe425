// Whole-command benchmark: the default analysis of a 60-minute mixdown against the bare FFmpeg
// silencedetect run on the same file, alternating runs, median wall times and their ratio, and
// the runtime's own peak resident memory (the FFmpeg child not counted).
//
// Usage: analysis_silence_overhead [--minutes N] [--runs N] [--sonotrim PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunStats {
  double seconds = 0.0;
  long own_peak_kb = 0;   // VmHWM of the started process itself
  long tree_peak_kb = 0;  // ru_maxrss: the largest process of the tree
};

long read_vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Runs the command with its output discarded, sampling its high-water mark until it ends.
RunStats run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  RunStats stats;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  for (;;) {
    stats.own_peak_kb = std::max(stats.own_peak_kb, read_vm_hwm_kb(pid));
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stats.tree_peak_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return stats;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  int runs = 3;
  std::string sonotrim = (sonotrim::common::executable_dir() / "sonotrim").string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0)
      minutes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--sonotrim") == 0)
      sonotrim = argv[++i];
  }

  sonotrim::common::TempDir dir("sonotrim-bench-");
  const std::string mixdown = (dir.path() / "mixdown.wav").string();
  // 48 kHz stereo, 4 s of tone then 1 s of silence, over and over: 720 silences an hour.
  const std::string source =
      "aevalsrc='if(lt(mod(t\\,5)\\,4)\\,0.25*sin(2*PI*220*t)\\,0)|"
      "if(lt(mod(t\\,5)\\,4)\\,0.25*sin(2*PI*330*t)\\,0)':s=48000:d=" +
      std::to_string(minutes * 60);
  auto made = sonotrim::common::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                             "-f", "lavfi", "-i", source, mixdown});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "could not make the mixdown: %s\n", made.err.c_str());
    return 1;
  }

  const std::vector<std::string> bare = {
      "ffmpeg", "-hide_banner", "-nostdin", "-i", mixdown, "-af", "silencedetect=noise=-30.0dB:d=0.3",
      "-f",     "null",         "-"};
  const std::vector<std::string> analysis = {sonotrim, "analysis", mixdown, "{}"};
  run_measured(bare);  // warm the page cache
  std::vector<double> bare_times, analysis_times;
  long own_peak = 0, bare_peak = 0;
  for (int i = 0; i < runs; ++i) {
    RunStats b = run_measured(bare);
    RunStats a = run_measured(analysis);
    bare_times.push_back(b.seconds);
    analysis_times.push_back(a.seconds);
    bare_peak = std::max(bare_peak, b.tree_peak_kb);
    own_peak = std::max(own_peak, a.own_peak_kb);
  }
  const double bare_median = median(bare_times);
  const double analysis_median = median(analysis_times);
  std::printf("mixdown: %d min, 48 kHz stereo WAV, %.0f MB\n", minutes, fs::file_size(mixdown) / 1e6);
  std::printf("ffmpeg silencedetect: median %.3f s over %d runs (peak RSS %.1f MB)\n", bare_median, runs,
              bare_peak / 1024.0);
  std::printf("sonotrim analysis:    median %.3f s over %d runs\n", analysis_median, runs);
  std::printf("ratio analysis/ffmpeg: %.3f (goal <= 1.10)\n", analysis_median / bare_median);
  std::printf("sonotrim peak RSS, FFmpeg child excluded: %.1f MB (goal < 50 MB)\n", own_peak / 1024.0);
  return 0;
}
