#pragma once
// The post-layer-norm transformer encoder of RoBERTa/BERT models, run on the CPU with batched
// GEMMs through BLAS. The encoder's own workers split each GEMM into blocks and run BLAS
// single-threaded inside them (BLAS's thread count is set to 1 for the process).
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "embedding/encoder/safetensors.hpp"

namespace sonotrim::platform::embed {

class WorkerPool;

enum class Pooling { kCls, kMean };

struct EncoderConfig {
  std::string model_type = "roberta";
  std::size_t hidden_size = 0;
  std::size_t num_layers = 0;
  std::size_t num_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 1;
  std::size_t vocab_size = 0;
  std::int64_t pad_token_id = 1;
  double layer_norm_eps = 1e-5;
  std::string hidden_act = "gelu";

  // Reads config.json's members; throws EmbedError ("ModelFormatError") when one is missing or
  // inconsistent.
  static EncoderConfig from_json(const Json& config);
  // RoBERTa-style position ids (padding index + 1-based position) rather than 0, 1, 2, ...
  bool roberta_positions() const;
  // The longest sequence (specials included) the position table can hold.
  std::size_t max_sequence_length() const;
};

struct Linear {
  FloatTensor weight;  // [out, in]
  FloatTensor bias;    // [out]
  std::size_t out = 0, in = 0;
};

struct LayerNormWeights {
  FloatTensor weight, bias;
};

struct EncoderLayer {
  Linear query, key, value, attention_output, intermediate, output;
  LayerNormWeights attention_norm, output_norm;
};

class TransformerEncoder {
 public:
  // Maps the weights file and checks every tensor against the config.
  TransformerEncoder(const std::filesystem::path& weights_path, EncoderConfig config);
  ~TransformerEncoder();
  TransformerEncoder(const TransformerEncoder&) = delete;
  TransformerEncoder& operator=(const TransformerEncoder&) = delete;

  const EncoderConfig& config() const { return config_; }
  // Worker threads for the GEMM blocks, attention and element-wise loops (0: every core).
  void set_num_threads(std::size_t threads);

  // Pooled (not normalised) vectors of a batch of token-id sequences; each sequence is padded to
  // the longest of the batch.
  std::vector<std::vector<float>> encode_batch(const std::vector<std::vector<std::int64_t>>& batch,
                                               Pooling pooling) const;

 private:
  // One affine product of `rows` input rows; `activate` applies the hidden activation to it.
  struct Product {
    const Linear* layer;
    const float* input;
    float* output;
    bool activate = false;
  };
  // Runs independent products together on the workers.
  void linear(std::initializer_list<Product> products, std::size_t rows) const;
  void layer_norm_residual(float* x, const float* residual, std::size_t rows,
                           const LayerNormWeights& norm) const;
  void attention(const float* q, const float* k, const float* v, const std::vector<std::size_t>& lengths,
                 std::size_t seq_len, float* context) const;
  // The hidden activation applied in place to a contiguous run of values.
  void activation(float* x, std::size_t count) const;
  enum class Activation { kGelu, kGeluTanh, kRelu };

  EncoderConfig config_;
  std::unique_ptr<SafeTensorsFile> file_;
  FloatTensor word_embeddings_, position_embeddings_, token_type_embeddings_;
  LayerNormWeights embedding_norm_;
  std::vector<EncoderLayer> layers_;
  Activation activation_ = Activation::kGelu;
  std::unique_ptr<WorkerPool> pool_;
  std::size_t threads_ = 0;
};

}  // namespace sonotrim::platform::embed
