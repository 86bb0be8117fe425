#pragma once
// Tests on transcript texts shared by the embedding backend and the cleaner.
#include <string_view>

namespace sonotrim::transcript_sanitize {

// True for a text that carries no word: empty, blank, only the punctuation . - — – … , : ; ! ? " '
// ( ) [ ] { } and white space, or without any Latin letter A-Z/a-z, Cyrillic letter А-Я/а-я/Ё/ё
// or digit 0-9.
bool is_trivial_text(std::string_view text);

}  // namespace sonotrim::transcript_sanitize

namespace sonotrim::semantic_embed {
using transcript_sanitize::is_trivial_text;
}  // namespace sonotrim::semantic_embed
