#pragma once
// A CTC acoustic model on ONNX Runtime (CPU execution provider only).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/ctc/ctc_decode.hpp"
#include "speech/ctc/features.hpp"
#include "speech/ctc/model_files.hpp"

namespace sonotrim::platform::asr {

struct LogProbs {
  std::size_t frames = 0;
  std::size_t vocab_size = 0;
  std::vector<float> values;  // frames x vocab_size
};

class OnnxCtcModel {
 public:
  // Loads the model's ONNX file; throws std::runtime_error naming the file when it is corrupt or
  // lacks the `features` input (of rank 3 for log-mel features [1, 64, frames], of rank 2 for a
  // waveform [1, samples]), the `feature_lengths` input (log-mel models; waveform models get it
  // when they have it) or the `log_probs` output.
  explicit OnnxCtcModel(ModelFiles files);
  ~OnnxCtcModel();
  OnnxCtcModel(const OnnxCtcModel&) = delete;
  OnnxCtcModel& operator=(const OnnxCtcModel&) = delete;

  const ModelFiles& files() const { return files_; }
  // Runs the network on one item of log-mel features; only the output frames covered by the
  // input are returned.
  LogProbs run(const Features& features);
  // Runs the network on one waveform item (already normalised when the model wants it); nothing
  // for fewer samples than the model's window. Items go one at a time: a model without an
  // attention mask would hear a batch's padding.
  LogProbs run_waveform(const std::vector<float>& waveform);
  // The model's front end (log-mel or waveform) on mono samples at its rate, then the network.
  LogProbs run_samples(const std::vector<float>& samples);
  Recognition decode(const LogProbs& log_probs) const;
  // Reads the file at the model's sample rate, runs its front end and the network, decodes.
  Recognition recognize_file(const std::string& audio_path);

 private:
  struct Session;
  LogProbs run_tensor(const std::vector<float>& values, const std::int64_t* shape, std::size_t rank,
                      std::size_t length);
  ModelFiles files_;
  std::unique_ptr<Session> session_;
  bool feeds_lengths_ = true;
};

// Intra-op threads: the number of cores, or SONOTRIM_THREADS when it is a smaller positive number.
int intra_op_threads();

// Checks that the ONNX Runtime library offers the API this build needs and creates the
// process's environment; throws std::runtime_error with the cause otherwise.
void ensure_onnx_runtime();

// The version of the loaded ONNX Runtime library (asks the library only; starts no environment).
std::string onnx_runtime_version();

}  // namespace sonotrim::platform::asr
