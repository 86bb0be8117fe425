/*
 * Pins how filler is recognised, from a JSON dictionary file to a verdict on a token. A token is
 * reduced to two forms: a sound form without digits and with repeated letters collapsed, and a
 * word form that keeps both. classify_token() judges the forms separately and returns a (sound,
 * word) pair, while phrase_key() looks up two words together. Small dictionaries are written to a
 * temp directory; the last test runs the shipped one against word lists.
 */
#include "lexicon/filler_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/word_lists.hpp"

namespace ff = sonotrim::filler_filter;
using sonotrim::Json;

namespace {

ff::Dictionary fixture_dictionary() {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "filler_dict.json";
  // Entries come in mixed case and with ё: "ЕЩЁ" must match the token "еще", so the loader has to
  // normalise them. "эм" is both a sound and a root, so one token can get a different answer from
  // each list.
  sonotrim::common::write_file_atomic(path, R"({
    "sounds_exact": ["Э", "эм", "мм", "э2"],
    "words_exact": ["вот", "ЕЩЁ", "100пудов"],
    "roots": ["короч", "эм"],
    "exceptions": ["корочка", "эмм"]
  })");
  return ff::load_dictionary(path);
}

TEST(FillerForms, SoundAndWordForms) {
  struct Case {
    Json token;
    std::string sound;
    std::string word;
  };
  // Digits go before runs are collapsed: "Ё2ё" loses the 2, becomes "ее" and ends as the sound
  // "е", while its word form stays "е2е". Null and pure punctuation give two empty forms.
  const std::vector<Case> cases = {
      {Json("Эээээ"), "э", "эээээ"}, {Json("ммм..."), "м", "ммм"}, {Json("э,"), "э", "э"},
      {Json("э-э-э"), "э", "эээ"},   {Json("Ё2ё"), "е", "е2е"},    {Json("в-общем"), "вобщем", "вобщем"},
      {Json(nullptr), "", ""},       {Json("…"), "", ""},          {Json("Ааммм"), "ам", "ааммм"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ff::normalize_tokens(c.token), std::make_pair(c.sound, c.word)) << c.token.dump();
  }
}

TEST(FillerClassifier, ClassifyTable) {
  const auto dict = fixture_dictionary();
  struct Case {
    Json token;
    bool sound;
    bool word;
  };
  // "эмм" collapses to the listed sound "эм", so the first verdict is true; as a word it would
  // match the root "эм", but the exception blocks that.
  const std::vector<Case> cases = {
      {Json("Эээ..."), true, false},  // drawn out, trailing ellipsis
      {Json("мммм"), false, false},   // the entry "мм" can never match a collapsed form
      {Json("2э"), true, false},      // digits leave the sound form, stay in the word form
      {Json("э2"), true, false},      // ... so the entry "э2" never matches either
      {Json("Вот,"), false, true},    //
      {Json("еще"), false, true},     // ё and е are one letter
      {Json("100 пудов"), false, true}, {Json("Короче"), false, true},  // root
      {Json("корочка"), false, false},                                  // exception
      {Json("эмм"), true, false},                                       // exception as a word, still a sound
      {Json("поэма"), false, true},                                     // root "эм" inside the word
      {Json("дом"), false, false},      {Json(nullptr), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ff::classify_token(dict, c.token), std::make_pair(c.sound, c.word)) << c.token.dump();
  }
}

TEST(FillerClassifier, UnusableFilesGiveTheirMessages) {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "filler_dict.json";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "filler_dict.json not found"},
      {"{\"roots\" ", "Invalid filler_dict.json: "},
      {"\"вот\"", "filler_dict.json must be a JSON object"},
  };
  for (const auto& [content, prefix] : cases) {
    // The file of the previous case is removed first, so the nullptr case meets an absent file
    // whatever its place in the table.
    std::filesystem::remove(path);
    if (content) sonotrim::common::write_file_atomic(path, content);
    try {
      ff::load_dictionary(path);
      ADD_FAILURE() << "no error for " << prefix;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
  }
}

TEST(FillerClassifier, DrawnOutWordsAndTwoWordFillers) {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "filler_dict.json";
  sonotrim::common::write_file_atomic(path, R"({
    "words_exact": ["ну", "вот", "какбы"],
    "roots": ["короч"],
    "exceptions": ["нну"],
    "phrases": ["Как  бы", "в общем-то", "как бы", "это", "так сказать ведь", ""]
  })");
  const auto dict = ff::load_dictionary(path);
  // Phrases are normalised and stored once: "Как  бы" and "как бы" give one pair. Entries with
  // one, three or no words are dropped.
  EXPECT_EQ(dict.phrases,
            (std::vector<std::pair<std::string, std::string>>{{"как", "бы"}, {"в", "общемто"}}));
  // A drawn-out form yields the listed word as its key. A root hit yields the whole form,
  // "короче", not the root.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"нууу", "ну"},       {"вооот", "вот"}, {"ну", "ну"}, {"нну", ""},  // an exception stays one
      {"короче", "короче"}, {"кооороче", ""},                             // roots need the written form
      {"дом", ""},          {"", ""},
  };
  for (const auto& [form, key] : keys) EXPECT_EQ(ff::filler_word_key(dict, form), key) << form;
  EXPECT_TRUE(ff::classify_token(dict, Json("Ну-у-у...")).second);
  EXPECT_EQ(ff::phrase_key(dict, "как", "бы"), "какбы");
  EXPECT_EQ(ff::phrase_key(dict, "кааак", "бы"), "какбы");
  // The key is the two words joined and needs no entry in words_exact, where "вобщемто" is absent.
  // Order matters: "бы", "как" gives an empty key.
  EXPECT_EQ(ff::phrase_key(dict, "в", "общемто"), "вобщемто");
  EXPECT_EQ(ff::phrase_key(dict, "бы", "как"), "");
  EXPECT_EQ(ff::phrase_key(dict, "так", "сказать"), "");
  EXPECT_EQ(ff::phrase_key(dict, "как", ""), "");
}

// The shipped dictionary against the committed lists: every filler word, sound and two-word
// filler is recognised and no ordinary word is taken for one; "а" and "ну" are no sounds.
TEST(FillerShippedDictionary, RecognisesTheFillerListAndSparesTheOrdinaryList) {
  ff::reset_for_tests();
  const auto& dict = ff::dictionary();
  for (const auto& entry :
       sonotrim::testing::read_word_list(sonotrim::testing::word_list_dir() / "filler_forms.txt")) {
    const auto blank = entry.find(' ');
    if (blank != std::string::npos) {
      EXPECT_NE(ff::phrase_key(dict, ff::word_form(Json(entry.substr(0, blank))),
                               ff::word_form(Json(entry.substr(blank + 1)))),
                "")
          << entry;
      continue;
    }
    const auto [sound, word] = ff::classify_token(dict, Json(entry));
    EXPECT_TRUE(sound || word) << entry;
  }
  for (const auto& entry :
       sonotrim::testing::read_word_list(sonotrim::testing::word_list_dir() / "ordinary_forms.txt")) {
    EXPECT_EQ(ff::classify_token(dict, Json(entry)), std::make_pair(false, false)) << entry;
  }
  // Just the sound verdict is checked, since "ну" may well count as a filler word.
  for (const char* not_sound : {"а", "Ааа", "ну", "нууу", "и"}) {
    EXPECT_FALSE(ff::classify_token(dict, Json(not_sound)).first) << not_sound;
  }
}

}  // namespace
