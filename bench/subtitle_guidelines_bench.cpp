// Subtitle cues against the common subtitle guidelines, for each profile with the default
// (greedy) breaks and with `subtitleBreaks: "natural"`. The corpus is Russian prose voiced word by
// word with espeak-ng: each word lasts as long as espeak-ng speaks it (its sound, leading and
// trailing silence trimmed), words follow 0.06 s apart, a comma adds a 0.35 s pause and a sentence
// end 0.7 s. The words reach the cue builder as a recogniser gives them: lower case, without
// punctuation.
//
// Reports per profile and break mode: cues; characters per line (cues over the profile's limit and
// over 42, the usual line limit); reading speed (mean, and cues over 17 and over 20 characters per
// second); cues shorter than 5/6 s; orphan cues (one word); cues that end right after a
// preposition, conjunction or particle; and cues that run across a clear pause (0.3 s or more)
// inside them.
//
// Usage: subtitle_guidelines_bench [--verbose]   (--verbose lists every cue)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/subtitles.hpp"
#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = sonotrim::subtitles;
using sonotrim::Json;

const char* const kCorpus[] = {
    "Вчера я пошел в магазин за хлебом, но по дороге встретил старого друга.",
    "Мы долго стояли у входа и говорили о работе, о детях и о том, как быстро идет время.",
    "Потом он предложил зайти в кафе на углу, потому что на улице начинался дождь.",
    "В кафе было тепло и тихо, и мы заказали чай с пирогом.",
    "Друг рассказал, что недавно переехал в другой город и теперь работает в большой компании.",
    "Я спросил его, нравится ли ему новая жизнь, и он ответил, что пока не знает.",
    "Когда мы вышли, дождь уже кончился, а небо над крышами стало совсем светлым.",
    "Я вспомнил про хлеб и вернулся в магазин, который как раз закрывался.",
    "Продавщица улыбнулась и сказала, что для меня еще найдется последний батон.",
    "Дома я долго думал о нашем разговоре и о том, что в жизни все меняется очень быстро.",
    "Наш город стоит на реке, и летом по ней ходят небольшие теплоходы.",
    "Если подняться на холм за старой церковью, то видно весь город и лес за рекой.",
    "Раньше здесь была фабрика, но теперь в ее зданиях открыли музей и несколько мастерских.",
    "По выходным туда приходят семьи с детьми, чтобы посмотреть на старые машины и станки.",
    "Экскурсовод рассказывает, как работали люди сто лет назад и что они делали после смены.",
    "Мне больше всего нравится зал с часами, где каждый час звонят десятки колоколов.",
    "Однажды я пришел туда вечером и услышал, как все часы пробили семь одновременно.",
    "Это было так красиво, что я остался до закрытия и ушел последним.",
    "Теперь я часто хожу в музей и каждый раз замечаю что то новое.",
    "Наверное, в этом и есть смысл таких мест, они учат смотреть внимательно.",
};

constexpr double kWordGapSec = 0.06;
constexpr double kCommaPauseSec = 0.35;
constexpr double kSentencePauseSec = 0.7;

// How long espeak-ng speaks a word: the span of its samples above 2% of full scale.
double spoken_seconds(const std::string& word, const fs::path& dir) {
  const fs::path wav = dir / "word.wav";
  auto spoken =
      sonotrim::common::run_process({"espeak-ng", "-v", "ru", "-s", "150", "-w", wav.string(), word});
  if (spoken.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + spoken.err);
  auto reader = sonotrim::common::PcmWavReader::open(wav);
  if (!reader) throw std::runtime_error("espeak-ng wrote no readable WAV");
  const std::vector<float> samples = sonotrim::common::read_mono_samples(*reader, 0, reader->frame_count());
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.02f) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first >= samples.size()) return 0.1;
  return static_cast<double>(last - first + 1) / reader->format().frame_rate;
}

struct Corpus {
  std::vector<sonotrim::retakes::Segment> segments;
  std::vector<st::Cue> words;  // as timed, for the pause checks
};

Corpus voiced_corpus() {
  sonotrim::common::TempDir dir;
  std::map<std::string, double> durations;
  Corpus corpus;
  std::vector<sonotrim::retakes::Word> words;
  double at = 0.0;
  for (const char* sentence : kCorpus) {
    const std::vector<std::string> tokens = sonotrim::common::split_ws(sentence);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      const std::string bare = sonotrim::common::lower(sonotrim::common::strip_chars(token, U",.!?"));
      auto found = durations.find(bare);
      if (found == durations.end()) found = durations.emplace(bare, spoken_seconds(bare, dir.path())).first;
      const double end = at + found->second;
      words.push_back({bare, at, end});
      corpus.words.push_back({at, end, bare});
      const bool last = i + 1 == tokens.size();
      at = end + (last ? kSentencePauseSec : token.back() == ',' ? kCommaPauseSec : kWordGapSec);
    }
  }
  corpus.segments.push_back({0.0, at, "", std::move(words)});
  return corpus;
}

struct Checks {
  std::size_t cues = 0, over_profile = 0, over_42 = 0, over_17 = 0, over_20 = 0, short_cues = 0, orphans = 0,
              function_word_ends = 0, across_pause = 0;
  double mean_cps = 0.0;
};

Checks check(const std::vector<st::Cue>& cues, const std::vector<st::Cue>& words,
             const st::Profile& profile) {
  Checks c;
  c.cues = cues.size();
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const st::Cue& cue = cues[i];
    const std::size_t chars = sonotrim::common::char_length(cue.text);
    const std::vector<std::string> tokens = sonotrim::common::split_ws(cue.text);
    const double cps = chars / std::max(0.001, cue.end - cue.start);
    c.mean_cps += cps;
    c.over_profile += chars > profile.max_chars && tokens.size() > 1;
    c.over_42 += chars > 42;
    c.over_17 += cps > 17.0;
    c.over_20 += cps > 20.0;
    c.short_cues += cue.end - cue.start < 5.0 / 6.0;
    c.orphans += tokens.size() == 1;
    c.function_word_ends += i + 1 < cues.size() && st::binds_to_next(tokens.back());
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
      const double pause = words[w + 1].start - words[w].end;
      if (pause >= 0.3 && words[w].end > cue.start && words[w + 1].start < cue.end) {
        ++c.across_pause;
        break;
      }
    }
  }
  if (!cues.empty()) c.mean_cps /= static_cast<double>(cues.size());
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
  const Corpus corpus = voiced_corpus();
  std::printf("voiced corpus: %zu words, %.1f s\n", corpus.words.size(), corpus.words.back().end);
  std::printf("%-9s %-8s %5s %8s %6s %7s %6s %6s %7s %7s %8s %8s\n", "profile", "breaks", "cues", ">chars",
              ">42", "meanCps", ">17cps", ">20cps", "<5/6s", "orphan", "fnWordEnd", "acrossPause");
  for (const char* name : {"compact", "balanced", "readable"}) {
    const st::Profile profile = st::resolve_profile(name);
    for (const st::BreakMode mode : {st::BreakMode::greedy, st::BreakMode::natural}) {
      const st::CueBuild build = st::build_cues(corpus.segments, profile, std::nullopt, mode);
      const Checks c = check(build.cues, corpus.words, profile);
      if (verbose && mode == st::BreakMode::natural) {
        for (const st::Cue& cue : st::group_words_natural(st::extract_words(corpus.segments).words, profile))
          std::printf("  [%s grouped] %6.2f-%6.2f %s\n", name, cue.start, cue.end, cue.text.c_str());
      }
      if (verbose) {
        for (const st::Cue& cue : build.cues)
          std::printf("  [%s %s] %6.2f-%6.2f %s\n", name,
                      mode == st::BreakMode::natural ? "natural" : "greedy", cue.start, cue.end,
                      cue.text.c_str());
      }
      std::printf("%-9s %-8s %5zu %8zu %6zu %7.2f %6zu %6zu %7zu %7zu %8zu %8zu\n", name,
                  mode == st::BreakMode::natural ? "natural" : "greedy", c.cues, c.over_profile, c.over_42,
                  c.mean_cps, c.over_17, c.over_20, c.short_cues, c.orphans, c.function_word_ends,
                  c.across_pause);
    }
  }
  return 0;
}
