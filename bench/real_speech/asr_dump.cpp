// What the recogniser makes of audio files, for checks against a reference implementation and
// for timing against a bare ONNX Runtime session: for each file its front-end features (written
// as raw float32 to OUT_DIR/<stem>.features.f32), the network's log-probabilities (frames x vocabulary,
// raw float32 to OUT_DIR/<stem>.log_probs.f32), the decoded tokens with their times, the text,
// the speech adapter's words, and the time of the network run and of the whole recognition.
//
//   asr_dump MODEL OUT_DIR AUDIO...     (MODEL: a model name or folder)
//
// One JSON object per file on standard output. Threads follow SONOTRIM_THREADS as in the runtime.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "speech/ctc/audio.hpp"
#include "speech/ctc/features.hpp"
#include "speech/ctc/model_files.hpp"
#include "speech/ctc/onnx_ctc_model.hpp"
#include "speech/speech_adapter.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::platform::asr;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The features the network is given, in the layout it is given them, and the network's run on them.
struct FrontEndRun {
  std::vector<float> features;
  LogProbs log_probs;
  double run_seconds = 0.0;
};

FrontEndRun run_model(OnnxCtcModel& model, const std::vector<float>& samples) {
  const ModelFiles& files = model.files();
  FrontEndRun out;
  Features mel;
  if (files.front_end == FrontEnd::waveform) {
    out.features = waveform_features(samples, files.normalize_waveform);
  } else {
    mel = log_mel_features(samples);
    out.features = mel.values;
  }
  const auto started = Clock::now();
  out.log_probs = files.front_end == FrontEnd::waveform ? model.run_waveform(out.features) : model.run(mel);
  out.run_seconds = seconds_since(started);
  return out;
}

void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: asr_dump MODEL OUT_DIR AUDIO...\n");
    return 2;
  }
  const std::string model_name = argv[1];
  const std::filesystem::path out_dir = argv[2];
  std::filesystem::create_directories(out_dir);
  OnnxCtcModel model(resolve_model_files(model_name));
  const ModelFiles& files = model.files();
  for (int i = 3; i < argc; ++i) {
    const std::string audio = argv[i];
    const auto started = Clock::now();
    const std::vector<float> samples = load_audio_mono(audio, files.sample_rate);
    const FrontEndRun ran = run_model(model, samples);
    const LogProbs& log_probs = ran.log_probs;
    const std::vector<float>& features = ran.features;
    const double run_seconds = ran.run_seconds;
    const Recognition recognition = model.decode(log_probs);
    const double recognize_seconds = seconds_since(started);

    const std::string stem = std::filesystem::path(audio).stem().string();
    write_floats(out_dir / (stem + ".features.f32"), features);
    write_floats(out_dir / (stem + ".log_probs.f32"), log_probs.values);
    retakes::TranscribeParams params;
    params.use_result_cache = false;
    const auto words = retakes::transcribe_words(audio, model_name, params);

    Json record = Json::object();
    record["file"] = audio;
    record["samples"] = samples.size();
    record["features"] = (out_dir / (stem + ".features.f32")).string();
    record["log_probs"] = (out_dir / (stem + ".log_probs.f32")).string();
    record["frames"] = log_probs.frames;
    record["vocab_size"] = log_probs.vocab_size;
    record["text"] = recognition.text;
    record["tokens"] = recognition.tokens;
    record["timestamps"] = recognition.timestamps;
    record["words"] = retakes::words_to_json(words);
    record["run_seconds"] = run_seconds;
    record["recognize_seconds"] = recognize_seconds;
    std::cout << common::dump_compact(record) << '\n';
  }
  return 0;
}
