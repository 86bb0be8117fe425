/*
 * Turns texts into unit-length vectors by running a model folder's tokenizer, transformer and
 * pooling in sequence. The constructor settles everything up front: it reads the JSON files for
 * the pooling mode and the length limit, then loads the tokenizer and the weights, and refuses a
 * folder whose tokenizer could index past the word table. After that, encode tokenizes, drops
 * duplicate id sequences, sorts by length, hands batches to the encoder, normalises the results
 * and spreads them back over the input order. The length limit ties the two halves together, since
 * the tokenizer cuts to it and the encoder throws on longer sequences.
 */
#include "embedding/encoder/sentence_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/model_folder.hpp"
#include "embedding/encoder/tokenizer.hpp"
#include "embedding/encoder/transformer_encoder.hpp"

namespace sonotrim::platform::embed {
namespace {

namespace fs = std::filesystem;

// A ceiling only: config.json and sentence_bert_config.json can lower the limit but not raise it.
constexpr std::size_t kMaxTokens = 512;

// Matches a bare class name or the last component of a dotted path, so "a.b.Pooling" matches
// "Pooling" while "a.b.MyPooling" does not.
bool ends_with_name(const std::string& type, const std::string& name) {
  return type == name || common::ends_with(type, "." + name);
}

// The pooling folder named by modules.json; empty when the pipeline has no pooling module.
std::string pooling_folder(const Json& modules, const fs::path& path) {
  // has_normalize iterates the same JSON without this check, so the constructor calls this
  // function first.
  if (!modules.is_array()) throw model_format_error(path.string() + " is not a list of modules");
  for (const Json& module : modules) {
    if (!module.is_object()) continue;
    const std::string type = module.value("type", std::string());
    if (ends_with_name(type, "Pooling")) return module.value("path", std::string("1_Pooling"));
  }
  return {};
}

// Whether the pipeline scales its vectors to unit length (a Normalize module).
bool has_normalize(const Json& modules) {
  for (const Json& module : modules) {
    if (module.is_object() && ends_with_name(module.value("type", std::string()), "Normalize")) return true;
  }
  return false;
}

// The CLS flag is tested first and wins when both flags are set. Any other mode throws, because a
// different pooling would silently give vectors the model was not trained for.
Pooling read_pooling(const fs::path& config_path) {
  const Json config = read_model_json(config_path);
  if (config.value("pooling_mode_cls_token", false)) return Pooling::kCls;
  if (config.value("pooling_mode_mean_tokens", false)) return Pooling::kMean;
  throw model_format_error("Unsupported pooling mode in " + config_path.string() +
                           " (only CLS and mean pooling are available)");
}

}  // namespace

SentenceEncoder::SentenceEncoder(const std::string& model_name)
    : model_dir_(resolve_model_folder(model_name)), pooling_(Pooling::kMean) {
  const fs::path config_path = model_dir_ / "config.json";
  if (!fs::is_regular_file(config_path)) {
    throw model_format_error("The embedding model folder " + model_dir_.string() + " has no config.json");
  }
  EncoderConfig config = EncoderConfig::from_json(read_model_json(config_path));

  // Without modules.json the folder is a plain transformer: mean pooling, as sentence encoders
  // do by default.
  const fs::path modules_path = model_dir_ / "modules.json";
  // Without a pooling module, pooling_ keeps the mean mode set in the initialiser list.
  if (fs::is_regular_file(modules_path)) {
    const Json modules = read_model_json(modules_path);
    const std::string folder = pooling_folder(modules, modules_path);
    pipeline_normalizes_ = has_normalize(modules);
    if (!folder.empty()) {
      const fs::path pooling_config = model_dir_ / folder / "config.json";
      if (!fs::is_regular_file(pooling_config)) {
        throw model_format_error("The embedding model folder " + model_dir_.string() + " has no " + folder +
                                 "/config.json");
      }
      pooling_ = read_pooling(pooling_config);
    }
  }

  // from_json has already refused a model limit below 2. A RoBERTa model with 514 positions and
  // padding id 1 gives 512 here.
  max_length_ = std::min(kMaxTokens, config.max_sequence_length());
  const fs::path st_config = model_dir_ / "sentence_bert_config.json";
  if (fs::is_regular_file(st_config)) {
    const Json st = read_model_json(st_config);
    // Values below 2 are ignored because encode_with_specials puts out two special ids whatever
    // the limit. A value of 128 lowers a limit of 512 to 128, and 8192 leaves it at 512.
    if (st.contains("max_seq_length") && st["max_seq_length"].is_number_integer() &&
        st["max_seq_length"].get<long long>() >= 2) {
      max_length_ = std::min<std::size_t>(max_length_, st["max_seq_length"].get<std::size_t>());
    }
  }

  tokenizer_ = load_tokenizer(model_dir_);
  const fs::path weights = model_dir_ / "model.safetensors";
  if (!fs::is_regular_file(weights)) {
    throw model_format_error("The embedding model folder " + model_dir_.string() +
                             " has no model.safetensors");
  }
  // The config is moved away here, so the length limit has to be computed earlier and the
  // vocabulary size is read back from the encoder.
  encoder_ = std::make_unique<TransformerEncoder>(weights, std::move(config));
  // Every id the tokenizer can produce selects a row of the word embedding table.
  const std::size_t rows = encoder_->config().vocab_size;
  // Checked once at load, so a mismatched folder fails here and not at the first text that happens
  // to hold a large id. A negative id would become huge in the cast and be refused too.
  if (static_cast<std::size_t>(tokenizer_->max_id()) >= rows) {
    throw model_format_error("The tokenizer of " + model_dir_.string() + " produces the id " +
                             std::to_string(tokenizer_->max_id()) + ", outside the model's vocabulary of " +
                             std::to_string(rows) + " tokens");
  }
}

// Defined here because the header only forward-declares Tokenizer, and unique_ptr needs the
// complete type to delete it.
SentenceEncoder::~SentenceEncoder() = default;

std::size_t SentenceEncoder::dimension() const {
  return encoder_->config().hidden_size;
}

void SentenceEncoder::set_num_threads(std::size_t threads) {
  encoder_->set_num_threads(threads);
}

// Works in three passes: deduplicate, encode the distinct sequences in order of length, then copy
// each vector to the texts that share it.
std::vector<std::vector<float>> SentenceEncoder::encode(const std::vector<std::string>& texts,
                                                        long long batch_size) {
  // Texts with the same ids are encoded once: transcripts repeat themselves, and a vector does not
  // depend on its batch, so the copies would only repeat the work.
  std::vector<std::vector<std::int64_t>> ids;
  std::vector<std::size_t> source(texts.size());  // text -> index into ids
  std::vector<std::size_t> uses;                  // how many texts each entry of ids stands for
  std::map<std::vector<std::int64_t>, std::size_t> seen;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    std::vector<std::int64_t> text_ids = tokenizer_->encode_with_specials(texts[t], max_length_);
    // For texts A, B, A the third emplace finds the entry of the first, giving source {0, 1, 0}
    // and uses {2, 1}. Texts that differ only beyond the cut share an entry as well.
    const auto [it, added] = seen.emplace(std::move(text_ids), ids.size());
    if (added) {
      ids.push_back(it->first);
      uses.push_back(0);
    }
    source[t] = it->second;
    ++uses[it->second];
  }

  // Similar lengths share a batch, so the workers' tiles of one batch are of similar size.
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not the sequences, so that source and uses stay valid. Being stable, it keeps
  // equal lengths in order of first appearance.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ids[a].size() < ids[b].size(); });

  // A batch size of 0 would keep the loop below from advancing, so anything under 1 becomes 1.
  const std::size_t step = static_cast<std::size_t>(std::max<long long>(batch_size, 1));
  std::vector<std::vector<float>> distinct(ids.size());
  common::ProgressStage progress("embed", "texts", static_cast<long long>(texts.size()));
  for (std::size_t start = 0; start < order.size(); start += step) {
    const std::size_t stop = std::min(order.size(), start + step);
    std::vector<std::vector<std::int64_t>> batch;
    // The sequences can be moved out because the sort, the last reader of their lengths, is done.
    for (std::size_t i = start; i < stop; ++i) batch.push_back(std::move(ids[order[i]]));
    std::vector<std::vector<float>> pooled = encoder_->encode_batch(batch, pooling_);
    std::size_t covered = 0;
    for (std::size_t i = start; i < stop; ++i) {
      std::vector<float>& vec = pooled[i - start];
      double norm = 0.0;
      for (float x : vec) norm += static_cast<double>(x) * x;
      norm = std::sqrt(norm);
      // A zero vector stays as it is instead of being divided by zero.
      if (norm > 0.0) {
        for (float& x : vec) x = static_cast<float>(x / norm);
      }
      distinct[order[i]] = std::move(vec);
      // Progress counts input texts, not distinct sequences; the uses add up to texts.size(), the
      // stage's total.
      covered += uses[order[i]];
    }
    progress.advance(static_cast<long long>(covered));
  }
  std::vector<std::vector<float>> vectors(texts.size());
  // Copied and not moved, since several texts may point at the same distinct vector.
  for (std::size_t t = 0; t < texts.size(); ++t) vectors[t] = distinct[source[t]];
  return vectors;
}

}  // namespace sonotrim::platform::embed
