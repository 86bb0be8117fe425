#pragma once
// What the sentence encoder needs from a tokenizer, and the loader that picks the tokenizer a model
// folder's files describe (byte-level BPE, SentencePiece Unigram or WordPiece).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::platform::embed {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Token ids of the text without special tokens.
  virtual std::vector<std::int64_t> encode(std::string_view text) const = 0;
  // The first id, the text's ids and the last id, the text's ids cut so that the whole holds at most
  // `max_length` ids.
  std::vector<std::int64_t> encode_with_specials(std::string_view text, std::size_t max_length) const;
  virtual std::int64_t bos_id() const = 0;
  virtual std::int64_t eos_id() const = 0;
  // The largest id the tokenizer can produce (special tokens included).
  virtual std::int64_t max_id() const = 0;
};

// The tokenizer of a model folder: tokenizer.json (its model type decides), else the two-file BPE
// form vocab.json + merges.txt. Throws EmbedError ("ModelFormatError") when none loads.
std::unique_ptr<Tokenizer> load_tokenizer(const std::filesystem::path& dir);

// Helpers for the pipeline steps of tokenizer.json that both tokenizers read.
namespace tokenizer_json {

// The "type" of a step, or "of no known type".
std::string type_of(const Json& step);
// The (first, last) special ids that a post-processor puts around a single text; nothing when it
// does something else (RobertaProcessing, BertProcessing and TemplateProcessing are read).
std::optional<std::pair<std::int64_t, std::int64_t>> wrapping_ids(const Json& processor);
[[noreturn]] void refuse_field(const std::filesystem::path& path, const std::string& field,
                               const std::string& what);

}  // namespace tokenizer_json

}  // namespace sonotrim::platform::embed
