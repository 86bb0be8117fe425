// The whole retake cleaner over synthetic talks (300 to 3,000 phrases, about one in six a retake
// of the phrase before it), with bag-of-words vectors standing in for the encoder so that the run
// measures the cleaner and not the network. Two talks: one over a tiny vocabulary (about 210
// words drawn uniformly, so that most phrase pairs share several stems: the worst case for the
// pair loops), and a talk-like one (a few thousand word forms drawn by a Zipf law, function words
// first). Also times phrase grouping alone over the same phrases and reports its share; the
// `cleaner_ms` counter is the cleaner's own time per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/options.hpp"
#include "cleaner/cleaner.hpp"
#include "cleaner/grouping.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "common/json_write.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "embedding/semantic_embed.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::cleaner;

class BagOfWordsRunner : public semantic_embed::EmbeddingRunner {
 public:
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, long long) override {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
      std::vector<float> v(384, 0.0f);
      for (const auto& token : tokenize_text(text, true))
        v[std::hash<std::string>{}(token) % v.size()] += 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

std::vector<std::string> vocabulary() {
  const std::vector<std::string> stems = {
      "говор", "дела",   "работ", "проект", "систем",  "вопрос", "решени",  "команд",  "время",  "задач",
      "смысл", "пример", "данн",  "модел",  "процесс", "резул",  "качеств", "человек", "сторон", "момент"};
  const std::vector<std::string> endings = {"", "а", "ами", "ого", "ить", "ые", "ой", "ую", "ам", "ях"};
  std::vector<std::string> out = {"и",   "в",   "на", "что", "это", "мы",
                                  "вот", "как", "не", "так", "уже", "потом"};
  for (const auto& s : stems)
    for (const auto& e : endings) out.push_back(s + e);
  return out;
}

// Function words in roughly the order of their frequency in Russian speech, then about 3,000
// content word forms (syllable stems with inflection endings).
std::vector<std::string> talk_vocabulary() {
  std::vector<std::string> out = {
      "и",      "в",    "не",     "на",     "что",    "я",     "с",       "он",    "а",     "как",  "это",
      "по",     "но",   "вот",    "к",      "у",      "ну",    "мы",      "так",   "то",    "за",   "вы",
      "все",    "же",   "да",     "из",     "бы",     "там",   "о",       "от",    "уже",   "если", "когда",
      "только", "еще",  "для",    "нет",    "или",    "тоже",  "потом",   "очень", "можно", "надо", "тут",
      "сейчас", "даже", "просто", "вообще", "значит", "чтобы", "который", "какой", "этот",  "свой"};
  const std::vector<std::string> onsets = {"б", "в", "г", "д", "ж", "з", "к", "л", "м",  "н",
                                           "п", "р", "с", "т", "ф", "х", "ч", "ш", "пр", "ст"};
  const std::vector<std::string> vowels = {"а", "о", "у", "е", "и", "ы"};
  const std::vector<std::string> endings = {"", "а", "ы", "ой", "ом", "ать", "ет", "ую", "ами", "ого"};
  std::mt19937 rng(777);
  std::uniform_int_distribution<std::size_t> onset(0, onsets.size() - 1), vowel(0, vowels.size() - 1);
  std::uniform_int_distribution<int> syllables(2, 3);
  std::set<std::string> seen(out.begin(), out.end());
  while (out.size() < 3000) {
    std::string stem;
    for (int k = syllables(rng); k > 0; --k) stem += onsets[onset(rng)] + vowels[vowel(rng)];
    stem += onsets[onset(rng)];
    // Each stem comes in a few inflected forms, as content words do.
    for (std::size_t e = 0; e < 4 && out.size() < 3000; ++e) {
      const std::string word = stem + endings[(e * 3 + stem.size()) % endings.size()];
      if (seen.insert(word).second) out.push_back(word);
    }
  }
  return out;
}

// Segments with word timestamps; phrases are 4 to 14 words, 0.8 s apart. With `zipf`, word k of
// the vocabulary is drawn with weight 1 / (k + 1), else all words are equally likely.
Json make_talk(int phrases, const std::vector<std::string>& words, bool zipf) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::vector<double> weights(words.size());
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
  std::discrete_distribution<std::size_t> pick_zipf(weights.begin(), weights.end());
  auto word = [&]() -> const std::string& { return words[zipf ? pick_zipf(rng) : pick(rng)]; };
  std::uniform_int_distribution<int> length(4, 14);
  std::uniform_int_distribution<int> retake(0, 5);
  Json segments = Json::array();
  std::vector<std::string> previous;
  double t = 0.0;
  for (int i = 0; i < phrases; ++i) {
    std::vector<std::string> text;
    if (!previous.empty() && retake(rng) == 0) {
      text = previous;
      text[pick(rng) % text.size()] = word();
    } else {
      for (int k = length(rng); k > 0; --k) text.push_back(word());
    }
    Json seg_words = Json::array();
    for (const auto& w : text) {
      seg_words.push_back(Json{{"word", w}, {"start", t}, {"end", t + 0.3}});
      t += 0.32;
    }
    segments.push_back(Json{{"start", seg_words.front()["start"]},
                            {"end", seg_words.back()["end"]},
                            {"text", common::join(text, " ")},
                            {"words", seg_words}});
    previous = text;
    t += 0.8;
  }
  return segments;
}

Json cleaner_options() {
  Json options = analysis::default_options();
  options["retakeSemanticEnabled"] = true;
  options["retakeSemanticBackend"] = "sbert";
  options["retakeSemanticModel"] = "bag-of-words";
  return options;
}

void run_cleaner(benchmark::State& state, const Json& segments) {
  semantic_embed::set_runner_factory_for_tests(
      [](const std::string&, const std::string&) { return std::make_shared<BagOfWordsRunner>(); });
  const Json options = cleaner_options();
  const std::vector<retakes::Segment> typed = retakes::segments_from_json(segments).value();

  // Grouping alone over the same phrases and vectors, for its share of the run.
  Json built = Json::array();
  for (const auto& seg : segments)
    built.push_back(
        Json{{"text", seg["text"]}, {"start", seg["start"]}, {"end", seg["end"]}, {"words", seg["words"]}});
  const auto phrases = prepare_phrases_for_grouping(built);
  std::vector<std::string> texts;
  for (const auto& p : phrases) texts.push_back(p.text);
  std::vector<semantic_embed::EmbeddingVector> vectors;
  for (const auto& v : BagOfWordsRunner().encode(texts, 0)) {
    semantic_embed::EmbeddingVector d(v.begin(), v.end());
    double norm = 0.0;
    for (double x : d) norm += x * x;
    for (double& x : d) x /= std::sqrt(norm);
    vectors.push_back(std::move(d));
  }

  double whole_sec = 0.0, grouping_sec = 0.0;
  Json result;
  for (auto _ : state) {
    lexical_cache::reset_for_tests();
    auto t0 = std::chrono::steady_clock::now();
    result = clean_segments_semantically(typed, options);
    auto t1 = std::chrono::steady_clock::now();
    lexical_cache::reset_for_tests();
    GroupingResult grouping = group_phrases(phrases, vectors, 0.67, 15.0, 10, options, Json::object());
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(grouping);
    whole_sec += std::chrono::duration<double>(t1 - t0).count();
    grouping_sec += std::chrono::duration<double>(t2 - t1).count();
  }
  // The digest of the whole result: a faster cleaner must give the same one. Worked out once,
  // outside the timed loop.
  state.SetLabel("result " + common::sha1_hex(common::dump_compact(result)).substr(0, 12));
  state.counters["phrases"] = static_cast<double>(phrases.size());
  state.counters["removed"] = static_cast<double>(result["summary"]["phrasesRemoved"].get<long long>());
  state.counters["grouping_share"] = whole_sec > 0.0 ? grouping_sec / whole_sec : 0.0;
  // The cleaner alone, per run (the time column also holds the run of grouping alone).
  state.counters["cleaner_ms"] = 1000.0 * whole_sec / static_cast<double>(state.iterations());
  semantic_embed::reset_for_tests();
}

void BM_CleanSegmentsSemantically(benchmark::State& state) {
  run_cleaner(state, make_talk(static_cast<int>(state.range(0)), vocabulary(), false));
}
BENCHMARK(BM_CleanSegmentsSemantically)
    ->Arg(300)
    ->Arg(600)
    ->Arg(1500)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_CleanTalkLikeVocabulary(benchmark::State& state) {
  run_cleaner(state, make_talk(static_cast<int>(state.range(0)), talk_vocabulary(), true));
}
BENCHMARK(BM_CleanTalkLikeVocabulary)
    ->Arg(300)
    ->Arg(600)
    ->Arg(1500)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
