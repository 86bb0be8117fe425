#include "analysis/filler_phrases.hpp"

#include <gtest/gtest.h>

namespace sa = sonotrim::analysis;

TEST(FillerPhraseUse, BoundOnlyToAnAgreeingWordWithoutAPause) {
  const auto& dict = sonotrim::filler_filter::dictionary();
  struct Case {
    const char* second;
    const char* next;  // nullptr: the phrase ends there
    double pause;
    bool filler;
  };
  const Case cases[] = {
      {"самое", "важное", 0.05, false},    // adjective of the same ending
      {"самое", "лучшее", 0.05, false},    //
      {"самое", "место", 0.05, false},     // neuter noun
      {"самое", "время", 0.0, false},      //
      {"самое", "важное", 0.3, true},      // a pause bounds the filler
      {"самое", "пошли", 0.05, true},      // a verb does not agree
      {"самое", "короче", 0.05, true},     // another filler word
      {"самое", "это", 0.05, true},        // a stop word
      {"самое", nullptr, 0.0, true},       // the phrase's end
      {"общем", "доступе", 0.05, false},   // prepositional noun
      {"общем", "собрании", 0.05, false},  //
      {"общем", "новом", 0.05, false},     // prepositional adjective
      {"общем", "пошли", 0.05, true},      // a bare "и" is a verb or a plural, not "-ии"
      {"общем", "деньги", 0.05, true},     //
      {"самое", "имя", 0.05, false},       // three letters: the last one is the ending
      {"самое", "никто", 0.05, true},      // a pronoun
      {"общем", "тоже", 0.05, true},       // a function word that only looks like one
      {"общем", "потом", 0.05, true},      //
      {"общем", "делаем", 0.05, true},     // verb forms in -ем
      {"общем", "будем", 0.05, true},      //
      {"общем", "мы", 0.05, true},         //
      {"бы", "место", 0.05, true},         // no agreeing endings: always a filler
  };
  for (const Case& c : cases) {
    std::optional<sa::FollowingWord> next;
    if (c.next) next = sa::FollowingWord{c.next, c.pause};
    const sa::FillerPhraseUse use = sa::filler_phrase_use(dict, c.second, next);
    EXPECT_EQ(use.filler, c.filler) << c.second << " " << (c.next ? c.next : "(end)");
    EXPECT_EQ(use.reason.empty(), c.filler) << c.second << " " << (c.next ? c.next : "(end)");
  }
}
