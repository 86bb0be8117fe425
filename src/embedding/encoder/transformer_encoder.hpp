#pragma once
// The post-layer-norm transformer encoder of RoBERTa/BERT models, run on the CPU. Its affine
// products use the project's own kernel (affine.hpp), whose values depend on their own row alone,
// and attention and pooling run per sequence in a fixed order, so a text's vector never depends on
// its batch, the thread count or the machine.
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
  std::vector<float> panels;  // the weight [out, in], packed by pack_weights
  FloatTensor bias;           // [out]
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

  // Pooled (not normalised) vectors of a batch of token-id sequences. Each vector is a function of
  // its own sequence alone: bit-identical in any batch, with any thread count, on any machine.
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
  // Where each sequence of a batch lies: rows [offsets[i], offsets[i] + lengths[i]).
  struct Sequences {
    std::vector<std::size_t> offsets, lengths;
  };
  // The tiles the workers share out: rows and output columns of one affine block. They set only
  // the work's grain; no value depends on them.
  static constexpr std::size_t kColumnBlock = 64;
  static constexpr std::size_t kBlocksPerWorker = 8;  // blocks each worker gets, for balance
  // Runs independent products of one input over the batch's `rows` token rows together on the
  // workers; `packed` has room for that input packed by pack_rows.
  void linear(std::initializer_list<Product> products, std::size_t rows, float* packed) const;
  void layer_norm_residual(float* x, const float* residual, std::size_t rows,
                           const LayerNormWeights& norm) const;
  void attention(const float* q, const float* k, const float* v, const Sequences& sequences,
                 float* context) const;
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
