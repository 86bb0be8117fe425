/*
 * Decides whether a transcript text holds a word by trimming it, decoding it to code points and
 * scanning these once for two facts: whether all is punctuation, and whether a word character
 * occurs.
 */
#include "common/transcript_sanitize.hpp"

#include <string>

#include "common/text.hpp"

namespace sonotrim::transcript_sanitize {
namespace {

bool is_trivial_punctuation(char32_t cp) {
  static constexpr std::u32string_view kChars = U".-\u2014\u2013\u2026,:;!?\"'()[]{}";
  return kChars.find(cp) != std::u32string_view::npos;
}

// Only the basic Latin and Russian alphabets and ASCII digits count as word characters.
bool is_word_char(char32_t cp) {
  return (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') ||
         (cp >= U'\u0410' && cp <= U'\u044F') || cp == U'\u0401' || cp == U'\u0451';
}

}  // namespace

bool is_trivial_text(std::string_view text) {
  if (text.empty()) return true;
  const std::u32string trimmed = common::to_u32(common::trim(text));
  if (trimmed.empty()) return true;
  bool only_punctuation = true;
  bool has_word_char = false;
  for (char32_t cp : trimmed) {
    if (!common::is_space(cp) && !is_trivial_punctuation(cp)) only_punctuation = false;
    if (is_word_char(cp)) has_word_char = true;
  }
  // The second test also catches symbols outside the punctuation list: "+ +" holds no word
  // character and is trivial, while "ok." is not.
  return only_punctuation || !has_word_char;
}

}  // namespace sonotrim::transcript_sanitize
