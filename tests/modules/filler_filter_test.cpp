#include "filler_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"

namespace ff = sonotrim::filler_filter;
using sonotrim::Json;

namespace {

// The temporary folder is gone once this returns, so the dictionary must hold its own copy of the
// entries. Capitals and Ё in the entries check that they are normalised like the tokens.
ff::Dictionary fixture_dictionary() {
  sonotrim::common::TempDir dir;
  const auto path = dir.path() / "filler_dict.json";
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
  // Both forms drop case and punctuation and turn ё into е. The sound form also drops digits and
  // then collapses repeated letters: "Ё2ё" becomes "ее" and then "е". The word form keeps both,
  // "е2е".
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
  // The two answers are independent. "эмм" collapses to the sound "эм" and matches, while its word
  // form is listed as an exception, which outweighs the root "эм".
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
  // A null content means that no file is written. The last case is valid JSON, but a string where
  // an object is needed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "filler_dict.json not found"},
      {"{\"roots\" ", "Invalid filler_dict.json: "},
      {"\"вот\"", "filler_dict.json must be a JSON object"},
  };
  for (const auto& [content, prefix] : cases) {
    // The cases share one path, so the file of the previous case has to go before the missing-file
    // case could hold in another order.
    std::filesystem::remove(path);
    if (content) sonotrim::common::write_file_atomic(path, content);
    try {
      ff::load_dictionary(path);
      ADD_FAILURE() << "no error for " << prefix;
    } catch (const std::runtime_error& error) {
      // Only the start is compared, because the JSON parser's own words may follow it.
      EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
  }
}

// The shipped dictionary knows the usual Russian hesitations and padding words, and leaves the
// conjunction "а" and the particle "ну" out of the sounds that are cut everywhere.
TEST(FillerShippedDictionary, KnowsCommonFillers) {
  ff::reset_for_tests();
  for (const char* sound : {"Эээ", "э-э", "ммм", "Хм", "эмм", "Гм"}) {
    EXPECT_TRUE(ff::classify_token(Json(sound)).first) << sound;
  }
  for (const char* not_sound : {"а", "Ааа", "ну", "и", "дом"}) {
    EXPECT_FALSE(ff::classify_token(Json(not_sound)).first) << not_sound;
  }
  for (const char* filler : {"типа", "Короче", "вобщем", "как-бы", "значит", "вот", "ну", "так-сказать"}) {
    EXPECT_TRUE(ff::classify_token(Json(filler)).second) << filler;
  }
  for (const char* plain : {"корочка", "укороченный", "значительно", "дом", "прототипа"}) {
    EXPECT_FALSE(ff::classify_token(Json(plain)).second) << plain;
  }
}

}  // namespace
