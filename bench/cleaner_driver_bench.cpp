// The whole retake cleaner over a synthetic talk (600 and 1,500 phrases, about one in six a
// retake of the phrase before it), with bag-of-words vectors standing in for the encoder so that
// the run measures the cleaner and not the network. Also times phrase grouping alone over the
// same phrases and reports its share of the whole run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "semantic_cleaner.hpp"
#include "semantic_cleaner/grouping.hpp"
#include "semantic_cleaner/lexical.hpp"
#include "semantic_cleaner/semantic_phrases.hpp"
#include "semantic_embed.hpp"
#include "sonotrim/options.hpp"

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
      for (const auto& token : _tokenize_text(text, true))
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

// Segments with word timestamps; phrases are 4 to 14 words, 0.8 s apart.
Json make_talk(int phrases) {
  const auto words = vocabulary();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(4, 14);
  std::uniform_int_distribution<int> retake(0, 5);
  Json segments = Json::array();
  std::vector<std::string> previous;
  double t = 0.0;
  for (int i = 0; i < phrases; ++i) {
    std::vector<std::string> text;
    if (!previous.empty() && retake(rng) == 0) {
      text = previous;
      text[pick(rng) % text.size()] = words[pick(rng)];
    } else {
      for (int k = length(rng); k > 0; --k) text.push_back(words[pick(rng)]);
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

void BM_CleanSegmentsSemantically(benchmark::State& state) {
  semantic_embed::set_runner_factory_for_tests(
      [](const std::string&, const std::string&) { return std::make_shared<BagOfWordsRunner>(); });
  const Json segments = make_talk(static_cast<int>(state.range(0)));
  const Json options = cleaner_options();

  // Grouping alone over the same phrases and vectors, for its share of the run.
  Json built = Json::array();
  for (const auto& seg : segments)
    built.push_back(
        Json{{"text", seg["text"]}, {"start", seg["start"]}, {"end", seg["end"]}, {"words", seg["words"]}});
  const auto phrases = _prepare_phrases_for_grouping(built);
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
  long long removed = 0;
  std::string digest;
  for (auto _ : state) {
    lexical_cache::reset_for_tests();
    auto t0 = std::chrono::steady_clock::now();
    Json result = clean_segments_semantically(segments, options);
    auto t1 = std::chrono::steady_clock::now();
    lexical_cache::reset_for_tests();
    GroupingResult grouping = _group_phrases(phrases, vectors, 0.67, 15.0, 10, options, Json::object());
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(grouping);
    whole_sec += std::chrono::duration<double>(t1 - t0).count();
    grouping_sec += std::chrono::duration<double>(t2 - t1).count();
    removed = result["summary"]["phrasesRemoved"].get<long long>();
    digest = common::sha1_hex(common::dump_compact(result)).substr(0, 12);
  }
  // The digest of the whole result: a faster cleaner must give the same one.
  state.SetLabel("result " + digest);
  state.counters["phrases"] = static_cast<double>(phrases.size());
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["grouping_share"] = whole_sec > 0.0 ? grouping_sec / whole_sec : 0.0;
  semantic_embed::reset_for_tests();
}
BENCHMARK(BM_CleanSegmentsSemantically)->Arg(300)->Arg(600)->Arg(1500)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
