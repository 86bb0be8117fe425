// Pass-1 recognition of a 10-minute mono WAV on the tiny test model, in the default 20 s chunks
// with 0.6 s overlap. Reports the chunk bookkeeping (plan, frame copies, offsets, merge) as a
// share of the recognition time, and the time of a cache hit beside the time of the file's SHA-1
// alone (the hit costs the digest plus reading one entry).
//
// Usage: pass1_chunking_bench [--minutes N]  (besides the Google Benchmark flags)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/files.hpp"
#include "common/sha1.hpp"
#include "sonotrim/audio_detect.hpp"
#include "sonotrim/pipeline_pass1.hpp"

#include "support/tone_speech.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::analysis;

double g_minutes = 10.0;

struct BenchInput {
  common::TempDir dir;
  std::string wav;
  double seconds = 0.0;
};

const BenchInput& input() {
  static const std::unique_ptr<BenchInput> in = [] {
    auto made = std::make_unique<BenchInput>();
    BenchInput& b = *made;
    testing::ToneSpeech speech;
    const char* words[] = {"один", "два", "три", "четыре", "пять", "снова", "мир", "да"};
    std::size_t i = 0;
    while (speech.duration() < g_minutes * 60.0 - 2.0) {
      speech.word(words[i % 8]).silence(i % 5 == 4 ? 1.2 : 0.3);
      ++i;
    }
    speech.until(g_minutes * 60.0);
    b.wav = (b.dir.path() / "mix.wav").string();
    speech.write_wav(b.wav);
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

void BM_ChunkedPass(benchmark::State& state) {
  const BenchInput& in = input();
  const Pass1Run run = context();
  const Pass1Request request = _build_pass1_request(run.settings);
  double asr_ms = 0.0, bookkeeping_ms = 0.0, extract_ms = 0.0, total_ms = 0.0;
  for (auto _ : state) {
    ChunkedRecognition result = transcribe_segments_with_chunking(
        run.silence.ffmpeg_path, in.wav, in.seconds, 20.0, 5.0, 0.6, recognise_with_adapter, request);
    const Json& t = result.chunk_report["timingsMs"];
    asr_ms = t["chunkAsr"].get<double>();
    bookkeeping_ms = t["buildChunkRanges"].get<double>() + t["chunkExtract"].get<double>() +
                     t["chunkOffset"].get<double>() + t["segmentDedupe"].get<double>();
    extract_ms = t["chunkExtract"].get<double>();
    total_ms = t["total"].get<double>();
    benchmark::DoNotOptimize(result);
  }
  state.counters["audio_s"] = in.seconds;
  state.counters["asr_ms"] = asr_ms;
  state.counters["bookkeeping_ms"] = bookkeeping_ms;
  state.counters["extract_ms"] = extract_ms;
  state.counters["total_ms"] = total_ms;
  state.counters["bookkeeping_share_pct"] = asr_ms > 0.0 ? 100.0 * bookkeeping_ms / asr_ms : 0.0;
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

BENCHMARK(BM_ChunkedPass)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) {
      g_minutes = std::atof(argv[i + 1]);
      for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
