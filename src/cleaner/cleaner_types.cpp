/*
 * Implements the token set and the JSON forms of phrases, words and ranges. Every set keeps its
 * items sorted and free of repeats, and lookup, intersection, difference and equality all rely on
 * that. The JSON writers copy values out and leave their inputs unchanged.
 */
#include "cleaner/cleaner_types.hpp"

#include <iterator>

#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::cleaner {

TokenSet::TokenSet(std::vector<std::string> items) : items_(std::move(items)) {
  // Sorting must come first, because unique removes only neighbouring repeats.
  std::sort(items_.begin(), items_.end());
  items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
}

// Walks both sorted lists once, advancing the side with the smaller token: {a, c, d} against {b,
// c} meets only at c and gives 1.
std::size_t TokenSet::intersection_size(const TokenSet& other) const {
  std::size_t count = 0;
  auto a = items_.begin();
  auto b = other.items_.begin();
  while (a != items_.end() && b != other.items_.end()) {
    const int cmp = a->compare(*b);
    if (cmp == 0) {
      ++count;
      ++a;
      ++b;
    } else if (cmp < 0) {
      ++a;
    } else {
      ++b;
    }
  }
  return count;
}

TokenSet TokenSet::difference(const TokenSet& other) const {
  std::vector<std::string> out;
  std::set_difference(items_.begin(), items_.end(), other.items_.begin(), other.items_.end(),
                      std::back_inserter(out));
  // The difference of two sorted lists is already sorted and unique, so it is stored directly
  // without another sort.
  TokenSet result;
  result.items_ = std::move(out);
  return result;
}

Json TokenSet::to_json() const {
  return Json(items_);
}

Json phrase_json(const Phrase& phrase) {
  Json out = Json::object();
  out["index"] = phrase.index;
  out["text"] = phrase.text;
  out["start"] = phrase.start;
  out["end"] = phrase.end;
  out["duration"] = phrase.duration;
  out["wordCount"] = phrase.word_count;
  out["words"] = phrase.words;
  out["block_id"] = phrase.block_id ? Json(*phrase.block_id) : Json(nullptr);
  out["tokens"] = phrase.tokens;
  out["tokensSet"] = phrase.tokens_set.to_json();
  out["morphTokens"] = phrase.morph_tokens;
  out["morphTokensSet"] = phrase.morph_tokens_set.to_json();
  // Written last, so an extra member named like a fixed field replaces that field's value.
  for (const auto& [key, value] : phrase.extra.items()) out[key] = value;
  return out;
}

std::string word_text(const Json& word) {
  if (!word.is_object()) return "";
  const Json& w = common::member(word, "word");
  // An empty but non-null word is returned as it is; text is consulted only when word is null.
  if (!w.is_null()) return common::plain_text(w);
  const Json& t = common::member(word, "text");
  return t.is_null() ? std::string() : common::plain_text(t);
}

Json range_json(const Range& range, int digits) {
  // Negative digits mean the bounds are written unrounded.
  if (digits < 0) return Json::array({range.start, range.end});
  return Json::array({common::round_to(range.start, digits), common::round_to(range.end, digits)});
}

Json ranges_json(const RangeList& ranges, int digits) {
  Json out = Json::array();
  for (const auto& r : ranges) out.push_back(range_json(r, digits));
  return out;
}

}  // namespace sonotrim::cleaner
