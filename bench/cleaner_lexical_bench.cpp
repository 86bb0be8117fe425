// Lexical work of the retake cleaner over a two-hour talk (2,000 phrases): the pairwise measures
// that the grouping window asks for, plus the intra-phrase repeat index, with cold caches per run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "analysis/options.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/semantic_phrases.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::cleaner;

constexpr int kPhrases = 2000;
constexpr double kTalkSec = 7200.0;
// In seconds. Phrases start 3.6 s apart and last 1.2 to 3.1 s as built, so the sixth one back is
// at most 20.4 s away and the seventh at least 22.1 s: the gap window then holds six earlier
// phrases.
constexpr double kLinkGapSec = 22.0;

// Built on the first call and shared by reference afterwards: 12 function words plus 20 stems
// times 10 endings, 212 words.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const std::vector<std::string> stems = {
        "говор", "дела",   "работ", "проект", "систем",  "вопрос", "решени",  "команд",  "время",  "задач",
        "смысл", "пример", "данн",  "модел",  "процесс", "резул",  "качеств", "человек", "сторон", "момент"};
    const std::vector<std::string> endings = {"", "а", "ами", "ого", "ить", "ые", "ой", "ую", "ам", "ях"};
    std::vector<std::string> out = {"и",   "в",   "на", "что", "это", "мы",
                                    "вот", "как", "не", "так", "уже", "потом"};
    for (const auto& s : stems) {
      for (const auto& e : endings) out.push_back(s + e);
    }
    return out;
  }();
  return words;
}

// Phrases of 4 to 16 words; about one in six restates the one before it with a changed word
// or a restart, as retakes do.
std::vector<Phrase> make_talk() {
  // The fixed seed gives both window benchmarks and the repeat index the same talk, so their
  // figures can be compared. Another standard library may turn the same seed into different draws.
  std::mt19937 rng(20240601);
  const auto& vocab = vocabulary();
  std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
  std::uniform_int_distribution<int> length(4, 16);
  std::uniform_int_distribution<int> die(0, 5);
  Json built = Json::array();
  std::vector<std::string> previous;
  const double spacing = kTalkSec / kPhrases;
  for (int p = 0; p < kPhrases; ++p) {
    std::vector<std::string> text;
    if (!previous.empty() && die(rng) == 0) {
      text = previous;
      text[pick(rng) % text.size()] = vocab[pick(rng)];
      // One retake in three opens with a broken-off start. The cut is in bytes, and a Cyrillic
      // letter takes two in UTF-8, so "говор" gives "го"; an odd count would split a letter.
      if (die(rng) < 2) text.insert(text.begin(), text.front().substr(0, 4));
    } else {
      const int n = length(rng);
      for (int i = 0; i < n; ++i) text.push_back(vocab[pick(rng)]);
    }
    // Needs at least two words, which holds because new phrases have four or more and retakes
    // never drop one.
    if (die(rng) == 0) text.insert(text.begin() + 2, text[1]);  // a stammered word
    const double t0 = p * spacing;
    // Keeps at least 0.5 s of pause before the next phrase: 10 words take 0.3 s each, while 16
    // words are squeezed to 3.1 / 16, about 0.19 s each.
    const double step = std::min(0.3, (spacing - 0.5) / static_cast<double>(text.size()));
    Json words = Json::array();
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
      words.push_back(Json{{"word", text[i]}, {"start", t0 + step * i}, {"end", t0 + step * i + step * 0.9}});
      joined += (i ? " " : "") + text[i];
    }
    built.push_back(
        Json{{"text", joined}, {"start", t0}, {"end", t0 + step * text.size()}, {"words", words}});
    // Holds the altered text, so retakes in a row pile up their changes and can grow past 16
    // words.
    previous = text;
  }
  return prepare_phrases_for_grouping(built);
}

// The cleaner receives the full option table; its settings are read once per run.
const Json& options() {
  return sonotrim::analysis::default_options();
}

// For each phrase, every earlier phrase within the window (by time gap, or the last `depth`
// phrases when depth > 0): gate, bigram and trigram overlaps, partial match and hybrid score.
void run_window(benchmark::State& state, int depth) {
  const std::vector<Phrase> phrases = make_talk();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> sim(0.3, 0.9);
  // Similarities are drawn before timing starts. Each phrase has 256 slots, so pair p = 3, back =
  // 2 reads slot 770; the modulo keeps the index in range for a longer window.
  std::vector<double> sims(phrases.size() * 256);
  for (auto& s : sims) s = sim(rng);
  const std::vector<bool> removed(phrases.size(), false);
  long long pairs = 0;
  const LexicalGateSettings gate = LexicalGateSettings::from(options());
  const PartialMatchSettings partial = PartialMatchSettings::from(options());
  for (auto _ : state) {
    lexical_cache::reset_for_tests();
    // Restarted on each pass, so the counter reports the pairs of one pass however many iterations
    // run.
    pairs = 0;
    double sink = 0.0;
    for (std::size_t p = 1; p < phrases.size(); ++p) {
      const Phrase& cur = phrases[p];
      for (std::size_t back = 1; back <= p; ++back) {
        const Phrase& cand = phrases[p - back];
        // Stopping at the first phrase outside the window relies on phrases being in time order,
        // since the gap then grows with each step back.
        if (depth > 0 ? back > static_cast<std::size_t>(depth) : cur.start - cand.end > kLinkGapSec) break;
        ++pairs;
        const auto& ct = cand.morph_tokens;
        const auto& pt = cur.morph_tokens;
        sink += lexical_gate_stats(ct, pt, gate, &cand.morph_tokens_set, &cur.morph_tokens_set).first;
        sink += ngram_overlap_ratio(ct, pt, 2) + ngram_overlap_ratio(ct, pt, 3);
        sink +=
            partial_match_diagnostics(ct, pt, partial, &cand.morph_tokens_set, &cur.morph_tokens_set).first;
        // The current phrase comes first here, unlike in the calls above, and the token sets must
        // follow the same order as the token lists.
        sink += hybrid_partial_score(pt, ct, sims[(p * 256 + back) % sims.size()], &cur.morph_tokens_set,
                                     &cand.morph_tokens_set)
                    .first;
      }
    }
    // Runs once per pass with no reset after the pair loops, so it can reuse what they cached;
    // BM_IntraRepeatIndex times the same call straight after a reset.
    const auto [index, stats] = collect_intra_repeat_index(phrases, removed, Json::object());
    sink += static_cast<double>(index.size());
    benchmark::DoNotOptimize(sink);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  // Counted after preparation, so it shows how many phrases were really compared.
  state.counters["phrases"] = static_cast<double>(phrases.size());
}

void BM_IntraRepeatIndex(benchmark::State& state) {
  const std::vector<Phrase> phrases = make_talk();
  const std::vector<bool> removed(phrases.size(), false);
  for (auto _ : state) {
    lexical_cache::reset_for_tests();
    const auto [index, stats] = collect_intra_repeat_index(phrases, removed, Json::object());
    benchmark::DoNotOptimize(index.size());
  }
}

void BM_GroupingWindowByGap(benchmark::State& state) {
  // A depth of 0 selects the time gap as the limit.
  run_window(state, 0);
}
void BM_GroupingWindowLast32(benchmark::State& state) {
  run_window(state, 32);
}

BENCHMARK(BM_IntraRepeatIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupingWindowByGap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupingWindowLast32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
