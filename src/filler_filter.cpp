/*
 * Decides whether a token is a filler by two separate tests, one on its sound form and one on its
 * word form. Both look the form up in a Dictionary read from a JSON lexicon, which is either
 * passed in by the caller or shared by the process and loaded at first use.
 */
#include "filler_filter.hpp"

#include <memory>

#include "common/appdirs.hpp"
#include "common/lexicon.hpp"
#include "common/text.hpp"

namespace sonotrim::filler_filter {
namespace {

constexpr const char* kDictFileName = "filler_dict.json";

std::unique_ptr<Dictionary>& dictionary_slot() {
  static std::unique_ptr<Dictionary> slot;
  return slot;
}

std::unordered_set<std::string> as_set(std::vector<std::string> items) {
  return std::unordered_set<std::string>(std::make_move_iterator(items.begin()),
                                         std::make_move_iterator(items.end()));
}

}  // namespace

Dictionary load_dictionary(const std::filesystem::path& path) {
  const Json data = common::load_lexicon_object(path, kDictFileName);
  Dictionary dict;
  dict.sounds_exact = as_set(common::lexicon_list(data, "sounds_exact"));
  dict.words_exact = as_set(common::lexicon_list(data, "words_exact"));
  dict.roots = common::lexicon_list(data, "roots");
  dict.exceptions = as_set(common::lexicon_list(data, "exceptions"));
  return dict;
}

const Dictionary& dictionary() {
  auto& slot = dictionary_slot();
  // The slot is filled only after loading succeeds, so a load that throws leaves it empty and the
  // next call tries again.
  if (!slot) slot = std::make_unique<Dictionary>(load_dictionary(common::data_dir() / kDictFileName));
  return *slot;
}

// References obtained earlier from dictionary() dangle after this.
void reset_for_tests() {
  dictionary_slot().reset();
}

// Shrinks each run of one letter to a single letter, so "aaab" gives "ab" but "abab" stays.
// Working on code points rather than bytes lets multi-byte letters collapse too. Entries of
// sounds_exact must be in this collapsed form to match.
std::string sound_form(const Json& token) {
  const std::u32string letters =
      common::to_u32(common::keep_lexicon_chars(common::lexicon_entry_form(token), /*keep_digits=*/false));
  std::u32string collapsed;
  for (char32_t cp : letters) {
    if (collapsed.empty() || collapsed.back() != cp) collapsed.push_back(cp);
  }
  return common::to_utf8(collapsed);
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
  // Exceptions come first because they overrule both the exact words and the roots.
  if (word.empty() || dict.exceptions.count(word)) return false;
  if (dict.words_exact.count(word)) return true;
  for (const auto& root : dict.roots) {
    // A root matches anywhere in the word, not just at its start; an empty root would match every
    // word.
    if (word.find(root) != std::string::npos) return true;
  }
  return false;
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

std::pair<bool, bool> classify_token(const Dictionary& dict, const Json& token) {
  const auto [sound, word] = normalize_tokens(token);
  return {is_filler_sound(dict, sound), is_filler_word(dict, word)};
}

}  // namespace sonotrim::filler_filter
