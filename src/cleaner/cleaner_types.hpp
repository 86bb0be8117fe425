#pragma once
// Value types shared by the cleaner's hot paths: token lists and sets, and cut ranges.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/timeline.hpp"

namespace sonotrim::cleaner {

// Rounding of the cleaner's diagnostics: 3 places for ratios and seconds, 4 for word timings.
inline double r3(double v) {
  return common::round_to(v, 3);
}
inline double r4(double v) {
  return common::round_to(v, 4);
}
inline double clamp01(double v) {
  return std::min(1.0, std::max(0.0, v));
}

// Tokens in phrase order, repeats kept.
using TokenList = std::vector<std::string>;

// A set of tokens, kept as a sorted list without repeats so that intersections are linear merges.
class TokenSet {
 public:
  TokenSet() = default;
  explicit TokenSet(std::vector<std::string> items);
  static TokenSet of(const TokenList& tokens) { return TokenSet(tokens); }

  bool contains(const std::string& token) const {
    return std::binary_search(items_.begin(), items_.end(), token);
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::string>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const TokenSet&) const = default;

  std::size_t intersection_size(const TokenSet& other) const;
  // Members of this set that the other lacks.
  TokenSet difference(const TokenSet& other) const;
  Json to_json() const;

 private:
  std::vector<std::string> items_;
};

// A cut range [start, end] in seconds (the analysis range type, so cuts pass between the two
// packages unchanged).
using Range = common::Range;
using RangeList = std::vector<Range>;

// The prepared phrase: one sentence-like run of words, the unit the cleaner compares. Its position
// in the prepared list is the phrase index used by every per-phrase list of the cleaner.
struct Phrase {
  long long index = 0;  // position in the built list, before filtering and sorting
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double duration = 0.0;
  long long word_count = 0;
  Json words = Json::array();         // the word records
  std::optional<long long> block_id;  // speech block, or none
  TokenList tokens;
  TokenSet tokens_set;
  TokenList morph_tokens;
  TokenSet morph_tokens_set;
  // Fields later phases attach to a phrase (kept out of the fixed record above).
  Json extra = Json::object();

  const TokenList& tokens_for(bool use_morph) const { return use_morph ? morph_tokens : tokens; }
  const TokenSet& token_set_for(bool use_morph) const { return use_morph ? morph_tokens_set : tokens_set; }
};

// The phrase record as JSON, in field order (`extra` members follow the fixed fields).
Json phrase_json(const Phrase& phrase);

// The text of a word record: `word`, else `text`; empty for non-records and null texts.
std::string word_text(const Json& word);

// [[start, end], ...]; with digits >= 0 each bound is rounded to that many places.
Json ranges_json(const RangeList& ranges, int digits = -1);
Json range_json(const Range& range, int digits = -1);

}  // namespace sonotrim::cleaner
