/*
 * Turns raw text into comparable word tokens, and builds on them the stop-word, stem and
 * phrase-ending tests and the clean of immediate repeats. Text is lower-cased first, then reduced
 * to Latin letters, digits and the Cyrillic block; stemming and stop-word lookup work on that
 * form. The repeat clean compares the normal form of each timed word with its right neighbour and
 * splits the input into kept words and removed ranges. Apart from two constant tables built on
 * first use, nothing is shared between calls.
 */
#include "cleaner/lexical.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "cleaner/lexical_internal.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

// The word pattern: A-Z, a-z, 0-9 and the Cyrillic block; everything else separates words.
bool is_word_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         (c >= 0x0400 && c <= 0x04FF);
}

// Word runs of an already lower-cased text.
std::vector<std::u32string> word_runs(std::u32string_view text) {
  std::vector<std::u32string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    const std::size_t b = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    // Trailing separators move i to the end without finding a word; without this test they would
    // add an empty run.
    if (i > b) runs.emplace_back(text.substr(b, i - b));
  }
  return runs;
}

const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> kStopWords = {
      "и",   "а",     "но",    "или", "в",  "во",  "на",  "по", "к",   "ко",  "с",   "со",
      "о",   "об",    "обо",   "от",  "до", "за",  "из",  "у",  "для", "при", "про", "без",
      "под", "перед", "между", "ли",  "же", "уже", "еще", "бы", "то",  "вот", "это"};
  return kStopWords;
}

const std::vector<std::u32string>& stem_suffixes() {
  // The order decides the result, as stemmed_length cuts the first ending that fits: "словами"
  // loses "ами" and gives "слов", because "ами" is tried before "и".
  static const std::vector<std::u32string> kSuffixes = {
      U"ами", U"ями", U"ого", U"его", U"ому", U"ему", U"ыми", U"ими", U"ать", U"ять", U"еть",
      U"ить", U"оть", U"уть", U"а",   U"я",   U"о",   U"е",   U"ы",   U"и",   U"у",   U"ю",
      U"ой",  U"ей",  U"ам",  U"ям",  U"ах",  U"ях",  U"ом",  U"ем",  U"ый",  U"ий",  U"ая",
      U"яя",  U"ое",  U"ее",  U"ую",  U"юю",  U"ых",  U"их",  U"ым",  U"им",  U"ть",  U"ся"};
  return kSuffixes;
}

std::size_t u32_length(std::string_view text) {
  return common::char_length(text);
}

}  // namespace

namespace lexical_detail {

std::u32string normalized_u32(std::string_view token) {
  std::u32string out;
  for (char32_t c : common::to_u32(common::lower(token))) {
    if (is_word_char(c)) out.push_back(c);
  }
  return out;
}

std::size_t stemmed_length(std::u32string_view word) {
  if (word.size() <= 3) return word.size();
  for (const auto& suffix : stem_suffixes()) {
    // The size test comes first because the unsigned subtraction would wrap for a short word. An
    // ending that leaves under 3 characters is passed over: "рами" can't lose "ами", so it loses
    // "и" and keeps 3.
    if (word.size() > suffix.size() && word.size() - suffix.size() >= 3 &&
        word.substr(word.size() - suffix.size()) == suffix) {
      return word.size() - suffix.size();
    }
  }
  return word.size();
}

}  // namespace lexical_detail

using lexical_detail::normalized_u32;
using lexical_detail::stemmed_length;

// ---- tokens ---------------------------------------------------------------------------------

std::string normalize_token(std::string_view token) {
  // Punctuation inside a token is dropped, not treated as a break: "кто-то" becomes "ктото" here,
  // while tokenize_text makes two tokens of it. A token with no word characters gives an empty
  // string.
  return common::to_utf8(normalized_u32(token));
}

bool has_terminal_punct(std::string_view token) {
  const std::string trimmed = common::rtrim(token);
  if (trimmed.empty()) return false;
  // One byte is enough, since in UTF-8 an ASCII mark can't be part of a longer character. A
  // closing quote after the mark therefore gives false.
  const char last = trimmed.back();
  return last == '.' || last == '!' || last == '?';
}

std::string stem_ru(std::string_view token) {
  if (token.empty()) return "";
  // The token is taken as it comes: upper-case endings or a trailing comma match no suffix, so
  // callers pass lower-cased, bare words.
  const std::u32string word = common::to_u32(token);
  const std::size_t kept = stemmed_length(word);
  if (kept == word.size()) return std::string(token);
  return common::to_utf8(std::u32string_view(word).substr(0, kept));
}

TokenList tokenize_text(std::string_view text, bool use_morph) {
  TokenList out;
  if (text.empty()) return out;
  // The runs are copies, so they outlive the temporary lower-cased text they were cut from.
  for (const auto& run : word_runs(common::to_u32(common::lower(text)))) {
    std::string token = common::to_utf8(run);
    out.push_back(use_morph ? stem_ru(token) : std::move(token));
  }
  return out;
}

bool is_ru_stopword(std::string_view token) {
  return stop_words().count(normalize_token(token)) > 0;
}

TokenSet informative_token_set(const TokenList& tokens, long long min_chars) {
  // The floor of 1 drops tokens that normalise to nothing, even when min_chars is zero or
  // negative.
  const std::size_t min_len = static_cast<std::size_t>(std::max<long long>(1, min_chars));
  std::vector<std::string> kept;
  for (const auto& token : tokens) {
    std::string norm = normalize_token(token);
    if (u32_length(norm) < min_len || stop_words().count(norm)) continue;
    kept.push_back(std::move(norm));
  }
  return TokenSet(std::move(kept));
}

bool is_fragment_like_tail(const Phrase& phrase, long long min_chars) {
  if (!phrase.words.is_array() || phrase.words.empty()) return false;
  const std::string last = word_text(phrase.words.back());
  const std::string norm = normalize_token(last);
  // A sentence mark on the last word settles it: "и." is no fragment, while a bare "и" is.
  if (norm.empty() || has_terminal_punct(last)) return false;
  if (u32_length(norm) < static_cast<std::size_t>(std::max<long long>(1, min_chars))) return true;
  return stop_words().count(norm) > 0;
}

// ---- immediate-repeat clean -----------------------------------------------------------------

LexicalCleanResult lexical_clean(const Json& words, double max_gap_sec) {
  LexicalCleanResult result;
  if (!words.is_array() || words.empty()) return result;
  const std::size_t n = words.size();
  std::vector<std::string> norms(n);
  for (std::size_t i = 0; i < n; ++i) norms[i] = normalize_token(word_text(words[i]));
  // Looking only to the right means the last of a run survives: of "я я я" the first two go.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Json& word = words[i];
    const double end = common::to_float(common::member(word, "end"), 0.0);
    const double next_start = common::to_float(common::member(words[i + 1], "start"), 0.0);
    // Overlapping words count as a gap of 0.
    const double gap = std::max(0.0, next_start - end);
    const std::string& cur = norms[i];
    const std::string& next = norms[i + 1];
    const bool repeat = !cur.empty() && cur == next;
    // A stop word or a word under three letters is a word of its own ("не нести", "с собой",
    // "в вагон"), never the cut-off start of the next word.
    const bool fragment = !cur.empty() && !next.empty() && next.size() > cur.size() &&
                          common::starts_with(next, cur) && common::char_length(cur) >= 3 &&
                          !is_ru_stopword(cur);
    if (gap < max_gap_sec && (repeat || fragment)) {
      const auto s = common::read_fraction(common::member(word, "start"));
      const auto e = common::read_fraction(common::member(word, "end"));
      // The word leaves the kept list either way; a range and a record are written only for
      // readable times with a positive length.
      if (s && e && *e > *s) {
        result.removed_ranges.push_back({*s, *e});
        Json record = Json::object();
        record["word"] = word_text(word);
        record["start"] = *s;
        record["end"] = *e;
        record["reason"] = repeat ? "lexical_repeat" : "lexical_fragment";
        result.removed.push_back(std::move(record));
      }
      continue;
    }
    result.kept.push_back(word);
  }
  // The last word has no successor to repeat, so the loop stops before it and it is kept here.
  result.kept.push_back(words[n - 1]);
  return result;
}

}  // namespace sonotrim::cleaner
