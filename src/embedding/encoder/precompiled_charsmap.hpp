#pragma once
// The character map of a SentencePiece normalizer ("Precompiled" in tokenizer.json): a double-array
// trie over UTF-8 byte strings whose leaves point into a table of NUL-terminated replacements.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonotrim::platform::embed {

class PrecompiledCharsmap {
 public:
  // From the map's bytes: a little-endian uint32 trie size in bytes, the trie's 32-bit units, then
  // the replacement table. Throws EmbedError ("ModelFormatError") when the sizes do not fit.
  explicit PrecompiledCharsmap(std::string_view blob);
  // From the base64 text that tokenizer.json stores.
  static PrecompiledCharsmap from_base64(std::string_view text);

  // Replaces each grapheme cluster shorter than six bytes that the map knows, as a whole, and
  // otherwise each code point the map knows, by its replacement; the rest is kept as it is. The
  // input must be valid UTF-8.
  std::string normalize(std::string_view text) const;

 private:
  // The replacement of the shortest key that starts `chunk`; nothing when no key does.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  std::vector<std::uint32_t> trie_;
  std::string replacements_;
};

}  // namespace sonotrim::platform::embed
