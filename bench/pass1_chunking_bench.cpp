// Pass-1 recognition of a 10-minute mixdown on the tiny test model, in the default 20 s chunks
// with 0.6 s overlap, as a 16 kHz mono WAV and as the same audio in a 48 kHz stereo WAV (what an
// editor renders). Reports the chunk bookkeeping (decode, plan, frame copies, offsets, merge) as
// a share of the recognition time, and the time of a cache hit beside the time of the file's
// SHA-1 alone (the hit costs the digest plus reading one entry).
//
// BM_WholeAnalysis runs the built `sonotrim analysis` with every feature (retakes, censor with
// its realign, rescue and keyword recheck, filler words) on both files in turn, with an empty
// transcript cache each time, and prints the stereo/mono ratio of the median wall times at the end.
//
// Usage: pass1_chunking_bench [--minutes N] [--sonotrim PATH]  (besides the Google Benchmark flags)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/audio_detect.hpp"
#include "analysis/pipeline_pass1.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/process.hpp"
#include "common/sha1.hpp"

#include "support/tone_speech.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::analysis;

double g_minutes = 10.0;
std::string g_sonotrim;                    // the binary for BM_WholeAnalysis
std::map<std::string, double> g_whole_ms;  // median wall time per input kind

struct BenchInput {
  common::TempDir dir;
  std::string wav;         // 16 kHz mono 16-bit
  std::string stereo_wav;  // the same audio, 48 kHz stereo 16-bit
  double seconds = 0.0;
};

const BenchInput& input() {
  static const std::unique_ptr<BenchInput> in = [] {
    auto made = std::make_unique<BenchInput>();
    BenchInput& b = *made;
    testing::ToneSpeech speech;
    const char* words[] = {"один", "два", "три", "четыре", "пять", "снова", "мир", "да", "говно"};
    std::size_t i = 0;
    while (speech.duration() < g_minutes * 60.0 - 2.0) {
      speech.word(words[i % 9]).silence(i % 5 == 4 ? 1.2 : 0.3);
      ++i;
    }
    speech.until(g_minutes * 60.0);
    b.wav = (b.dir.path() / "mix.wav").string();
    speech.write_wav(b.wav);
    b.stereo_wav = (b.dir.path() / "mix48k.wav").string();
    speech.write_wav(b.stereo_wav, 2, 16, 48000);
    b.seconds = speech.duration();
    return made;
  }();
  return *in;
}

// A censor-only run as the driver and the silence stage leave it.
struct Pass1Run {
  AnalysisSettings settings;
  SilenceResult silence;
  RunState state;
};

Pass1Run context() {
  Pass1Run run;
  AnalysisSettings& s = run.settings;
  s.input_file = input().wav;
  s.censor_enabled = true;
  s.retake_model = testing::tiny_asr_model_dir();
  s.retake_onnx_providers = {"CPUExecutionProvider"};
  s.retake_language = "ru";
  s.retake_chunk_enabled = true;
  s.retake_chunk_duration = 20.0;
  s.retake_chunk_overlap = 0.6;
  s.retake_chunk_min = 5.0;
  run.silence.ffmpeg_path = find_ffmpeg(std::nullopt).value_or("ffmpeg");
  run.silence.total_duration = input().seconds;
  run.state = initial_run_state(s);
  run.state.filler_diagnostics = Json::object();
  return run;
}

const std::string& input_of(const benchmark::State& state) {
  return state.range(0) == 0 ? input().wav : input().stereo_wav;
}

void BM_ChunkedPass(benchmark::State& state) {
  const BenchInput& in = input();
  const std::string& wav = input_of(state);
  state.SetLabel(state.range(0) == 0 ? "mono16k" : "stereo48k");
  const Pass1Run run = context();
  const Pass1Request request = build_pass1_request(run.settings);
  double asr_ms = 0.0, bookkeeping_ms = 0.0, extract_ms = 0.0, total_ms = 0.0;
  for (auto _ : state) {
    reset_mono_sources();  // every run decodes again
    ChunkedRecognition result = transcribe_segments_with_chunking(
        run.silence.ffmpeg_path, wav, in.seconds, 20.0, 5.0, 0.6, recognise_with_adapter, request);
    const Json& t = result.chunk_report["timingsMs"];
    asr_ms = t["chunkAsr"].get<double>();
    bookkeeping_ms = t["buildChunkRanges"].get<double>() + t["chunkExtract"].get<double>() +
                     t["chunkOffset"].get<double>() + t["segmentDedupe"].get<double>();
    extract_ms = t["chunkExtract"].get<double>();
    total_ms = t["total"].get<double>();
    const Json& counters = result.chunk_report["counters"];
    state.counters["ffmpeg_runs"] =
        counters.value("ffmpegDecodeCalls", 0) + counters["ffmpegChunkExtractCalls"].get<int>();
    benchmark::DoNotOptimize(result);
  }
  state.counters["audio_s"] = in.seconds;
  state.counters["asr_ms"] = asr_ms;
  state.counters["bookkeeping_ms"] = bookkeeping_ms;
  state.counters["extract_ms"] = extract_ms;
  state.counters["total_ms"] = total_ms;
  state.counters["bookkeeping_share_pct"] = asr_ms > 0.0 ? 100.0 * bookkeeping_ms / asr_ms : 0.0;
}

// The binary beside this benchmark unless --sonotrim names one.
std::string sonotrim_binary() {
  if (!g_sonotrim.empty()) return g_sonotrim;
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "sonotrim").string();
}

// Each iteration analyses the mono and the stereo file in turn (the order alternates), so that
// load from other processes on the machine weighs on both alike.
void BM_WholeAnalysis(benchmark::State& state) {
  const std::string encoder =
      std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/embed/tiny_roberta_mean_f16";
  const Json options = {{"removeRetakes", true},
                        {"censor", true},
                        {"fillerKiller", true},
                        {"fillerAcousticEnabled", true},
                        {"censorLocalRealignEnabled", true},
                        {"censorRescueAlignEnabled", true},
                        {"censorKeywordRecheckEnabled", true},
                        {"censorKeywordRecheckRequireUncertain", false},
                        {"retakeModel", testing::tiny_asr_model_dir()},
                        {"retakeSemanticModel", encoder}};
  const std::string payload = common::dump_stdout(Json{{"options", options}});
  std::map<std::string, std::vector<double>> walls;
  auto analyse = [&](const std::string& kind, const std::string& wav) {
    common::TempDir app_data;  // an empty transcript cache: every run recognises
    ::setenv("APPDATA", app_data.path().c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const common::ProcessResult run = common::run_process({sonotrim_binary(), "analysis", wav, payload});
    walls[kind].push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ::unsetenv("APPDATA");
    return run.exit_code == 0 && run.out.find("\"ok\": true") != std::string::npos;
  };
  bool mono_first = true;
  for (auto _ : state) {
    const bool ok = mono_first ? analyse("mono16k", input().wav) && analyse("stereo48k", input().stereo_wav)
                               : analyse("stereo48k", input().stereo_wav) && analyse("mono16k", input().wav);
    if (!ok) {
      state.SkipWithError("analysis failed");
      return;
    }
    mono_first = !mono_first;
  }
  for (auto& [kind, times] : walls) {
    std::sort(times.begin(), times.end());
    g_whole_ms[kind] = times[times.size() / 2];
    state.counters[kind + "_median_ms"] = g_whole_ms[kind];
  }
  state.counters["stereo_over_mono"] = g_whole_ms["stereo48k"] / g_whole_ms["mono16k"];
}

void BM_CacheHit(benchmark::State& state) {
  const BenchInput& in = input();
  common::TempDir app_data;
  ::setenv("APPDATA", app_data.path().c_str(), 1);
  {
    Pass1Run prime = context();
    run_pass1_stage(prime.settings, prime.silence, prime.state);  // one real recognition fills the cache
  }
  auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  double hit_ms = 0.0, sha1_ms = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(common::sha1_hex_file(in.wav));
    sha1_ms = ms_since(t0);
    Pass1Run ctx = context();
    t0 = std::chrono::steady_clock::now();
    const auto outcome = run_pass1_stage(ctx.settings, ctx.silence, ctx.state);
    hit_ms = ms_since(t0);
    if (outcome.result.chunk_debug["timingsMs"]["chunkAsr"] != 0)
      state.SkipWithError("the cache was not hit");
  }
  state.counters["hit_ms"] = hit_ms;
  state.counters["sha1_ms"] = sha1_ms;
  state.counters["hit_minus_sha1_ms"] = hit_ms - sha1_ms;
  ::unsetenv("APPDATA");
}

BENCHMARK(BM_ChunkedPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeAnalysis)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc;) {
    if (std::strcmp(argv[i], "--minutes") == 0 || std::strcmp(argv[i], "--sonotrim") == 0) {
      if (argv[i][2] == 'm') {
        g_minutes = std::atof(argv[i + 1]);
      } else {
        g_sonotrim = argv[i + 1];
      }
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      continue;
    }
    ++i;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_whole_ms.count("mono16k") && g_whole_ms.count("stereo48k") && g_whole_ms["mono16k"] > 0.0) {
    std::printf("whole analysis, every feature: stereo 48 kHz %.0f ms, mono 16 kHz %.0f ms, ratio %.2f\n",
                g_whole_ms["stereo48k"], g_whole_ms["mono16k"],
                g_whole_ms["stereo48k"] / g_whole_ms["mono16k"]);
  }
  return 0;
}
