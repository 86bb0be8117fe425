#pragma once
// The sentence-embedding runner: a sentence-transformers model folder (transformer encoder,
// pooling, optional normalisation) computed on the CPU.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embedding/encoder/transformer_encoder.hpp"

namespace sonotrim::platform::embed {

class Tokenizer;

class SentenceEncoder {
 public:
  // Loads the model folder that `model_name` resolves to (an existing directory, else the model
  // cache). Throws EmbedError ("ModelNotFoundError", "ModelFormatError") on failure.
  explicit SentenceEncoder(const std::string& model_name);
  ~SentenceEncoder();
  SentenceEncoder(const SentenceEncoder&) = delete;
  SentenceEncoder& operator=(const SentenceEncoder&) = delete;

  // One unit-length vector per text, in input order. Every caller compares vectors by cosine as a
  // dot product, so they are scaled even when the pipeline has no Normalize module (that changes
  // their length only, never their direction). Texts are sorted by token count and run in batches
  // of `batch_size` (at least 1); a text's vector does not depend on its batch.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, long long batch_size);

  const std::filesystem::path& model_dir() const { return model_dir_; }
  Pooling pooling() const { return pooling_; }
  std::size_t dimension() const;
  std::size_t max_length() const { return max_length_; }
  // Whether the model's own pipeline (modules.json) ends with a Normalize module.
  bool pipeline_normalizes() const { return pipeline_normalizes_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  // Worker threads of the encoder (0: every core).
  void set_num_threads(std::size_t threads);

 private:
  std::filesystem::path model_dir_;
  Pooling pooling_;
  bool pipeline_normalizes_ = false;
  std::size_t max_length_ = 512;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<TransformerEncoder> encoder_;
};

}  // namespace sonotrim::platform::embed
