/*
 * Runs a BERT or RoBERTa style encoder over batches of token ids and pools each sequence into one
 * vector. Loading checks the config and tensor shapes first, because the arithmetic afterwards
 * works on raw pointers with sizes taken from the config. encode_batch lays all sequences end to
 * end in one matrix of rows by hidden size, then passes it through each layer's products,
 * attention and normalisations. Those steps split their work over one shared pool into pieces that
 * write separate parts of the output, so they need no locks. The mapped file stays open as long as
 * the encoder, since tables may point straight into it.
 */
#include "embedding/encoder/transformer_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "common/appdirs.hpp"
#include "embedding/encoder/affine.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/worker_pool.hpp"

namespace sonotrim::platform::embed {
namespace {

// A whole number of config.json in [0, limit]. The limits lie far above any real encoder and keep
// buffer sizes computed from the config (rows x hidden, rows x intermediate) from overflowing.
std::size_t read_size(const Json& config, const char* key, std::size_t limit,
                      std::optional<std::size_t> fallback = {}) {
  // A missing key is treated like an explicit null.
  const Json& value = config.contains(key) ? config[key] : Json();
  // Floating-point numbers fail this test, so 12.0 is refused where 12 is accepted.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<long long>() >= 0)) {
    const auto size = value.get<std::size_t>();
    if (size > limit) {
      throw model_format_error(std::string("config.json: \"") + key + "\" is " + std::to_string(size) +
                               ", above the limit of " + std::to_string(limit));
    }
    return size;
  }
  // The fallback stands in only for an absent or null value; a negative number or a string still
  // throws.
  if (value.is_null() && fallback) return *fallback;
  throw model_format_error(std::string("config.json: missing or invalid \"") + key + "\"");
}

// At these limits the largest table is 2^24 rows by 2^16 columns, or 2^40 floats, which a 64-bit
// size holds with room for the byte count.
constexpr std::size_t kMaxHidden = 1 << 16;
constexpr std::size_t kMaxLayers = 1024;
constexpr std::size_t kMaxIntermediate = 1 << 20;
constexpr std::size_t kMaxPositions = 1 << 20;
constexpr std::size_t kMaxVocabulary = 1 << 24;
constexpr std::size_t kMaxTokenTypes = 1 << 16;

// The row count of a [rows, hidden] embedding table, which must be `expected_rows`.
std::size_t check_table(const FloatTensor& table, const std::string& name, std::int64_t hidden,
                        std::size_t expected_rows, const char* config_key) {
  // The number of dimensions is tested first, so the reads of shape()[0] and shape()[1] stay
  // inside the vector.
  if (table.shape().size() != 2 || table.shape()[1] != hidden) {
    throw model_format_error("model.safetensors: " + name + " does not match hidden_size");
  }
  const auto rows = static_cast<std::size_t>(table.shape()[0]);
  if (rows != expected_rows) {
    throw model_format_error("model.safetensors: " + name + " has " + std::to_string(rows) +
                             " rows, but config.json gives " + config_key + " " +
                             std::to_string(expected_rows));
  }
  return rows;
}

// erf to within 5e-7 as a rational function on [-4, 4] (erf is 1 to float precision beyond). It
// is written for float and for a vector of floats, so the activation runs four values at a time
// instead of calling the library erf per element.
template <typename T>
T erf_approx(T x) {
  // On a vector, the comparison gives a mask per lane and the conditional picks lane by lane.
  // Subtracting from or adding to T{} spreads the constant over all lanes, which lets one
  // expression serve both types.
  x = x < -4.0f ? T{} - 4.0f : x;
  x = x > 4.0f ? T{} + 4.0f : x;
  const T x2 = x * x;
  // Horner's scheme in x squared, for numerator and denominator alike. Both are even in x, so the
  // factor x in the result makes it odd, as erf is. Near zero the ratio is 0.016096 / 0.0142647 =
  // 1.12838, the slope 2/sqrt(pi) of erf.
  T p = T{} - 2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 - 2.10102402082508e-06f;
  p = p * x2 - 5.69250639462346e-05f;
  p = p * x2 - 7.34990630326855e-04f;
  p = p * x2 - 2.95459980854025e-03f;
  p = p * x2 - 1.60960333262415e-02f;
  // All coefficients of q are negative and x squared is not, so the denominator cannot reach zero.
  T q = T{} - 1.45660718464996e-05f;
  q = q * x2 - 2.13374055278905e-04f;
  q = q * x2 - 1.68282697438203e-03f;
  q = q * x2 - 7.37332916720468e-03f;
  q = q * x2 - 1.42647390514189e-02f;
  return x * p / q;
}

using Float4 = float __attribute__((vector_size(16)));

// Computes 0.5 * x * (1 + erf(x / sqrt(2))) in place. For 10 values, two vector steps cover 8 and
// the scalar loop finishes the last 2.
void gelu_erf(float* x, std::size_t count) {
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Float4 v;
    // Copying through memcpy puts no alignment demand on x, which may start at any column of a
    // row.
    std::memcpy(&v, x + i, sizeof v);
    v = 0.5f * v * (1.0f + erf_approx(v * kInvSqrt2));
    std::memcpy(x + i, &v, sizeof v);
  }
  // Uses the same approximation as the vector loop, so the tail does not follow a different curve.
  for (; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + erf_approx(x[i] * kInvSqrt2));
}

std::size_t default_threads() {
  return static_cast<std::size_t>(common::worker_threads());
}

// The tensor name prefix ("", "roberta." or "bert.") under which the encoder's weights are stored.
std::string detect_prefix(const SafeTensorsFile& file) {
  // The prefix found with the word table is then put before the name of each other tensor, so a
  // file has to use one prefix throughout.
  for (const char* prefix : {"", "roberta.", "bert."}) {
    if (file.contains(std::string(prefix) + "embeddings.word_embeddings.weight")) return prefix;
  }
  throw model_format_error("model.safetensors: no embeddings.word_embeddings.weight tensor");
}

// The exact shape is required because later loops take their bounds from the config and not from
// the tensor.
FloatTensor load_shaped(const SafeTensorsFile& file, const std::string& name,
                        const std::vector<std::int64_t>& shape) {
  FloatTensor tensor = file.load(name);
  if (tensor.shape() != shape) {
    const auto format = [](const std::vector<std::int64_t>& dims) {
      std::string text;
      for (auto d : dims) {
        if (!text.empty()) text += 'x';
        text += std::to_string(d);
      }
      return text;
    };
    const std::string want = format(shape), got = format(tensor.shape());
    throw model_format_error("model.safetensors: tensor " + name + " has shape " + got + ", expected " +
                             want);
  }
  return tensor;
}

// Weights are stored as [out, in], one row per output value, which is why out comes before in
// throughout.
Linear load_linear(const SafeTensorsFile& file, const std::string& name, std::size_t out, std::size_t in) {
  Linear linear;
  linear.out = out;
  linear.in = in;
  const auto o = static_cast<std::int64_t>(out), i = static_cast<std::int64_t>(in);
  // The packed copy is the only one kept: the mapped original goes back to the system.
  linear.panels = pack_weights(load_shaped(file, name + ".weight", {o, i}).data(), out, in);
  // Has to come after packing, which reads the mapped bytes. The bias is not released, because it
  // stays in use and may be a view of the mapping.
  file.release(name + ".weight");
  linear.bias = load_shaped(file, name + ".bias", {o});
  return linear;
}

// Both tensors may be views into the mapped file, so the result must not outlive `file`.
LayerNormWeights load_norm(const SafeTensorsFile& file, const std::string& name, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  return {load_shaped(file, name + ".weight", {n}), load_shaped(file, name + ".bias", {n})};
}

}  // namespace

// The order of the reads matters: the default padding id depends on model_type, and the sequence
// limit checked at the end depends on both of them and on the position count.
EncoderConfig EncoderConfig::from_json(const Json& config) {
  if (!config.is_object()) throw model_format_error("config.json is not a JSON object");
  EncoderConfig c;
  // A config without a model_type is treated as RoBERTa, which also shifts its position ids.
  c.model_type = config.value("model_type", std::string("roberta"));
  c.hidden_size = read_size(config, "hidden_size", kMaxHidden);
  c.num_layers = read_size(config, "num_hidden_layers", kMaxLayers);
  c.num_heads = read_size(config, "num_attention_heads", kMaxHidden);
  c.intermediate_size = read_size(config, "intermediate_size", kMaxIntermediate);
  c.max_position_embeddings = read_size(config, "max_position_embeddings", kMaxPositions);
  c.type_vocab_size = read_size(config, "type_vocab_size", kMaxTokenTypes, 1);
  c.vocab_size = read_size(config, "vocab_size", kMaxVocabulary);
  const Json& pad = config.contains("pad_token_id") ? config["pad_token_id"] : Json();
  // When no integer is given, the padding id is 1 for the RoBERTa family and 0 otherwise.
  c.pad_token_id = pad.is_number_integer() ? pad.get<std::int64_t>() : (c.roberta_positions() ? 1 : 0);
  // The padding id selects an embedding row and, for RoBERTa, offsets every position id.
  if (c.pad_token_id < 0 || static_cast<std::size_t>(c.pad_token_id) >= c.vocab_size) {
    throw model_format_error("config.json: \"pad_token_id\" " + std::to_string(c.pad_token_id) +
                             " is outside the vocabulary of " + std::to_string(c.vocab_size));
  }
  if (c.type_vocab_size == 0) throw model_format_error("config.json: \"type_vocab_size\" must be at least 1");
  const Json& eps = config.contains("layer_norm_eps") ? config["layer_norm_eps"] : Json();
  c.layer_norm_eps = eps.is_number() ? eps.get<double>() : 1e-12;
  // A positive epsilon keeps the divisor in layer normalisation above zero when all values of a
  // row are equal and the variance is 0.
  if (!std::isfinite(c.layer_norm_eps) || c.layer_norm_eps <= 0.0) {
    throw model_format_error("config.json: \"layer_norm_eps\" must be a positive number");
  }
  c.hidden_act = config.value("hidden_act", std::string("gelu"));
  // The test for zero heads precedes the remainder, which would otherwise divide by zero. A hidden
  // size of 768 with 12 heads gives 64 columns per head.
  if (c.hidden_size == 0 || c.num_heads == 0 || c.hidden_size % c.num_heads != 0) {
    throw model_format_error("config.json: hidden_size must be a multiple of num_attention_heads");
  }
  // Both tanh names lead to the same activation in the constructor of TransformerEncoder. A name
  // added here also needs a branch there, or it would be run as the tanh form.
  static const std::vector<std::string> kActs = {"gelu", "gelu_new", "gelu_pytorch_tanh", "relu"};
  if (std::find(kActs.begin(), kActs.end(), c.hidden_act) == kActs.end()) {
    throw model_format_error("config.json: unsupported hidden_act \"" + c.hidden_act + "\"");
  }
  // Two is the least that holds the first and last special ids.
  if (c.max_sequence_length() < 2) throw model_format_error("config.json: max_position_embeddings too small");
  return c;
}

// These model types number positions from pad_token_id + 1 instead of 0; the sequence limit and
// the position lookup in encode_batch both rely on this answer.
bool EncoderConfig::roberta_positions() const {
  return model_type == "roberta" || model_type == "xlm-roberta" || model_type == "camembert";
}

// With 514 positions and padding id 1, rows 0 and 1 are reserved and 512 remain: the last token,
// at index 511, uses position 513, the final row. If the reserved rows take up the whole table the
// result is 0, not a wrapped difference.
std::size_t EncoderConfig::max_sequence_length() const {
  if (!roberta_positions()) return max_position_embeddings;
  const auto reserved = static_cast<std::size_t>(std::max<std::int64_t>(pad_token_id, 0)) + 1;
  return max_position_embeddings > reserved ? max_position_embeddings - reserved : 0;
}

// Each tensor is checked against the config as it is loaded, so a constructed encoder has matching
// sizes. Member file_ is filled first because all the loading goes through it.
TransformerEncoder::TransformerEncoder(const std::filesystem::path& weights_path, EncoderConfig config)
    : config_(std::move(config)), file_(std::make_unique<SafeTensorsFile>(weights_path)) {
  const SafeTensorsFile& f = *file_;
  const std::string p = detect_prefix(f);
  const auto h = static_cast<std::int64_t>(config_.hidden_size);
  // Token ids index the word table and position ids the position table, so both must have
  // exactly the rows the config promises.
  word_embeddings_ = f.load(p + "embeddings.word_embeddings.weight");
  check_table(word_embeddings_, "the word embedding table", h, config_.vocab_size, "vocab_size");
  position_embeddings_ = f.load(p + "embeddings.position_embeddings.weight");
  check_table(position_embeddings_, "the position embedding table", h, config_.max_position_embeddings,
              "max_position_embeddings");
  // This table is optional. When it is absent its data pointer stays null, which encode_batch
  // tests before adding it.
  if (f.contains(p + "embeddings.token_type_embeddings.weight")) {
    token_type_embeddings_ = f.load(p + "embeddings.token_type_embeddings.weight");
    check_table(token_type_embeddings_, "the token type embedding table", h, config_.type_vocab_size,
                "type_vocab_size");
  }
  embedding_norm_ = load_norm(f, p + "embeddings.LayerNorm", config_.hidden_size);
  const std::size_t hs = config_.hidden_size, is = config_.intermediate_size;
  for (std::size_t i = 0; i < config_.num_layers; ++i) {
    const std::string l = p + "encoder.layer." + std::to_string(i) + ".";
    EncoderLayer layer;
    layer.query = load_linear(f, l + "attention.self.query", hs, hs);
    layer.key = load_linear(f, l + "attention.self.key", hs, hs);
    layer.value = load_linear(f, l + "attention.self.value", hs, hs);
    layer.attention_output = load_linear(f, l + "attention.output.dense", hs, hs);
    layer.attention_norm = load_norm(f, l + "attention.output.LayerNorm", hs);
    // The feed-forward pair widens from hidden to intermediate size and the next line narrows it
    // back, so the out and in arguments swap.
    layer.intermediate = load_linear(f, l + "intermediate.dense", is, hs);
    layer.output = load_linear(f, l + "output.dense", hs, is);
    layer.output_norm = load_norm(f, l + "output.LayerNorm", hs);
    layers_.push_back(std::move(layer));
  }
  activation_ = config_.hidden_act == "gelu"   ? Activation::kGelu
                : config_.hidden_act == "relu" ? Activation::kRelu
                                               : Activation::kGeluTanh;
  // Creates the pool, which the compute methods use without testing for null.
  set_num_threads(0);
}

TransformerEncoder::~TransformerEncoder() = default;

// Must not run at the same time as encode_batch, because it may destroy the pool that call is
// using.
void TransformerEncoder::set_num_threads(std::size_t threads) {
  const std::size_t n = threads == 0 ? default_threads() : threads;
  // Asking for the current count again keeps the existing threads.
  if (!pool_ || threads_ != n) {
    // Resetting first means the old and the new pool never exist side by side.
    pool_.reset();
    pool_ = std::make_unique<WorkerPool>(n);
    threads_ = n;
  }
}

// Needs at least one product and one row. All products must share the same input pointer and input
// width, since both are read from the first one only, and `packed` must have room for the packed
// form of all rows.
void TransformerEncoder::linear(std::initializer_list<Product> products, std::size_t rows,
                                float* packed) const {
  // Each value is a function of its own input row and weight row (see affine.hpp), so the tiles
  // may cut rows and columns anywhere: the input (one for all products of a call) is packed once
  // into `packed`, then the workers share out
  // blocks of kColumnBlock columns and of as many rows as give every worker several blocks (one
  // worker takes all rows at once, so each packed weight panel meets every row in one pass). All
  // blocks of all products go out as one job, so independent products (Q, K and V) share one
  // synchronisation; bias and activation are applied while the block is still in cache.
  const float* input = products.begin()->input;
  const std::size_t in = products.begin()->layer->in;
  const std::size_t tiles = (rows + kTileRows - 1) / kTileRows, tile_size = kTileRows * in;
  pool_->parallel_for(tiles, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      // The last tile may hold fewer rows but still starts at a multiple of tile_size, so the rows
      // of any tile can be found in `packed` without a lookup.
      pack_rows(input + t * tile_size, std::min(kTileRows, rows - t * kTileRows), in, packed + t * tile_size);
    }
  });

  // A last, narrower block counts as a whole one, hence the rounding up.
  std::size_t column_blocks = 0;
  for (const Product& p : products) column_blocks += (p.layer->out + kColumnBlock - 1) / kColumnBlock;
  const std::size_t wanted = kBlocksPerWorker * pool_->size();
  // Rows are split only as far as the column blocks fall short of the wanted number. For 32 wanted
  // tasks and 12 column blocks this gives 3 row chunks. The clamp needs at least one tile, which
  // encode_batch ensures by refusing empty sequences.
  const std::size_t wanted_chunks =
      std::clamp<std::size_t>((wanted + column_blocks - 1) / column_blocks, 1, tiles);
  const std::size_t chunk_tiles = (tiles + wanted_chunks - 1) / wanted_chunks;
  // Counted again after rounding, because fewer chunks may be needed than wanted: 10 tiles in 6
  // wanted chunks make 2 tiles per chunk and so only 5 chunks. Chunks consist of whole tiles, so
  // each one starts on a tile boundary of `packed`.
  const std::size_t row_chunks = (tiles + chunk_tiles - 1) / chunk_tiles,
                    chunk_rows = chunk_tiles * kTileRows;
  // Holds the number of each product's first task. Three products of 12 column blocks and 3 row
  // chunks take 36 tasks each and start at 0, 36 and 72.
  std::vector<std::size_t> first_task;
  first_task.reserve(products.size());
  std::size_t tasks = 0;
  for (const Product& p : products) {
    first_task.push_back(tasks);
    tasks += (p.layer->out + kColumnBlock - 1) / kColumnBlock * row_chunks;
  }
  const Product* const first = products.begin();
  pool_->parallel_for(tasks, [&](std::size_t begin, std::size_t end) {
    // One scratch buffer serves all tasks of a range, and each range has its own, so workers do
    // not share it.
    std::vector<float> scratch;
    for (std::size_t task = begin; task < end; ++task) {
      // Looks for the last product that starts at or before this task; the search ends at index 0
      // at the latest, because the first entry is 0. With starts 0, 36 and 72, task 40 is local
      // task 4 of the second product.
      std::size_t index = first_task.size() - 1;
      while (first_task[index] > task) --index;
      const Product& p = first[index];
      const float* x = packed;
      const std::size_t local = task - first_task[index];
      const std::size_t out = p.layer->out;
      // Row chunks vary fastest, so neighbouring tasks tend to stay on the same weight columns.
      // With 3 row chunks, local task 4 is row chunk 1 of column block 1.
      const std::size_t r0 = (local % row_chunks) * chunk_rows, c0 = (local / row_chunks) * kColumnBlock;
      const std::size_t nr = std::min(chunk_rows, rows - r0), c1 = std::min(out, c0 + kColumnBlock);
      // Each task covers its own rectangle of rows r0 to r0 + nr and columns c0 to c1, so no two
      // tasks write the same output value.
      affine_block(x + r0 * in, nr, in, p.layer->panels.data(), p.layer->bias.data(), c0, c1,
                   p.output + r0 * out, out, scratch);
      // The activation works on single values, so it can run on part of a row as soon as that
      // block is finished.
      if (p.activate) {
        for (std::size_t r = 0; r < nr; ++r) activation(p.output + (r0 + r) * out + c0, c1 - c0);
      }
    }
  });
}

// Adds the residual, if given, and then normalises each row of x in place. The embeddings pass
// null because nothing precedes them.
void TransformerEncoder::layer_norm_residual(float* x, const float* residual, std::size_t rows,
                                             const LayerNormWeights& norm) const {
  const std::size_t n = config_.hidden_size;
  const float* w = norm.weight.data();
  const float* b = norm.bias.data();
  const double eps = config_.layer_norm_eps;
  pool_->parallel_for(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* row = x + r * n;
      if (residual) {
        const float* res = residual + r * n;
        for (std::size_t i = 0; i < n; ++i) row[i] += res[i];
      }
      // Sums are kept in double so that rounding errors do not build up across a wide row.
      double mean = 0.0;
      for (std::size_t i = 0; i < n; ++i) mean += row[i];
      mean /= static_cast<double>(n);
      double var = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = row[i] - mean;
        var += d * d;
      }
      // Divides by n, not n - 1. For the row [1, 3] the mean is 2 and the variance 1, so with a
      // tiny epsilon the values become about -1 and 1 before weight and bias are applied.
      var /= static_cast<double>(n);
      const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
      const auto m = static_cast<float>(mean);
      for (std::size_t i = 0; i < n; ++i) row[i] = (row[i] - m) * inv * w[i] + b[i];
    }
  });
}

// Changes the values in place and treats each one alone, so callers may pass any run of columns.
// linear calls it from several workers at once, which works because it only reads the encoder's
// state.
void TransformerEncoder::activation(float* x, std::size_t count) const {
  switch (activation_) {
    case Activation::kGelu:
      gelu_erf(x, count);
      break;
    case Activation::kGeluTanh:
      for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        // The tanh form of GELU, where 0.79788 is sqrt(2/pi). The old value is kept in v because
        // it appears four times while x[i] is overwritten.
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
      }
      break;
    case Activation::kRelu:
      for (std::size_t i = 0; i < count; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
      break;
  }
}

// Computes softmax(Q * K^T / sqrt(dh)) * V for each head of each sequence and writes it to
// `context`. No mask is needed: a task reads only the rows of its own sequence, and none of them
// is padding.
void TransformerEncoder::attention(const float* q, const float* k, const float* v, const Sequences& sequences,
                                   float* context) const {
  const std::size_t hidden = config_.hidden_size;
  const std::size_t heads = config_.num_heads;
  const std::size_t dh = hidden / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // One task is one head of one sequence. With 12 heads, task 29 is head 5 of sequence 2.
  pool_->parallel_for(sequences.lengths.size() * heads, [&](std::size_t begin, std::size_t end) {
    std::vector<float> kt, scores, acc;
    for (std::size_t task = begin; task < end; ++task) {
      const std::size_t b = task / heads, h = task % heads;
      const std::size_t len = sequences.lengths[b];
      // A head owns the columns h * dh to (h + 1) * dh of its sequence's rows, so tasks write
      // separate strips of `context`. With 64 columns per head, head 5 starts at column 320.
      const std::size_t base = sequences.offsets[b] * hidden + h * dh;
      // K of this head transposed to [dh, len], so both products run over contiguous rows.
      kt.assign(dh * len, 0.0f);
      for (std::size_t j = 0; j < len; ++j) {
        const float* krow = k + base + j * hidden;
        for (std::size_t d = 0; d < dh; ++d) kt[d * len + j] = krow[d];
      }
      scores.resize(len);
      acc.resize(dh);
      for (std::size_t i = 0; i < len; ++i) {
        float* out = context + base + i * hidden;
        const float* qrow = q + base + i * hidden;
        std::fill(scores.begin(), scores.end(), 0.0f);
        // Adds up one dimension of the query at a time over all keys, which makes the inner loop
        // walk a contiguous row of kt. Scaling the query value once spares scaling every score.
        for (std::size_t d = 0; d < dh; ++d) {
          const float qd = qrow[d] * scale;
          const float* ktd = kt.data() + d * len;
          for (std::size_t j = 0; j < len; ++j) scores[j] += qd * ktd[j];
        }
        // Subtracting the peak leaves the softmax unchanged but makes the largest exponent 0, so
        // exp cannot overflow and the total is at least 1. Scores 100 and 98 become 1 and 0.135,
        // or weights of about 0.88 and 0.12, whereas exp(100) does not fit a float.
        const float peak = *std::max_element(scores.begin(), scores.end());
        float total = 0.0f;
        for (std::size_t j = 0; j < len; ++j) {
          scores[j] = std::exp(scores[j] - peak);
          total += scores[j];
        }
        // The buffer is reused for each token, so it must be cleared before the weighted value
        // rows are added.
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t j = 0; j < len; ++j) {
          const float p = scores[j] / total;
          const float* vrow = v + base + j * hidden;
          for (std::size_t d = 0; d < dh; ++d) acc[d] += p * vrow[d];
        }
        std::copy(acc.begin(), acc.end(), out);
      }
    }
  });
}

// Returns one vector per sequence in batch order, not scaled to unit length;
// SentenceEncoder::encode does that.
std::vector<std::vector<float>> TransformerEncoder::encode_batch(
    const std::vector<std::vector<std::int64_t>>& batch, Pooling pooling) const {
  if (batch.empty()) return {};
  const std::size_t hidden = config_.hidden_size;
  // The sequences lie one after the other without padding: nothing is computed for a position
  // that is not a token, and no sequence's shape depends on its companions.
  Sequences sequences;
  std::size_t rows = 0;
  for (const auto& ids : batch) {
    // An empty sequence would have no first row for CLS pooling and would make the mean divide by
    // zero.
    if (ids.empty()) throw EmbedError("ValueError", "cannot encode an empty token sequence");
    // This bound keeps the position lookup below inside its table.
    if (ids.size() > config_.max_sequence_length()) {
      throw EmbedError("ValueError", "token sequence longer than the model's position table");
    }
    // Lengths 5, 3 and 7 get the offsets 0, 5 and 8 in a matrix of 15 rows.
    sequences.offsets.push_back(rows);
    sequences.lengths.push_back(ids.size());
    rows += ids.size();
  }
  const auto vocab_rows = static_cast<std::size_t>(word_embeddings_.shape()[0]);
  const std::int64_t pad = config_.pad_token_id;

  std::vector<float> x(rows * hidden, 0.0f);
  for (std::size_t b = 0; b < batch.size(); ++b) {
    for (std::size_t i = 0; i < batch[b].size(); ++i) {
      const std::int64_t id = batch[b][i];
      // The sign is tested before the cast, and the id is checked before it is used to index the
      // word table.
      if (id < 0 || static_cast<std::size_t>(id) >= vocab_rows) {
        throw EmbedError("ValueError", "token id " + std::to_string(id) + " is outside the vocabulary");
      }
      // With padding id 1, the first token of a RoBERTa sequence takes position 2. Other models
      // count from 0.
      const std::size_t pos = config_.roberta_positions() ? static_cast<std::size_t>(pad) + i + 1 : i;
      float* row = x.data() + (sequences.offsets[b] + i) * hidden;
      const float* we = word_embeddings_.data() + static_cast<std::size_t>(id) * hidden;
      const float* pe = position_embeddings_.data() + pos * hidden;
      // Points at row 0 of the table, so all tokens are given type 0, as befits a single text.
      const float* te = token_type_embeddings_.data();
      for (std::size_t d = 0; d < hidden; ++d) row[d] = we[d] + pe[d] + (te ? te[d] : 0.0f);
    }
  }
  layer_norm_residual(x.data(), nullptr, rows, embedding_norm_);

  // Allocated once and reused by all layers, since each layer needs the same sizes.
  std::vector<float> q(rows * hidden), k(rows * hidden), v(rows * hidden), ctx(rows * hidden),
      attn(rows * hidden), inter(rows * config_.intermediate_size);
  // Room for the packed input of every product, allocated once per batch: a fresh buffer per
  // product would make every worker fault in new pages at each call.
  std::vector<float> packed(packed_rows_size(rows, std::max(hidden, config_.intermediate_size)));
  // Each layer reads x and leaves its result there for the next one.
  for (const EncoderLayer& layer : layers_) {
    linear({{&layer.query, x.data(), q.data()},
            {&layer.key, x.data(), k.data()},
            {&layer.value, x.data(), v.data()}},
           rows, packed.data());
    // The head outputs lie side by side in ctx, and the next product mixes them.
    attention(q.data(), k.data(), v.data(), sequences, ctx.data());
    linear({{&layer.attention_output, ctx.data(), attn.data()}}, rows, packed.data());
    // Here x still holds the layer's input, which is the residual. It must not be overwritten
    // before this call; the output product below is the first to do so.
    layer_norm_residual(attn.data(), x.data(), rows, layer.attention_norm);
    // The flag makes linear apply the activation to this product alone.
    linear({{&layer.intermediate, attn.data(), inter.data(), true}}, rows, packed.data());
    linear({{&layer.output, inter.data(), x.data()}}, rows, packed.data());
    // The residual of the feed-forward part is attn, the normalised attention result, and not the
    // layer's input.
    layer_norm_residual(x.data(), attn.data(), rows, layer.output_norm);
  }

  std::vector<std::vector<float>> pooled(batch.size(), std::vector<float>(hidden, 0.0f));
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const float* first = x.data() + sequences.offsets[b] * hidden;
    // Takes the first row of the sequence, which is the first special id when the ids come from
    // encode_with_specials.
    if (pooling == Pooling::kCls) {
      std::copy(first, first + hidden, pooled[b].begin());
      continue;
    }
    // The mean covers all rows of the sequence, special ids included, and is summed in double to
    // limit rounding on long texts.
    std::vector<double> sum(hidden, 0.0);
    for (std::size_t i = 0; i < sequences.lengths[b]; ++i) {
      for (std::size_t d = 0; d < hidden; ++d) sum[d] += first[i * hidden + d];
    }
    for (std::size_t d = 0; d < hidden; ++d) {
      pooled[b][d] = static_cast<float>(sum[d] / static_cast<double>(sequences.lengths[b]));
    }
  }
  return pooled;
}

}  // namespace sonotrim::platform::embed
