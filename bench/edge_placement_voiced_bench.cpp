// Cut edges on voiced speech. Russian sentences are voiced word by word with espeak-ng and joined
// with short pauses (0.04-0.12 s between words, 0.6 s between sentences), so every word's sound
// is known to the sample. Each sentence loses a run of its words (a retake, a filler or a bleep),
// cut where a recogniser would put it: its start up to 40 ms after the first removed word's sound
// begins (a recogniser places a word's first token up to a frame late), its end up to 20 ms
// either side of the last removed word's end. The recogniser's word spans carry the same errors.
//
// Reports, for the cuts as given and after the edge placement (energy envelope of the audio), the
// slivers (pieces of 10 ms or more of a removed word's sound left in the edit) and the kept-word
// sound cut, in milliseconds per hour of audio. Goal after placement: 0 and 0.
//
// Usage: edge_placement_voiced_bench [--seed N] [--verbose]   (--verbose lists each sliver left)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/edge_placement.hpp"
#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = sonotrim::analysis;
using sonotrim::common::Range;

const char* const kSentences[] = {
    "вчера мы долго гуляли по набережной и смотрели на корабли",
    "в общем я так и не понял что он хотел сказать",
    "потом начался сильный дождь и все побежали под навес",
    "эта работа требует много времени и терпения",
    "мы встретились у входа в старый парк",
    "на столе лежали книги тетради и карандаши",
    "завтра утром поезд уходит в семь часов",
    "она открыла окно и впустила свежий воздух",
    "никто не знал сколько продлится эта встреча",
    "после обеда мы поехали за город на озеро",
    "каждый вечер он читал детям новую сказку",
    "сначала нужно проверить все документы",
};

constexpr int kRate = 22050;
constexpr double kSentencePauseSec = 0.6;

// One word's samples as espeak-ng speaks it, leading and trailing silence trimmed.
std::vector<float> voiced_word(const std::string& word, const fs::path& dir) {
  const fs::path wav = dir / "word.wav";
  auto spoken =
      sonotrim::common::run_process({"espeak-ng", "-v", "ru", "-s", "160", "-w", wav.string(), word});
  if (spoken.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + spoken.err);
  auto reader = sonotrim::common::PcmWavReader::open(wav);
  if (!reader || reader->format().frame_rate != kRate) throw std::runtime_error("unexpected espeak-ng WAV");
  std::vector<float> samples = sonotrim::common::read_mono_samples(*reader, 0, reader->frame_count());
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < 0.01f) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first >= samples.size()) return {};
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                            samples.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

double overlap(const Range& a, const Range& b) {
  return std::max(0.0, std::min(a.end, b.end) - std::max(a.start, b.start));
}

struct Figures {
  int slivers = 0;
  double kept_cut_sec = 0.0;
};

// Slivers: the removed words' sound left outside every cut, per word, in pieces of 10 ms or more
// at the word's ends. Kept-word sound: what the cuts take of words that stay.
Figures measure(const std::vector<Range>& cuts, const std::vector<Range>& words,
                const std::vector<bool>& removed, const std::vector<std::string>* texts = nullptr) {
  Figures f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    double covered = 0.0;
    for (const Range& cut : cuts) covered += overlap(cut, words[i]);
    if (removed[i]) {
      if (words[i].end - words[i].start - covered < 0.010) continue;
      ++f.slivers;
      if (texts) {
        std::printf("  sliver: \"%s\" [%.3f, %.3f], %.0f ms left\n", (*texts)[i].c_str(), words[i].start,
                    words[i].end, (words[i].end - words[i].start - covered) * 1000.0);
      }
    } else {
      f.kept_cut_sec += covered;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 29;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
  }
  std::mt19937 random(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };

  sonotrim::common::TempDir dir;
  std::map<std::string, std::vector<float>> voiced;
  std::vector<float> audio;
  std::vector<Range> truth, heard;  // each word's sound, and the span a recogniser gives it
  std::vector<bool> removed;
  std::vector<std::string> texts;
  std::vector<Range> cuts;
  auto silence = [&](double seconds) {
    audio.insert(audio.end(), static_cast<std::size_t>(seconds * kRate), 0.0f);
  };
  silence(0.5);
  // Three passes over the sentences, each removing another run of words.
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* sentence : kSentences) {
      const std::vector<std::string> tokens = sonotrim::common::split_ws(sentence);
      const std::size_t count = tokens.size();
      const std::size_t first_removed = std::uniform_int_distribution<std::size_t>(0, count - 2)(random);
      const std::size_t last_removed =
          std::min(count - 1, first_removed + std::uniform_int_distribution<std::size_t>(0, 2)(random));
      Range cut{0.0, 0.0};
      for (std::size_t i = 0; i < count; ++i) {
        auto found = voiced.find(tokens[i]);
        if (found == voiced.end())
          found = voiced.emplace(tokens[i], voiced_word(tokens[i], dir.path())).first;
        const double start = static_cast<double>(audio.size()) / kRate;
        audio.insert(audio.end(), found->second.begin(), found->second.end());
        const double end = static_cast<double>(audio.size()) / kRate;
        truth.push_back({start, end});
        texts.push_back(tokens[i]);
        // The recogniser's span: its first token up to 40 ms late, its end within 20 ms.
        const double heard_start = start + uniform(0.0, 0.040);
        heard.push_back({heard_start, std::max(heard_start + 0.02, end + uniform(-0.020, 0.020))});
        const bool gone = i >= first_removed && i <= last_removed;
        removed.push_back(gone);
        if (i == first_removed) cut.start = heard.back().start;
        if (i == last_removed) cut.end = heard.back().end;
        silence(i + 1 < count ? uniform(0.04, 0.12) : kSentencePauseSec);
      }
      cuts.push_back(cut);
    }
  }
  silence(0.5);

  std::string frames(audio.size() * 2, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f));
    frames[2 * i] = static_cast<char>(value & 0xFF);
    frames[2 * i + 1] = static_cast<char>((value >> 8) & 0xFF);
  }
  const fs::path wav = dir.path() / "voiced.wav";
  sonotrim::common::write_pcm_wav(wav, sonotrim::common::PcmWavFormat{1, 2, kRate}, frames);
  auto reader = sonotrim::common::PcmWavReader::open(wav);
  if (!reader) {
    std::printf("cannot read the voiced corpus\n");
    return 1;
  }
  const double hours = static_cast<double>(audio.size()) / kRate / 3600.0;

  sa::EdgePlacementInputs inputs;
  inputs.audio = &*reader;
  inputs.words = heard;
  inputs.total = static_cast<double>(audio.size()) / kRate;
  const sa::EdgePlacement placed = sa::place_cut_edges_in_pauses(cuts, inputs);

  const Figures before = measure(cuts, truth, removed);
  const Figures after = measure(placed.cuts, truth, removed, verbose ? &texts : nullptr);
  int removed_words = 0;
  for (const bool gone : removed) removed_words += gone;
  std::printf("voiced corpus: %zu words (%d removed in %zu cuts), %.1f s\n", truth.size(), removed_words,
              cuts.size(), hours * 3600.0);
  std::printf("cuts as given:    slivers %d, kept-word sound cut %.0f ms/h\n", before.slivers,
              before.kept_cut_sec * 1000.0 / hours);
  std::printf("edges in pauses:  slivers %d, kept-word sound cut %.0f ms/h (goal 0 and 0)\n", after.slivers,
              after.kept_cut_sec * 1000.0 / hours);
  std::printf("goals %s\n", after.slivers == 0 && after.kept_cut_sec == 0.0 ? "met" : "missed");
  return 0;
}
