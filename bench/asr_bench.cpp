// Recognition of 60 s of audio, stage by stage: loading and resampling, log-mel features, the
// model run, greedy decoding. `cpu_per_audio_second` is the stage's CPU time per second of audio: the
// calling thread's for the single-threaded stages, the whole process's for the model run (its pool).
// The pool's threads sleep between runs, so the set-up's model run leaves nothing spinning.
//
// Defaults: the tiny test model and generated 48 kHz stereo tone speech. Environment:
//   SONOTRIM_ASR_BENCH_MODEL  a model name or directory (e.g. gigaam-v3-ctc once downloaded)
//   SONOTRIM_ASR_BENCH_AUDIO  an audio file to use instead of the generated one
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/files.hpp"
#include "speech/ctc/audio.hpp"
#include "speech/ctc/features.hpp"
#include "speech/ctc/model_files.hpp"
#include "speech/ctc/onnx_ctc_model.hpp"

#include "support/tone_speech.hpp"

namespace {

using namespace sonotrim::platform::asr;

struct BenchInput {
  sonotrim::common::TempDir dir;
  std::string audio;
  double seconds = 0.0;
  std::vector<float> samples;
  Features features;
  std::unique_ptr<OnnxCtcModel> model;
  LogProbs log_probs;

  BenchInput() {
    if (const char* path = std::getenv("SONOTRIM_ASR_BENCH_AUDIO")) {
      audio = path;
    } else {
      sonotrim::testing::ToneSpeech speech;
      const char* words[] = {"привет", "мир", "это", "проверка", "распознавания", "речи"};
      for (int i = 0; speech.duration() < 59.0; ++i)
        speech.word(words[i % 6]).silence(i % 4 == 3 ? 1.0 : 0.1);
      speech.until(60.0);
      audio = (dir.path() / "speech.wav").string();
      speech.write_wav(audio, 2, 16, 48000);
    }
    const char* name = std::getenv("SONOTRIM_ASR_BENCH_MODEL");
    model = std::make_unique<OnnxCtcModel>(
        resolve_model_files(name ? name : sonotrim::testing::tiny_asr_model_dir()));
    samples = load_audio_mono(audio);
    seconds = static_cast<double>(samples.size()) / kSampleRate;
    features = log_mel_features(samples);
    log_probs = model->run(features);
  }
};

BenchInput& input() {
  static BenchInput in;
  return in;
}

void report(benchmark::State& state) {
  state.counters["cpu_per_audio_second"] = benchmark::Counter(
      input().seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadAndResample(benchmark::State& state) {
  input();  // generate the audio and load the model outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(load_audio_mono(input().audio));
  report(state);
}

void BM_LogMelFeatures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(log_mel_features(input().samples));
  report(state);
}

void BM_ModelRun(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input().model->run(input().features));
  report(state);
}

void BM_GreedyDecode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input().model->decode(input().log_probs));
  report(state);
}

BENCHMARK(BM_LoadAndResample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMelFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelRun)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
