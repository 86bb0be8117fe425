/*
 * Turns dictionary entries and transcript words into comparable text forms and loads the JSON
 * objects holding the lists. Both forms share one normalization; the word form then drops
 * punctuation and spaces, which the entry form keeps inside the text. Loading reports its problems
 * as std::runtime_error, while a list of the wrong type reads as empty.
 */
#include "lexicon/lexicon.hpp"

#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::common {

std::string lexicon_entry_form(const Json& value) {
  if (value.is_null()) return std::string();
  return yo_to_ye(nfkc(lower(trim(plain_text(value)))));
}

std::string keep_lexicon_chars(std::string_view text, bool keep_digits) {
  std::u32string kept;
  for (char32_t cp : to_u32(text)) {
    const bool digit = cp >= '0' && cp <= '9';
    const bool latin = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    const bool cyrillic = cp >= 0x0400 && cp <= 0x04FF;
    if ((digit && keep_digits) || latin || cyrillic) kept.push_back(cp);
  }
  return to_utf8(kept);
}

std::string lexicon_word_form(const Json& value) {
  return keep_lexicon_chars(lexicon_entry_form(value));
}

Json load_lexicon_object(const std::filesystem::path& path, const std::string& file_name) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw std::runtime_error(file_name + " not found");
  Json parsed;
  try {
    std::string content = read_file(path);
    // Strips the UTF-8 byte-order mark so that parsing starts at the JSON text itself.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    JsonRead read = read_json(content);
    if (!read.ok()) throw std::runtime_error(read.error);
    parsed = std::move(read.value);
  } catch (const std::exception& error) {
    // Read failures and the parse error thrown above both arrive here and get the same prefix.
    throw std::runtime_error("Invalid " + file_name + ": " + error.what());
  }
  if (!parsed.is_object()) throw std::runtime_error(file_name + " must be a JSON object");
  return parsed;
}

std::vector<std::string> lexicon_list(const Json& object, const std::string& key) {
  std::vector<std::string> out;
  const Json& items = member(object, key);
  if (!items.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const Json& item : items) {
    std::string form = lexicon_entry_form(item);
    // The set receives a copy, so moving the form out below leaves the record of seen entries
    // intact.
    if (form.empty() || !seen.insert(form).second) continue;
    out.push_back(std::move(form));
  }
  return out;
}

}  // namespace sonotrim::common
