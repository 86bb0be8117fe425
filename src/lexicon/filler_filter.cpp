/*
 * Decides by word lists from a JSON dictionary whether a token is a filler sound or a filler word,
 * and whether two words form a listed phrase. normalize_tokens reduces a token to two forms: a
 * sound form with runs of equal letters collapsed, which must match exactly, and a word form that
 * keeps its repeats and is tested against exceptions, whole words and roots. The overloads without
 * a Dictionary argument share one instance, loaded on first use and kept until reset_for_tests.
 */
#include "lexicon/filler_filter.hpp"

#include <algorithm>
#include <memory>

#include "common/appdirs.hpp"
#include "common/text.hpp"
#include "lexicon/lexicon.hpp"

namespace sonotrim::filler_filter {
namespace {

constexpr const char* kDictFileName = "filler_dict.json";

std::unique_ptr<Dictionary>& dictionary_slot() {
  static std::unique_ptr<Dictionary> slot;
  return slot;
}

// Takes the list by value so that its strings can be moved into the set instead of copied.
std::unordered_set<std::string> as_set(std::vector<std::string> items) {
  return std::unordered_set<std::string>(std::make_move_iterator(items.begin()),
                                         std::make_move_iterator(items.end()));
}

// `phrases`: entries of exactly two words separated by blanks; other entries are ignored.
std::vector<std::pair<std::string, std::string>> read_phrases(const Json& data) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : common::lexicon_list(data, "phrases")) {
    std::vector<std::string> parts;
    for (const auto& part : common::split_ws(entry)) {
      std::string form = common::keep_lexicon_chars(part);
      if (!form.empty()) parts.push_back(std::move(form));
    }
    // Counted after the cleaning, so a part with no lexicon characters does not make a third word.
    if (parts.size() != 2) continue;
    std::pair<std::string, std::string> phrase{parts[0], parts[1]};
    if (std::find(out.begin(), out.end(), phrase) == out.end()) out.push_back(std::move(phrase));
  }
  return out;
}

// Exceptions come first and override both lists. A root matches anywhere in the word: with the
// root "блин", "блинный" counts as a filler unless the exceptions name it.
bool is_listed_filler_word(const Dictionary& dict, const std::string& word) {
  if (word.empty() || dict.exceptions.count(word)) return false;
  if (dict.words_exact.count(word)) return true;
  for (const auto& root : dict.roots) {
    if (word.find(root) != std::string::npos) return true;
  }
  return false;
}

// The order of the two words matters.
bool phrase_listed(const Dictionary& dict, const std::string& first, const std::string& second) {
  for (const auto& [a, b] : dict.phrases) {
    if (a == first && b == second) return true;
  }
  return false;
}

}  // namespace

Dictionary load_dictionary(const std::filesystem::path& path) {
  const Json data = common::load_lexicon_object(path, kDictFileName);
  Dictionary dict;
  dict.sounds_exact = as_set(common::lexicon_list(data, "sounds_exact"));
  dict.words_exact = as_set(common::lexicon_list(data, "words_exact"));
  dict.roots = common::lexicon_list(data, "roots");
  dict.exceptions = as_set(common::lexicon_list(data, "exceptions"));
  dict.phrases = read_phrases(data);
  return dict;
}

// If loading throws, the slot is still empty and the next call tries again.
const Dictionary& dictionary() {
  auto& slot = dictionary_slot();
  if (!slot) slot = std::make_unique<Dictionary>(load_dictionary(common::data_dir() / kDictFileName));
  return *slot;
}

// References handed out by dictionary() dangle after this; the next call loads the file anew.
void reset_for_tests() {
  dictionary_slot().reset();
}

// Works on code points because a Cyrillic letter takes two bytes in UTF-8, so comparing
// neighbouring bytes would miss the repeat in "ээ". "эээм" becomes "эм".
std::string collapse_repeats(const std::string& form) {
  std::u32string collapsed;
  for (char32_t cp : common::to_u32(form)) {
    if (collapsed.empty() || collapsed.back() != cp) collapsed.push_back(cp);
  }
  return common::to_utf8(collapsed);
}

// Digits are dropped before the collapse, so letters they separated can merge. Since "эээ" is
// looked up as "э", entries of sounds_exact have to be written without doubled letters to match
// this form.
std::string sound_form(const Json& token) {
  return collapse_repeats(
      common::keep_lexicon_chars(common::lexicon_entry_form(token), /*keep_digits=*/false));
}

std::string word_form(const Json& token) {
  return common::lexicon_word_form(token);
}

std::pair<std::string, std::string> normalize_tokens(const Json& token) {
  return {sound_form(token), word_form(token)};
}

bool is_filler_sound(const Dictionary& dict, const std::string& sound) {
  return !sound.empty() && dict.sounds_exact.count(sound) > 0;
}

bool is_filler_word(const Dictionary& dict, const std::string& word) {
  return !filler_word_key(dict, word).empty();
}

// Returns the form that matched, or an empty string when the word is no filler: "нууу" gives "ну"
// when "ну" is a listed whole word, so drawn-out spellings share one key.
std::string filler_word_key(const Dictionary& dict, const std::string& word) {
  if (word.empty() || dict.exceptions.count(word)) return std::string();
  if (is_listed_filler_word(dict, word)) return word;
  // Drawn out ("нууу", "вооот"): only the whole-word list is consulted, since collapsing the
  // double letters of ordinary words ("короочистительный") would make roots match inside them.
  std::string collapsed = collapse_repeats(word);
  // The exceptions are asked again because the collapsed form may be listed there when the
  // drawn-out one is not.
  if (collapsed != word && !dict.exceptions.count(collapsed) && dict.words_exact.count(collapsed))
    return collapsed;
  return std::string();
}

// The key joins the two words without a blank: "как" and "бы" give "какбы".
std::string phrase_key(const Dictionary& dict, const std::string& first, const std::string& second) {
  if (first.empty() || second.empty() || dict.phrases.empty()) return std::string();
  if (phrase_listed(dict, first, second)) return first + second;
  const std::string a = collapse_repeats(first);
  const std::string b = collapse_repeats(second);
  // Both words are collapsed together for the second try, so "каак бы" is looked up as "как",
  // "бы". The lookup is skipped when collapsing changed neither word.
  if ((a != first || b != second) && phrase_listed(dict, a, b)) return a + b;
  return std::string();
}

bool is_filler_sound(const std::string& sound) {
  return is_filler_sound(dictionary(), sound);
}
bool is_filler_word(const std::string& word) {
  return is_filler_word(dictionary(), word);
}

std::pair<bool, bool> classify_token(const Json& token) {
  return classify_token(dictionary(), token);
}

// The two answers, sound first and word second, are independent, and both can be true for one
// token.
std::pair<bool, bool> classify_token(const Dictionary& dict, const Json& token) {
  const auto [sound, word] = normalize_tokens(token);
  return {is_filler_sound(dict, sound), is_filler_word(dict, word)};
}

}  // namespace sonotrim::filler_filter
