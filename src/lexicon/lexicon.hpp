#pragma once
// Word lists of the Russian text filters: the normal forms of dictionary entries and transcript
// words, and loading of the JSON dictionary files that hold the lists.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::common {

// Text form of the value (null is the empty text), trimmed, lower-cased, NFKC, "ё" as "е".
std::string lexicon_entry_form(const Json& value);
// Keeps only 0-9 (when `keep_digits`), A-Z, a-z and the characters of the Cyrillic block
// U+0400-U+04FF.
std::string keep_lexicon_chars(std::string_view text, bool keep_digits = true);
// lexicon_entry_form followed by keep_lexicon_chars: the form in which transcript words are
// compared with the lists.
std::string lexicon_word_form(const Json& value);

// Reads a dictionary file (UTF-8, byte-order mark allowed) that must hold one JSON object.
// `file_name` names the file in the errors: "{file_name} not found", "Invalid {file_name}:
// {reader error}", "{file_name} must be a JSON object" (std::runtime_error).
Json load_lexicon_object(const std::filesystem::path& path, const std::string& file_name);
// The list under `key` (a missing key or a non-list is empty) with each item in entry form;
// empty forms and repeats are dropped, first occurrences keep their place.
std::vector<std::string> lexicon_list(const Json& object, const std::string& key);

}  // namespace sonotrim::common
