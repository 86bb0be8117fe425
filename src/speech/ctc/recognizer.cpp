/*
 * Connects OnnxCtcModel to the recogniser interfaces that the speech adapter uses. A caller takes
 * the runtime from import_recognizer, loads a model by name and asks it for a timestamp-reporting
 * recogniser, which hands each file to the network's own recognize_file. The loaded model and its
 * recognisers share one OnnxCtcModel, so asking for timestamps loads nothing again.
 */
#include "speech/ctc/recognizer.hpp"

#include "speech/ctc/onnx_ctc_model.hpp"

namespace sonotrim::platform::asr {

namespace {

class OnnxTimestampedRecognizer : public TimestampedRecognizer {
 public:
  explicit OnnxTimestampedRecognizer(std::shared_ptr<OnnxCtcModel> model) : model_(std::move(model)) {}
  Recognition recognize(const std::string& audio_path) override { return model_->recognize_file(audio_path); }
  double chunk_seconds() const override { return model_->files().chunk_seconds; }

 private:
  // Shared ownership keeps the network alive once the OnnxRecognizerModel is gone; the adapter's
  // model cache holds only this recogniser.
  std::shared_ptr<OnnxCtcModel> model_;
};

class OnnxRecognizerModel : public RecognizerModel {
 public:
  explicit OnnxRecognizerModel(std::shared_ptr<OnnxCtcModel> model) : model_(std::move(model)) {}
  std::shared_ptr<TimestampedRecognizer> with_timestamps() override {
    return std::make_shared<OnnxTimestampedRecognizer>(model_);
  }

 private:
  std::shared_ptr<OnnxCtcModel> model_;
};

// Every model runs on the CPU execution provider, whatever the caller lists.
class OnnxRecognizerRuntime : public RecognizerRuntime {
 public:
  std::shared_ptr<RecognizerModel> load_model(const std::string& name,
                                              const std::vector<std::string>&) override {
    return std::make_shared<OnnxRecognizerModel>(std::make_shared<OnnxCtcModel>(resolve_model_files(name)));
  }
};

RuntimeFactory& runtime_override() {
  static RuntimeFactory factory;
  return factory;
}

}  // namespace

RecognizerRuntime& import_recognizer() {
  // Tested before ensure_onnx_runtime, so a scripted runtime needs no ONNX Runtime library; an
  // empty factory tests false and falls through.
  if (const auto& factory = runtime_override()) return factory();
  ensure_onnx_runtime();
  static OnnxRecognizerRuntime runtime;
  return runtime;
}

void set_runtime_factory_for_tests(RuntimeFactory factory) {
  runtime_override() = std::move(factory);
}

}  // namespace sonotrim::platform::asr
