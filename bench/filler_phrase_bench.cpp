// Two-word fillers in context: sentences in which "в общем" and "это самое" are said as fillers
// and sentences in which the same two words open an ordinary phrase ("в общем доступе", "это
// самое важное"). The words are timed as speech at an even pace (0.30 s words, 0.05 s apart, a
// comma a 0.35 s pause) and run through the analysis's filler pass with the shipped dictionary;
// every use counts (frequency threshold 1).
//
// Reports, per phrase, the filler uses cut and the ordinary uses cut, and lists each miss.
// Goal: every filler use cut, no ordinary use cut.
//
// Usage: filler_phrase_bench [--verbose]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pipeline_features.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace {

namespace sa = sonotrim::analysis;
using sonotrim::Json;

struct Sentence {
  std::string phrase;  // "в общем" or "это самое"
  std::string text;    // the phrase once, words split by blanks, a comma after a word for a pause
  bool filler = false;
};

std::vector<Sentence> corpus() {
  std::vector<Sentence> out;
  auto add = [&](const std::string& phrase, bool filler, const std::vector<std::string>& texts) {
    for (const auto& text : texts) out.push_back({phrase, text, filler});
  };
  // "в общем" as a filler: before a pause, a pronoun, a verb, an adverb, another filler, or at the end.
  std::vector<std::string> v_filler;
  const char* openers[] = {"ну", "и", "а", "так", "вот"};
  const char* continuations[] = {
      "я пошел домой",        "мы решили остаться", "он так и не пришел", "она согласилась",
      "они уехали утром",     "ты понял",           "все получилось",     "надо переделать",
      "давай начнем сначала", "короче не вышло",    "потом разберемся",   "тоже неплохо",
      "вот так и живем",      "будем думать",       "сделаем завтра",     "пошли обедать",
      "сказал что подумает",  "получилось смешно",  "никто не знал",      "это было долго",
      "идем дальше",          "знаем что делать",   "нормально",          "хорошо посидели",
      "деньги кончились",     "машину продали",     "работа стоит",       "погода испортилась",
      "отпуск отменили",      "сосед опять шумит"};
  for (std::size_t i = 0; i < std::size(continuations); ++i) {
    const std::string opener = openers[i % std::size(openers)];
    v_filler.push_back(opener + " в общем, " + continuations[i]);  // with a pause
    v_filler.push_back(opener + " в общем " + continuations[i]);   // without one
  }
  v_filler.push_back("так и сидели в общем");
  v_filler.push_back("ну и в общем");
  add("в общем", true, v_filler);

  // "в общем" modifying the next word.
  std::vector<std::string> v_ordinary;
  const char* nouns[] = {"доступе",   "виде",   "смысле",   "зале",     "чате",        "плане",
                         "деле",      "доме",   "собрании", "коридоре", "списке",      "файле",
                         "разговоре", "потоке", "хоре",     "вагоне",   "кабинете",    "бюджете",
                         "котле",     "строю",  "порядке",  "интересе", "пользовании", "решении",
                         "счете",     "архиве", "каталоге", "рейтинге", "ряду",        "объеме"};
  const char* frames[] = {"это лежит в общем ", "мы говорили в общем ", "все было в общем "};
  for (std::size_t i = 0; i < std::size(nouns); ++i) {
    v_ordinary.push_back(std::string(frames[i % 3]) + nouns[i]);
    v_ordinary.push_back(std::string("в общем ") + nouns[i] + " было тихо");
  }
  add("в общем", false, v_ordinary);

  // "это самое" as a filler.
  std::vector<std::string> e_filler;
  for (std::size_t i = 0; i < std::size(continuations); ++i) {
    const std::string opener = openers[(i + 2) % std::size(openers)];
    e_filler.push_back(opener + " это самое, " + continuations[i]);
    e_filler.push_back(opener + " это самое " + continuations[i]);
  }
  e_filler.push_back("дай мне это самое");
  e_filler.push_back("ну это самое");
  add("это самое", true, e_filler);

  // "это самое" modifying the next word.
  std::vector<std::string> e_ordinary;
  const char* heads[] = {"важное",   "главное", "лучшее",  "интересное", "простое",  "сложное",
                         "страшное", "трудное", "дорогое", "дешевое",    "красивое", "смешное",
                         "место",    "время",   "дело",    "начало",     "слово",    "озеро",
                         "море",     "окно",    "кафе",    "утро",       "решение",  "здание",
                         "правило",  "видео",   "письмо",  "платье",     "имя",      "пятно"};
  const char* e_frames[] = {"для меня ", "я думаю ", "вот "};
  for (std::size_t i = 0; i < std::size(heads); ++i) {
    e_ordinary.push_back(std::string(e_frames[i % 3]) + "это самое " + heads[i]);
    e_ordinary.push_back(std::string("это самое ") + heads[i] + " что у нас есть");
  }
  add("это самое", false, e_ordinary);
  return out;
}

struct TimedSentence {
  Sentence sentence;
  double phrase_start = 0.0;
  double phrase_end = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
  constexpr double kWordSec = 0.30, kGapSec = 0.05, kCommaSec = 0.35, kSentenceSec = 2.0;

  Json words = Json::array();
  std::vector<TimedSentence> timed;
  double at = 0.0;
  for (const Sentence& sentence : corpus()) {
    TimedSentence entry{sentence};
    const std::vector<std::string> tokens = sonotrim::common::split_ws(sentence.text);
    const std::vector<std::string> phrase = sonotrim::common::split_ws(sentence.phrase);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string token = tokens[i];
      const bool comma = !token.empty() && token.back() == ',';
      if (comma) token.pop_back();
      // The phrase's words, found once in order.
      if (i + 1 < tokens.size() && token == phrase[0] &&
          sonotrim::common::strip_chars(tokens[i + 1], U",") == phrase[1] && entry.phrase_end == 0.0) {
        entry.phrase_start = at;
        entry.phrase_end = at + 2 * kWordSec + kGapSec;
      }
      words.push_back(Json{{"word", token}, {"start", at}, {"end", at + kWordSec}});
      at += kWordSec + (comma ? kCommaSec : kGapSec);
    }
    at += kSentenceSec;
    timed.push_back(std::move(entry));
  }

  sa::AnalysisSettings settings;
  settings.filler_enabled = true;
  settings.filler_acoustic_enabled = false;
  settings.filler_word_frequency_threshold = 1;
  settings.filler_word_window_sec = 90.0;
  sa::SilenceResult silence;
  sa::Pass1Result pass1;
  Json segment = Json{{"start", 0.0}, {"end", at}, {"text", ""}, {"words", words}};
  pass1.segments = sonotrim::retakes::segments_from_json(Json::array({segment})).value();
  pass1.words = words;
  sa::RunState state;
  state.filler_enabled = true;
  auto outcome = sa::run_feature_passes(settings, silence, pass1, state);
  if (outcome.failure) {
    std::printf("filler pass failed: %s\n", outcome.failure->dump().c_str());
    return 1;
  }
  const sa::Ranges& cuts = outcome.result.filler_ranges;
  auto cut = [&](const TimedSentence& entry) {
    // The phrase counts as cut when a range covers the middle of each of its two words.
    const double first = entry.phrase_start + kWordSec / 2, second = entry.phrase_end - kWordSec / 2;
    bool a = false, b = false;
    for (const auto& range : cuts) {
      a = a || (range.start <= first && first <= range.end);
      b = b || (range.start <= second && second <= range.end);
    }
    return a && b;
  };

  bool goals_met = true;
  for (const char* phrase : {"в общем", "это самое"}) {
    int filler_total = 0, filler_cut = 0, ordinary_total = 0, ordinary_cut = 0;
    std::vector<std::string> misses;
    for (const TimedSentence& entry : timed) {
      if (entry.sentence.phrase != phrase) continue;
      const bool was_cut = cut(entry);
      if (entry.sentence.filler) {
        ++filler_total;
        filler_cut += was_cut;
        if (!was_cut) misses.push_back("kept filler: " + entry.sentence.text);
      } else {
        ++ordinary_total;
        ordinary_cut += was_cut;
        if (was_cut) misses.push_back("cut ordinary: " + entry.sentence.text);
      }
    }
    std::printf("\"%s\": filler uses cut %d/%d, ordinary uses cut %d/%d (goal %d/%d and 0/%d)\n", phrase,
                filler_cut, filler_total, ordinary_cut, ordinary_total, filler_total, filler_total,
                ordinary_total);
    for (const auto& miss : misses) std::printf("  %s\n", miss.c_str());
    if (filler_cut != filler_total || ordinary_cut != 0) goals_met = false;
  }
  if (verbose) {
    std::printf("kept candidates: %s\n", state.filler_diagnostics.is_object()
                                             ? state.filler_diagnostics["phraseCandidatesKept"].dump().c_str()
                                             : "none");
  }
  std::printf("goals %s\n", goals_met ? "met" : "missed");
  return 0;
}
