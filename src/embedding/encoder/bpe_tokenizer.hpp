#pragma once
// Byte-level BPE tokenizer (the GPT-2/RoBERTa family): pre-tokenisation by pattern, bytes mapped
// to printable characters, merges applied by rank, symbols looked up in the vocabulary.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedding/encoder/tokenizer.hpp"

namespace sonotrim::common {
class Regex;
}

namespace sonotrim::platform::embed {

class BpeTokenizer : public Tokenizer {
 public:
  // From tokenizer.json (model.vocab, model.merges, added_tokens).
  static BpeTokenizer from_tokenizer_json(const std::filesystem::path& path);
  // The same from the parsed file (`path` names it in errors).
  static BpeTokenizer from_tokenizer_json(const Json& root, const std::filesystem::path& path);
  // From the two-file form vocab.json + merges.txt.
  static BpeTokenizer from_vocab_merges(const std::filesystem::path& vocab_path,
                                        const std::filesystem::path& merges_path);
  // tokenizer.json in `dir`, else vocab.json + merges.txt; throws EmbedError when neither loads.
  static BpeTokenizer from_directory(const std::filesystem::path& dir);

  BpeTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
               const std::vector<std::pair<std::string, std::string>>& merges, bool add_prefix_space = false);
  ~BpeTokenizer();
  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  using Tokenizer::encode_with_specials;

  std::vector<std::int64_t> encode(std::string_view text) const override;

  // Pieces of the pre-tokenisation pattern, in order.
  std::vector<std::string> pre_tokenize(std::string_view text) const;
  // The printable form of a piece's bytes.
  static std::string bytes_to_unicode(std::string_view bytes);

  std::int64_t bos_id() const override { return bos_id_; }
  std::int64_t eos_id() const override { return eos_id_; }
  std::int64_t pad_id() const { return pad_id_; }
  std::int64_t unk_id() const { return unk_id_; }
  std::size_t vocab_size() const { return vocab_.size(); }
  // The largest id the tokenizer can produce (special tokens included).
  std::int64_t max_id() const override;

 private:
  std::vector<std::string> apply_merges(const std::string& word) const;
  std::int64_t lookup(const std::string& symbol) const;
  std::int64_t special_id(std::initializer_list<const char*> names, std::int64_t fallback) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::string, int> merge_ranks_;  // "left right" -> rank
  bool add_prefix_space_ = false;
  std::unique_ptr<common::Regex> pattern_;
  std::int64_t bos_id_ = 0, eos_id_ = 2, pad_id_ = 1, unk_id_ = 3;
  mutable std::unordered_map<std::string, std::vector<std::int64_t>> piece_cache_;
};

}  // namespace sonotrim::platform::embed
