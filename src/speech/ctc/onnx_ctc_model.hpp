#pragma once
// A CTC acoustic model on ONNX Runtime (CPU execution provider only).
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
  // lacks the `features` / `feature_lengths` inputs or the `log_probs` output.
  explicit OnnxCtcModel(ModelFiles files);
  ~OnnxCtcModel();
  OnnxCtcModel(const OnnxCtcModel&) = delete;
  OnnxCtcModel& operator=(const OnnxCtcModel&) = delete;

  const ModelFiles& files() const { return files_; }
  // Runs the network on one item; only the output frames covered by the input are returned.
  LogProbs run(const Features& features);
  Recognition decode(const LogProbs& log_probs) const;
  // Reads the file, extracts features, runs the model, decodes.
  Recognition recognize_file(const std::string& audio_path);

 private:
  struct Session;
  ModelFiles files_;
  std::unique_ptr<Session> session_;
};

// Intra-op threads: the number of cores, or SONOTRIM_THREADS when it is a smaller positive number.
int intra_op_threads();

// Checks that the ONNX Runtime library offers the API this build needs and creates the
// process's environment; throws std::runtime_error with the cause otherwise.
void ensure_onnx_runtime();

// The version of the loaded ONNX Runtime library (asks the library only; starts no environment).
std::string onnx_runtime_version();

}  // namespace sonotrim::platform::asr
