#pragma once
// SentencePiece Unigram tokenizer as tokenizer.json describes it (the XLM-R family): the
// normalizer's steps (the precompiled character map, NFKC, replacements, stripping), splitting at
// white space, the Metaspace marker "▁" before every word, then per word the segmentation into
// vocabulary pieces with the highest total score (Viterbi), unknown characters becoming the unknown
// id (a run of them one id).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "embedding/encoder/tokenizer.hpp"

namespace sonotrim::platform::embed {

class UnigramTokenizer : public Tokenizer {
 public:
  // Throws EmbedError ("ModelFormatError") naming the field when the file describes a pipeline the
  // runner does not implement exactly.
  static UnigramTokenizer from_tokenizer_json(const std::filesystem::path& path);
  static UnigramTokenizer from_tokenizer_json(const Json& root, const std::filesystem::path& path);

  ~UnigramTokenizer() override;
  UnigramTokenizer(UnigramTokenizer&&) noexcept;
  UnigramTokenizer& operator=(UnigramTokenizer&&) noexcept;

  std::vector<std::int64_t> encode(std::string_view text) const override;
  std::int64_t bos_id() const override { return bos_id_; }
  std::int64_t eos_id() const override { return eos_id_; }
  std::int64_t max_id() const override;
  std::int64_t unk_id() const { return unk_id_; }

  // The stages one by one: the normalised text, its words with their markers, and one word's ids.
  std::string normalize(std::string_view text) const;
  std::vector<std::string> pre_tokenize(std::string_view normalized) const;
  std::vector<std::int64_t> segment(std::string_view word) const;

  struct NormalizerStep;

 private:
  UnigramTokenizer();
  // The steps of reading tokenizer.json, each refusing what the runner does not implement.
  void read_model(const Json& root, const std::filesystem::path& path);
  void read_normalizers(const Json& root, const std::filesystem::path& path);
  void read_pre_tokenizer(const Json& root, const std::filesystem::path& path);
  void read_metaspace(const Json& step, const std::filesystem::path& path, const std::string& field);
  void read_wrapping_ids(const Json& root, const std::filesystem::path& path);

  std::vector<std::unique_ptr<NormalizerStep>> normalizers_;
  bool whitespace_split_ = false;
  bool metaspace_ = false;
  std::string replacement_ = "\xE2\x96\x81";  // U+2581
  bool prepend_replacement_ = true;
  bool split_on_replacement_ = true;

  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The pieces a word may be cut into (special tokens are not among them), with their ids.
  std::unordered_map<std::string, std::int64_t, ViewHash, std::equal_to<>> pieces_;
  std::vector<double> scores_;     // by id
  std::size_t longest_piece_ = 0;  // in bytes
  double unk_score_ = 0.0;
  std::int64_t unk_id_ = 0, bos_id_ = 0, eos_id_ = 2;
  std::int64_t top_id_ = 0;
  mutable std::unordered_map<std::string, std::vector<std::int64_t>> word_cache_;
};

}  // namespace sonotrim::platform::embed
