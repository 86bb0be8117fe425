#pragma once
// Unicode text helpers. Texts are UTF-8 std::string; invalid bytes read as U+FFFD.
#include <string>
#include <string_view>
#include <vector>

namespace sonotrim::common {

std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t cp);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Text for an XML or HTML document: valid UTF-8 with '&', '<', '>', '"' and '\'' as entities and
// the control characters XML 1.0 forbids dropped; a line break becomes "&#10;" when
// `encode_line_breaks` (an attribute keeps it so), else it stays.
std::string escape_markup(std::string_view text, bool encode_line_breaks);
// A path for a URL: ASCII letters, digits, '-', '.', '_', '~' and '/' as they are, every other
// byte as %XX (upper-case hex).
std::string percent_encode_path(std::string_view text);
// Number of code points.
std::size_t char_length(std::string_view text);

bool is_space(char32_t cp);                              // Unicode white space (as str.isspace)
bool is_alpha(char32_t cp);                              // letters (L*)
bool is_digit(char32_t cp);                              // decimal digits (Nd)
bool is_alnum(char32_t cp);                              // letters and numbers (L*, N*)
bool is_punct(char32_t cp);                              // punctuation (P*)
bool is_latin_or_cyrillic_letter_or_digit(char32_t cp);  // [A-Za-z0-9], Cyrillic letters

std::string trim(std::string_view text);
std::string ltrim(std::string_view text);
std::string rtrim(std::string_view text);
// Trims the given ASCII/UTF-8 characters from both ends.
std::string strip_chars(std::string_view text, std::u32string_view chars);
std::string lower(std::string_view text);  // Unicode-aware lower-casing
std::string upper(std::string_view text);
std::string nfkc(std::string_view text);
std::string yo_to_ye(std::string_view text);  // ё → е, Ё → Е
// Splits at runs of Unicode white space, dropping empty parts (as str.split()).
std::vector<std::string> split_ws(std::string_view text);
// Splits at every occurrence of `sep` (as str.split(sep)).
std::vector<std::string> split(std::string_view text, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Collapses runs of white space into one blank and trims.
std::string collapse_ws(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// Code-point slice [begin, end) like Python's text[begin:end] for non-negative bounds.
std::string substr_chars(std::string_view text, std::size_t begin, std::size_t end = std::string::npos);

}  // namespace sonotrim::common
