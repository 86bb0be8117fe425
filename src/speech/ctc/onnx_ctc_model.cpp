#include "speech/ctc/onnx_ctc_model.hpp"

// The C++ wrapper is initialised by ensure_onnx_runtime, which first checks that the library
// offers the API version of these headers (a missing version would otherwise crash at start-up).
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/appdirs.hpp"
#include "common/loose.hpp"
#include "speech/ctc/audio.hpp"

namespace sonotrim::platform::asr {

namespace {

constexpr const char* kFeaturesInput = "features";
constexpr const char* kLengthsInput = "feature_lengths";
constexpr const char* kLogProbsOutput = "log_probs";
constexpr int kArenaExtendSameAsRequested = 1;

// Shared with every session so that the environment outlives them, also at process exit.
std::shared_ptr<Ort::Env>& onnx_env() {
  static std::shared_ptr<Ort::Env> env;
  return env;
}

std::vector<std::string> input_names(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  return names;
}

std::vector<std::string> output_names(Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::size_t index_of(const std::vector<std::string>& names, const char* name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The ONNX file is untrusted input: it must be a regular file of a plausible size before ONNX
// Runtime reads it (the default model is 885 MB; protobuf files stop at 2 GiB, larger models keep
// their weights in separate files).
constexpr std::uintmax_t kMinOnnxBytes = 16;
constexpr std::uintmax_t kMaxOnnxBytes = std::uintmax_t{4} << 30;

void check_onnx_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const std::uintmax_t size = regular ? std::filesystem::file_size(path, ec) : 0;
  if (!regular || ec) throw std::runtime_error("Cannot read recogniser model " + path.string());
  if (size < kMinOnnxBytes || size > kMaxOnnxBytes) {
    throw std::runtime_error("Recogniser model " + path.string() + " has an implausible size of " +
                             std::to_string(size) + " bytes (corrupt or not an ONNX model)");
  }
}

}  // namespace

struct OnnxCtcModel::Session {
  std::shared_ptr<Ort::Env> env;
  Ort::Session session{nullptr};
};

int intra_op_threads() {
  return common::worker_threads();
}

void ensure_onnx_runtime() {
  auto& env = onnx_env();
  if (env) return;
  const OrtApiBase* base = OrtGetApiBase();
  if (!base) throw std::runtime_error("the ONNX Runtime library returned no API");
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (!api) {
    throw std::runtime_error(std::string("the ONNX Runtime library ") + base->GetVersionString() +
                             " does not offer API version " + std::to_string(ORT_API_VERSION));
  }
  Ort::InitApi(api);
  try {
    env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "sonotrim");
    // One CPU arena for every session, grown by what a run asks for (the default doubling
    // reserves up to twice that) and shrunk after each run (see run_tensor).
    const Ort::ArenaCfg arena(0, kArenaExtendSameAsRequested, -1, -1);
    env->CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
  } catch (const Ort::Exception& error) {
    throw std::runtime_error(std::string("cannot start ONNX Runtime: ") + error.what());
  }
}

std::string onnx_runtime_version() {
  const OrtApiBase* base = OrtGetApiBase();
  const char* version = base ? base->GetVersionString() : nullptr;
  return version ? version : "unknown";
}

// What the config promises must be what this runtime can feed.
void check_front_end(const ModelFiles& files) {
  if (files.front_end != FrontEnd::log_mel) return;
  if (files.features_size != kMelBands) {
    throw std::runtime_error("Recogniser model " + files.dir.string() + " wants " +
                             std::to_string(files.features_size) + " features per frame; only " +
                             std::to_string(kMelBands) + " are supported");
  }
  if (files.sample_rate != kSampleRate) {
    throw std::runtime_error("Recogniser model " + files.dir.string() + " wants log-mel features of " +
                             std::to_string(files.sample_rate) + " Hz audio; only " +
                             std::to_string(kSampleRate) + " Hz is supported");
  }
}

OnnxCtcModel::OnnxCtcModel(ModelFiles files)
    : files_(std::move(files)), session_(std::make_unique<Session>()) {
  ensure_onnx_runtime();
  check_front_end(files_);
  check_onnx_file_size(files_.onnx);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(intra_op_threads());
  options.SetInterOpNumThreads(1);
  // Pool threads spin between the operators of a run (sleeping after each of the run's many small
  // operators cost a quarter of a 25 s chunk's time on 15 threads) but stop spinning as soon as
  // the run returns: the editor shares this machine, and one recognition is a series of runs with
  // feature extraction in between.
  options.AddConfigEntry("session.intra_op.allow_spinning", "1");
  options.AddConfigEntry("session.force_spinning_stop", "1");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Memory: prepacked matrix-product weights are a second copy of nearly all the weights (the
  // originals stay), and a memory pattern is planned and kept for every input length, which
  // chunks of long audio all differ in. Neither makes the runs faster here.
  options.AddConfigEntry("session.disable_prepacking", "1");
  options.DisableMemPattern();
  options.AddConfigEntry("session.use_env_allocators", "1");
  session_->env = onnx_env();
  try {
    session_->session = Ort::Session(*session_->env, files_.onnx.c_str(), options);
  } catch (const Ort::Exception& error) {
    throw std::runtime_error("Cannot load recogniser model " + files_.onnx.string() +
                             " (corrupt or not an ONNX model): " + error.what());
  }
  const auto inputs = input_names(session_->session);
  const auto outputs = output_names(session_->session);
  // A waveform model without an attention mask (wav2vec2-base) has no lengths input: it hears
  // one whole item per run.
  feeds_lengths_ = contains(inputs, kLengthsInput);
  const bool lengths_ok = feeds_lengths_ || files_.front_end == FrontEnd::waveform;
  if (!contains(inputs, kFeaturesInput) || !lengths_ok || !contains(outputs, kLogProbsOutput)) {
    throw std::runtime_error("Recogniser model " + files_.onnx.string() +
                             (files_.front_end == FrontEnd::waveform
                                  ? " lacks the input features or the output log_probs"
                                  : " lacks the inputs features/feature_lengths or the output log_probs"));
  }
  const std::size_t rank = session_->session.GetInputTypeInfo(index_of(inputs, kFeaturesInput))
                               .GetTensorTypeAndShapeInfo()
                               .GetDimensionsCount();
  const std::size_t wanted = files_.front_end == FrontEnd::waveform ? 2 : 3;
  if (rank != wanted) {
    throw std::runtime_error("Recogniser model " + files_.onnx.string() + " takes features of rank " +
                             std::to_string(rank) + ", but its config names the " +
                             (files_.front_end == FrontEnd::waveform ? "waveform" : "log-mel") +
                             " front end (rank " + std::to_string(wanted) + ")");
  }
}

OnnxCtcModel::~OnnxCtcModel() = default;

LogProbs OnnxCtcModel::run(const Features& features) {
  if (features.frames == 0) return {};
  const std::array<std::int64_t, 3> shape{1, features.mels, static_cast<std::int64_t>(features.frames)};
  LogProbs out = run_tensor(features.values, shape.data(), shape.size(), features.frames);
  const std::size_t covered = (features.frames - 1) / static_cast<std::size_t>(files_.subsampling_factor) + 1;
  out.frames = std::min(out.frames, covered);
  out.values.resize(out.frames * out.vocab_size);
  return out;
}

LogProbs OnnxCtcModel::run_waveform(const std::vector<float>& waveform) {
  if (waveform.size() < static_cast<std::size_t>(files_.min_samples)) return {};
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(waveform.size())};
  return run_tensor(waveform, shape.data(), shape.size(), waveform.size());
}

LogProbs OnnxCtcModel::run_samples(const std::vector<float>& samples) {
  if (files_.front_end == FrontEnd::waveform) {
    return run_waveform(waveform_features(samples, files_.normalize_waveform));
  }
  return run(log_mel_features(samples));
}

LogProbs OnnxCtcModel::run_tensor(const std::vector<float>& values, const std::int64_t* shape,
                                  std::size_t rank, std::size_t length) {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<std::int64_t, 1> length_shape{1};
  std::int64_t item_length = static_cast<std::int64_t>(length);
  std::vector<Ort::Value> inputs;
  inputs.push_back(
      Ort::Value::CreateTensor<float>(memory, const_cast<float*>(values.data()), values.size(), shape, rank));
  std::vector<const char*> in_names{kFeaturesInput};
  if (feeds_lengths_) {
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, &item_length, 1, length_shape.data(),
                                                            length_shape.size()));
    in_names.push_back(kLengthsInput);
  }
  const std::array<const char*, 1> out_names{kLogProbsOutput};
  // The arena gives back what this run took once it ends: chunks differ in length, and an arena
  // that only grows would keep a new region for every longer one.
  Ort::RunOptions run_options;
  run_options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  std::vector<Ort::Value> result;
  try {
    result = session_->session.Run(run_options, in_names.data(), inputs.data(), inputs.size(),
                                   out_names.data(), out_names.size());
  } catch (const Ort::Exception& error) {
    throw std::runtime_error("Recogniser model run failed: " + std::string(error.what()));
  }
  const auto info = result.at(0).GetTensorTypeAndShapeInfo();
  const auto out_shape = info.GetShape();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out_shape.size() != 3 ||
      out_shape[0] != 1 || out_shape[1] < 0 ||
      out_shape[2] != static_cast<std::int64_t>(files_.vocabulary.size())) {
    throw std::runtime_error("Recogniser model output log_probs does not have the shape [1, frames, " +
                             std::to_string(files_.vocabulary.size()) + "] of the vocabulary");
  }
  LogProbs out;
  out.frames = static_cast<std::size_t>(out_shape[1]);
  out.vocab_size = static_cast<std::size_t>(out_shape[2]);
  const float* data = result[0].GetTensorData<float>();
  out.values.assign(data, data + out.frames * out.vocab_size);
  return out;
}

Recognition OnnxCtcModel::decode(const LogProbs& log_probs) const {
  return greedy_ctc_decode(log_probs.values.data(), log_probs.frames, log_probs.vocab_size, files_.vocabulary,
                           files_.blank_id, files_.frame_seconds, files_.report_blank_runs);
}

Recognition OnnxCtcModel::recognize_file(const std::string& audio_path) {
  return decode(run_samples(load_audio_mono(audio_path, files_.sample_rate)));
}

}  // namespace sonotrim::platform::asr
