#include "analysis/filler_phrases.hpp"

#include <map>
#include <set>
#include <unordered_set>

#include "cleaner/lexical.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// What the stemmer cuts from a word ("самое" -> "е", "общем" -> "ем"). The stemmer leaves words
// of three letters whole; of those the last letter is the ending ("имя" -> "я").
std::string stem_suffix(const std::string& form) {
  const std::string normalized = cleaner::normalize_token(form);
  const std::string stem = cleaner::stem_ru(normalized);
  if (stem.size() < normalized.size()) return normalized.substr(stem.size());
  const std::u32string letters = common::to_u32(normalized);
  if (letters.size() != 3) return std::string();
  return common::to_utf8(letters.back());
}

// Whether the next word's ending is one of `endings`; "ии" stands for a noun in -ии ("собрании"),
// where a bare "и" would also take verbs and plurals ("пошли", "деньги").
bool ending_listed(const std::set<std::string>& endings, const std::string& normalized) {
  const std::string suffix = stem_suffix(normalized);
  if (suffix == "и") return endings.count("ии") > 0 && common::ends_with(normalized, "ии");
  return endings.count(suffix) > 0;
}

// The endings of the next word that agree with an adjective ending of the second word: after a
// prepositional masculine or neuter adjective ("общем") an adjective ("новом") or a noun
// ("доступе", "собрании"); after a neuter nominative ("самое", cut to "е") an adjective
// ("важное", "лучшее") or a neuter noun ("место", "время").
const std::map<std::string, std::set<std::string>>& agreeing_endings() {
  static const std::map<std::string, std::set<std::string>> kTable = {
      {"ем", {"ом", "ем", "е", "ии"}},
      {"ом", {"ом", "ем", "е", "ии"}},
      {"е", {"е", "о", "я"}},
  };
  return kTable;
}

// Function words whose endings look like adjective or noun endings but which modify nothing.
const std::unordered_set<std::string>& unbound_words() {
  static const std::unordered_set<std::string> kWords = {
      "тоже",   "также",  "вообще", "потом", "после",  "если",  "вроде", "более", "менее", "очень",
      "может",  "можно",  "нужно",  "надо",  "ничего", "всего", "все",   "всё",   "его",   "ее",
      "её",     "нее",    "мне",    "тебе",  "себе",   "нам",   "вам",   "там",   "том",   "этом",
      "чем",    "ком",    "нем",    "всем",  "сейчас", "тогда", "где",   "когда", "зачем", "затем",
      "просто", "дальше", "короче", "опять", "снова",  "было",  "будет", "стало", "оно",   "ему",
      "ей",     "им",     "ими",    "мы",    "они",    "вы",    "ты",    "он",    "она",   "я",
      "так",    "как",    "что",    "кто",   "никто",  "ничто"};
  return kWords;
}

// First-person plural verb forms share the adjective ending "-ем": after a vowel ("делаем",
// "знаем") or "д" ("будем", "пойдем"), where adjectives in "-ем" are rare.
bool verb_like(const std::string& normalized) {
  const std::u32string word = common::to_u32(normalized);
  if (word.size() < 3 || word.substr(word.size() - 2) != U"ем") return false;
  const char32_t before = word[word.size() - 3];
  static const std::u32string kBefore = U"аеёиоуыэюяд";
  return kBefore.find(before) != std::u32string::npos;
}

bool agrees(const std::string& second_form, const std::string& next_form) {
  const auto& table = agreeing_endings();
  const auto endings = table.find(stem_suffix(second_form));
  if (endings == table.end()) return false;
  return ending_listed(endings->second, next_form);
}

}  // namespace

FillerPhraseUse filler_phrase_use(const filler_filter::Dictionary& dict, const std::string& second_form,
                                  const std::optional<FollowingWord>& next) {
  if (!next || next->form.empty() || next->pause_sec >= kFillerPhrasePauseSec) return {};
  const std::string normalized = cleaner::normalize_token(next->form);
  if (normalized.empty() || unbound_words().count(normalized) || cleaner::is_ru_stopword(normalized) ||
      !filler_filter::filler_word_key(dict, normalized).empty() || verb_like(normalized)) {
    return {};
  }
  if (!agrees(second_form, normalized)) return {};
  return FillerPhraseUse{false, "modifies_next_word"};
}

}  // namespace sonotrim::analysis
