#pragma once
// Filler token classifier: tells hesitation sounds (matched after collapsing drawn-out letters)
// and filler words (matched whole or by root, with exceptions) apart from ordinary words.
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::filler_filter {

struct Dictionary {
  std::unordered_set<std::string> sounds_exact;
  std::unordered_set<std::string> words_exact;
  std::vector<std::string> roots;  // file order
  std::unordered_set<std::string> exceptions;
  // Optional: two-word fillers ("как бы"), as the word forms of their two words.
  std::vector<std::pair<std::string, std::string>> phrases;
};

// Reads filler_dict.json at `path`. Throws std::runtime_error "filler_dict.json not found",
// "Invalid filler_dict.json: {error}" or "filler_dict.json must be a JSON object".
Dictionary load_dictionary(const std::filesystem::path& path);
// The dictionary of the data directory, read on first use and kept for the process (a failed
// load is retried by the next call).
const Dictionary& dictionary();
void reset_for_tests();

// Sound form: entry form, only Latin and Cyrillic letters (digits dropped), each run of one
// repeated character collapsed ("Эээ..." -> "э").
std::string sound_form(const Json& token);
// Word form: entry form keeping digits, Latin letters and Cyrillic characters.
std::string word_form(const Json& token);
// (sound form, word form).
std::pair<std::string, std::string> normalize_tokens(const Json& token);

// A word form with each run of one repeated character collapsed ("нууу" -> "ну").
std::string collapse_repeats(const std::string& form);

bool is_filler_sound(const Dictionary& dict, const std::string& sound);
// A word form is a filler word as written or, drawn out, when its collapsed form is in
// `words_exact`.
bool is_filler_word(const Dictionary& dict, const std::string& word);
// The form under which a filler word is counted: the word form when it is a filler word as
// written, else its collapsed form when that is in `words_exact`; empty when it is no filler word.
std::string filler_word_key(const Dictionary& dict, const std::string& word);
// The joined form ("какбы") when the two word forms, in this order, make a listed two-word
// filler (each as written or collapsed); empty otherwise.
std::string phrase_key(const Dictionary& dict, const std::string& first, const std::string& second);
bool is_filler_sound(const std::string& sound);
bool is_filler_word(const std::string& word);

// (is sound, is word) for one word text (or null).
std::pair<bool, bool> classify_token(const Json& token);
std::pair<bool, bool> classify_token(const Dictionary& dict, const Json& token);

}  // namespace sonotrim::filler_filter
