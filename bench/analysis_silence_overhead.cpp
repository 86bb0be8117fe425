// Whole-command benchmark: the silence-only analysis (no options) against the bare FFmpeg
// silencedetect run on the same file, for 48 kHz stereo WAV and FLAC mixdowns of 20 and 60
// minutes. Runs alternate; the figures are medians of wall and CPU time (user + system, the FFmpeg
// child of the analysis included) and their ratios, and the runtime's own peak resident memory
// (the FFmpeg child not counted). The runtime starts FFmpeg with one OpenBLAS thread (a Debian
// FFmpeg links OpenBLAS, whose pool spins as it loads), so the bare run is also measured that way
// ("ff1"): that ratio is the runtime's own overhead.
//
// Usage: analysis_silence_overhead [--minutes N[,N...]] [--runs N] [--sonotrim PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "measured_run.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<int> parse_minutes(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

bool make(const std::vector<std::string>& argv) {
  const auto made = sonotrim::common::run_process(argv);
  if (made.exit_code != 0) std::fprintf(stderr, "could not make the mixdown: %s\n", made.err.c_str());
  return made.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> minutes_list = {20, 60};
  int runs = 3;
  std::string sonotrim = (sonotrim::common::executable_dir() / "sonotrim").string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0)
      minutes_list = parse_minutes(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--sonotrim") == 0)
      sonotrim = argv[++i];
  }

  sonotrim::common::TempDir dir("sonotrim-bench-");
  std::printf("%-32s %9s %9s %9s %9s %9s %9s %7s %7s %7s %7s %6s\n", "mixdown", "ff wall", "ff1 wall",
              "st wall", "ff cpu", "ff1 cpu", "st cpu", "wall x", "cpu x", "wall x1", "cpu x1", "st MB");
  for (const int minutes : minutes_list) {
    const std::string wav = (dir.path() / ("mixdown" + std::to_string(minutes) + ".wav")).string();
    const std::string flac = (dir.path() / ("mixdown" + std::to_string(minutes) + ".flac")).string();
    // 4 s of tone then 1 s of silence, over and over: 720 silences an hour.
    const std::string source =
        "aevalsrc='if(lt(mod(t\\,5)\\,4)\\,0.25*sin(2*PI*220*t)\\,0)|"
        "if(lt(mod(t\\,5)\\,4)\\,0.25*sin(2*PI*330*t)\\,0)':s=48000:d=" +
        std::to_string(minutes * 60);
    if (!make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
               wav}) ||
        !make({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", wav, flac}))
      return 1;
    for (const std::string& mixdown : {wav, flac}) {
      const std::vector<std::string> bare = {
          "ffmpeg", "-hide_banner", "-nostdin", "-i", mixdown, "-af", "silencedetect=noise=-30.0dB:d=0.3",
          "-f",     "null",         "-"};
      const std::vector<std::string> analysis = {sonotrim, "analysis", mixdown, "{}"};
      bench::run_measured(bare);  // warm the page cache
      std::vector<double> bare_wall, bare_cpu, bare1_wall, bare1_cpu, wall, cpu;
      long own_peak = 0;
      for (int i = 0; i < runs; ++i) {
        const bench::MeasuredRun b = bench::run_measured(bare);
        const bench::MeasuredRun b1 = bench::run_measured(bare, {{"OPENBLAS_NUM_THREADS", "1"}});
        const bench::MeasuredRun a = bench::run_measured(analysis);
        if (b.exit_code != 0 || b1.exit_code != 0 || a.exit_code != 0) {
          std::fprintf(stderr, "a run failed on %s\n", mixdown.c_str());
          return 1;
        }
        bare_wall.push_back(b.wall);
        bare_cpu.push_back(b.cpu);
        bare1_wall.push_back(b1.wall);
        bare1_cpu.push_back(b1.cpu);
        wall.push_back(a.wall);
        cpu.push_back(a.cpu);
        own_peak = std::max(own_peak, a.own_peak_kb);
      }
      const std::string label = std::to_string(minutes) + " min 48k stereo " +
                                (mixdown == wav ? "WAV" : "FLAC") + " (" +
                                std::to_string(static_cast<int>(fs::file_size(mixdown) / 1000000)) + " MB)";
      const double bw = bench::median(bare_wall), bc = bench::median(bare_cpu);
      const double sw = bench::median(wall), sc = bench::median(cpu);
      const double b1w = bench::median(bare1_wall), b1c = bench::median(bare1_cpu);
      std::printf("%-32s %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %7.3f %7.3f %7.3f %7.3f %6.1f\n",
                  label.c_str(), bw, b1w, sw, bc, b1c, sc, sw / bw, sc / bc, sw / b1w, sc / b1c,
                  static_cast<double>(own_peak) / 1024.0);
    }
    fs::remove(wav);
    fs::remove(flac);
  }
  std::printf(
      "ff = bare ffmpeg silencedetect, ff1 = the same with OPENBLAS_NUM_THREADS=1, st = sonotrim\n"
      "analysis (silence only); medians of %d runs; x = st / ff, x1 = st / ff1 (goal <= 1.05 for wall and\n"
      "CPU); st MB = sonotrim's own peak RSS.\n",
      runs);
  return 0;
}
