#pragma once
// BERT's WordPiece tokenizer as tokenizer.json describes it: the BERT normalizer (dropping control
// characters, blanks for white space, blanks around CJK ideographs, accents stripped and lower case
// when asked), splitting at white space and around each punctuation mark, then per word the longest
// vocabulary piece first, continuation pieces carrying their prefix ("##"); a word with no
// segmentation, or longer than the limit, is the unknown id.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "embedding/encoder/tokenizer.hpp"

namespace sonotrim::platform::embed {

class WordPieceTokenizer : public Tokenizer {
 public:
  // Throws EmbedError ("ModelFormatError") naming the field when the file describes a pipeline the
  // runner does not implement exactly.
  static WordPieceTokenizer from_tokenizer_json(const Json& root, const std::filesystem::path& path);

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::int64_t bos_id() const override { return bos_id_; }
  std::int64_t eos_id() const override { return eos_id_; }
  std::int64_t max_id() const override { return top_id_; }
  std::int64_t unk_id() const { return unk_id_; }

  // The stages one by one: the normalised text, its words, one word's ids.
  std::string normalize(std::string_view text) const;
  std::vector<std::string> pre_tokenize(std::string_view normalized) const;
  std::vector<std::int64_t> segment(std::string_view word) const;

 private:
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  std::string prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::int64_t unk_id_ = 0, bos_id_ = 0, eos_id_ = 0, top_id_ = 0;
};

}  // namespace sonotrim::platform::embed
