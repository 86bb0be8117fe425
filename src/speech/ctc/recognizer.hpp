#pragma once
// The CTC speech recogniser runtime as the speech adapter sees it: load a model by name, get its
// timestamp-reporting variant, recognise one audio file.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speech/ctc/model_files.hpp"

namespace sonotrim::platform::asr {

inline constexpr const char* kDefaultModelName = "gigaam-v3-ctc";
inline constexpr const char* kCpuProvider = "CPUExecutionProvider";
// The text of a blank that a recogniser reports to mark where the token before it ends.
inline constexpr const char* kBlankToken = "<blank>";

// What one recognition heard. The CTC decoder gives one timestamp per token; the speech adapter
// still copes with other recognisers that give fewer, or times that are not finite.
struct Recognition {
  std::vector<std::string> tokens;  // token texts in time order; the word separator as " ",
                                    // the end of a token's run (when reported) as kBlankToken
  std::vector<double> timestamps;   // start of each token in seconds
  std::string text;                 // the recognised text
};

// A recogniser that reports a start time for every output token.
class TimestampedRecognizer {
 public:
  virtual ~TimestampedRecognizer() = default;
  // Recognises the file. Throws when the audio cannot be read or the model fails.
  virtual Recognition recognize(const std::string& audio_path) = 0;
  // The planned length of the chunks that long audio is cut into for this recogniser.
  virtual double chunk_seconds() const { return kDefaultChunkSeconds; }
};

class RecognizerModel {
 public:
  virtual ~RecognizerModel() = default;
  virtual std::shared_ptr<TimestampedRecognizer> with_timestamps() = 0;
};

class RecognizerRuntime {
 public:
  virtual ~RecognizerRuntime() = default;
  // Resolves the name to model files and loads them. Only the CPU provider exists; other entries
  // of `providers` are ignored. Throws with a clear text when the model is missing or corrupt.
  virtual std::shared_ptr<RecognizerModel> load_model(const std::string& name,
                                                      const std::vector<std::string>& providers) = 0;
};

// The process's recogniser runtime (ONNX Runtime). Throws std::runtime_error with the cause when
// the runtime library cannot be used.
RecognizerRuntime& import_recognizer();

// Puts another runtime behind import_recognizer (tests: a scripted recogniser, or a factory that
// throws to stand for a runtime that cannot be loaded); an empty factory restores ONNX Runtime.
using RuntimeFactory = std::function<RecognizerRuntime&()>;
void set_runtime_factory_for_tests(RuntimeFactory factory);

}  // namespace sonotrim::platform::asr
