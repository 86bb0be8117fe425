// Whole-command figures with the tiny test models on a generated talk (tone speech that the tiny
// recogniser transcribes: sentences with pauses, retakes, fillers and profanity), rendered as the
// host does, 48 kHz stereo WAV:
// - CPU over wall of `subtitles` and of `analysis` with every feature (removeRetakes, censor,
//   fillerKiller) with the default threads against SONOTRIM_THREADS=1 (goal: default CPU <= 1.5x
//   the one-thread CPU, wall no worse);
// - the second request of `subtitles`, `topic-color-map` and `smart-markers` on the same mixdown
//   with another display option, against the first (goal: no recognition and <= 5% of the first
//   run's time, process start excluded).
//
// Usage: speech_commands_bench [--minutes N] [--runs N] [--sonotrim PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "measured_run.hpp"
#include "support/tone_speech.hpp"

namespace {

namespace fs = std::filesystem;
using sonotrim::Json;

// The model folders sit under the source tree named at build time, so that tree must still be
// there when the bench runs.
const std::string kAsr = std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_ctc";
const std::string kEncoder = std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/embed/tiny_roberta_mean_f16";

// About `minutes` of talk: sentences of 3 to 8 words with pauses, one in ten said twice (a
// retake), fillers and now and then a swear word.
sonotrim::testing::ToneSpeech make_talk(int minutes) {
  const std::vector<std::string> words = {
      "дом",   "кот",    "поезд",  "идет", "быстро", "город", "река",  "солнце", "утро",   "вечер", "работа",
      "книга", "окно",   "дорога", "лес",  "море",   "друг",  "время", "место",  "вопрос", "ответ", "план",
      "сцена", "камера", "кадр",   "звук", "монтаж", "свет",  "цвет",  "голос",  "слово",  "дело"};
  const std::vector<std::string> fillers = {"ну", "э", "вот", "значит"};
  // The seed is fixed so that repeated benches on one build measure the same talk. All draws share
  // this generator, so adding, removing or reordering one changes everything generated after it.
  std::mt19937 rng(17);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  sonotrim::testing::ToneSpeech speech;
  speech.silence(0.5);
  // The length is tested only before a sentence is added, so the last one may run past the limit;
  // the 10 s margin leaves room for it. For 30 minutes, no sentence starts once the talk has
  // reached 1790 s.
  while (speech.duration() < minutes * 60.0 - 10.0) {
    std::vector<std::string> sentence;
    const int count = std::uniform_int_distribution<int>(3, 8)(rng);
    for (int i = 0; i < count; ++i) {
      // Fillers and swear words come on top of the drawn count, so a sentence drawn with 8 words
      // can come out longer.
      if (chance(0.08)) sentence.push_back(pick(fillers));
      if (chance(0.02)) sentence.push_back("бля");
      sentence.push_back(pick(words));
    }
    speech.words(sentence);
    // The retake repeats the very same list, fillers included, after 0.5 s, which is shorter than
    // the 0.6 s minimum that separates sentences.
    if (chance(0.1)) speech.silence(0.5).words(sentence);
    speech.silence(std::uniform_real_distribution<double>(0.6, 2.0)(rng));
  }
  return speech.until(minutes * 60.0);
}

// One entry per run in both lists. The medians are later taken from each list on its own, so a
// printed wall and CPU time need not come from the same run.
struct Figures {
  std::vector<double> wall, cpu;
  void add(const bench::MeasuredRun& run) {
    wall.push_back(run.wall);
    cpu.push_back(run.cpu);
  }
};

// Builds the request texts and runs the binary on one mixdown. The caller decides through the
// APPDATA name whether a run starts with empty caches or finds those of an earlier run.
class Bench {
 public:
  Bench(std::string sonotrim, fs::path dir, std::string mixdown)
      : sonotrim_(std::move(sonotrim)), dir_(std::move(dir)), mixdown_(std::move(mixdown)) {}

  // One run of a command with a fresh or a named APPDATA; its answer in `answer` when asked.
  bench::MeasuredRun run(const std::vector<std::string>& args, const std::string& appdata,
                         const std::map<std::string, std::string>& env = {}, Json* answer = nullptr) {
    std::map<std::string, std::string> all = env;
    // Set after the copy, so it replaces any APPDATA in `env`. The folder lies under the bench's
    // own directory, which keeps the user's caches out of the figures.
    all["APPDATA"] = (dir_ / appdata).string();
    // Every run writes its answer to this same file, so runs must go one after another and each
    // answer must be read before the next run starts.
    const std::string out = (dir_ / "answer.json").string();
    std::vector<std::string> argv = {sonotrim_};
    argv.insert(argv.end(), args.begin(), args.end());
    const bench::MeasuredRun measured = bench::run_measured(argv, all, out);
    // Parsing without exceptions turns a broken answer into a non-object, so it reaches the error
    // below, which quotes the first 400 bytes of the output.
    const Json parsed = Json::parse(sonotrim::common::read_file(out), nullptr, false);
    if (!parsed.is_object() || parsed.value("ok", false) != true)
      throw std::runtime_error(args[0] + " failed: " + sonotrim::common::read_file(out).substr(0, 400));
    if (answer) *answer = parsed;
    return measured;
  }

  std::string fresh_appdata() { return "appdata-" + std::to_string(++fresh_); }

  std::string subtitles(const std::string& profile) const {
    // The doubled braces matter: {{"path", x}} is an object with one key, while {"path", x} would
    // become a two-element array.
    return Json{{"mixdown", {{"path", mixdown_}}},
                {"options", {{"subtitleModel", kAsr}, {"subtitleProfile", profile}}}}
        .dump();
  }
  std::string topics(int max_topics) const {
    return Json{{"mixdown", {{"path", mixdown_}}},
                {"options",
                 {{"retakeModel", kAsr}, {"retakeSemanticModel", kEncoder}, {"topicMaxTopics", max_topics}}}}
        .dump();
  }
  // The query is made of three words from the generated talk's vocabulary, so the search has
  // something to match.
  std::string markers(int top_n) const {
    return Json{
        {"query", "поезд идет быстро"},
        {"mixdown", {{"path", mixdown_}}},
        {"options", {{"retakeModel", kAsr}, {"retakeSemanticModel", kEncoder}, {"smartMarkersTopN", top_n}}}}
        .dump();
  }
  // Needs no object because `analysis` takes the mixdown path as an argument of its own instead of
  // inside the JSON.
  static std::string all_features() {
    return Json{{"options",
                 {{"removeRetakes", true},
                  {"censor", true},
                  {"fillerKiller", true},
                  {"retakeModel", kAsr},
                  {"retakeSemanticModel", kEncoder}}}}
        .dump();
  }
  const std::string& mixdown() const { return mixdown_; }

 private:
  std::string sonotrim_;
  fs::path dir_;
  std::string mixdown_;
  int fresh_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  int runs = 2;
  std::string sonotrim = (sonotrim::common::executable_dir() / "sonotrim").string();
  // Each option takes a value, so the loop stops before the last argument: a trailing `--runs`
  // without a number is ignored and the default stays.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0)
      minutes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--sonotrim") == 0)
      sonotrim = argv[++i];
  }
  try {
    sonotrim::common::TempDir dir("sonotrim-speech-bench-");
    const fs::path mono = dir.path() / "talk16k.wav";
    const std::string mixdown = (dir.path() / "mixdown.wav").string();
    const auto talk = make_talk(minutes);
    talk.write_wav(mono.string());
    const auto made =
        sonotrim::common::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                       mono.string(), "-ar", "48000", "-ac", "2", mixdown});
    if (made.exit_code != 0) throw std::runtime_error("could not make the mixdown: " + made.err);
    // Only the 48 kHz copy is used from here on. At 16 bits, 30 minutes of it take 48000 * 2 * 2 *
    // 1800 bytes, about 346 MB.
    fs::remove(mono);
    std::printf("mixdown: %d min of tone speech, %zu words, 48 kHz stereo WAV, %.0f MB\n", minutes,
                talk.spoken().size(), static_cast<double>(fs::file_size(mixdown)) / 1e6);
    Bench bench(sonotrim, dir.path(), mixdown);

    // Process start: an unknown command answers at once.
    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) starts.push_back(bench::run_measured({sonotrim, "none"}).wall);
    // The median keeps one slow start, such as the first load from disk, from skewing the value
    // subtracted from both requests below.
    const double start = bench::median(starts);
    std::printf("process start: %.3f s\n\n", start);

    std::printf("%-34s %9s %9s %9s %9s %8s %8s\n", "threads (fresh caches)", "wall", "cpu", "wall 1t",
                "cpu 1t", "cpu x", "wall x");
    const std::map<std::string, std::string> one = {{"SONOTRIM_THREADS", "1"}};
    struct Case {
      const char* name;
      std::vector<std::string> args;
    };
    const Case thread_cases[] = {{"subtitles", {"subtitles", bench.subtitles("standard")}},
                                 {"analysis, all features", {"analysis", mixdown, Bench::all_features()}}};
    for (const Case& c : thread_cases) {
      Figures by_default, single;
      // Default and one-thread runs alternate, so a slow change in machine load affects both sides
      // alike. Each has a fresh APPDATA, otherwise a cached transcript would hide the recognition
      // cost.
      for (int i = 0; i < runs; ++i) {
        by_default.add(bench.run(c.args, bench.fresh_appdata()));
        single.add(bench.run(c.args, bench.fresh_appdata(), one));
      }
      const double w = bench::median(by_default.wall), u = bench::median(by_default.cpu);
      const double w1 = bench::median(single.wall), u1 = bench::median(single.cpu);
      std::printf("%-34s %8.2fs %8.2fs %8.2fs %8.2fs %8.2f %8.2f\n", c.name, w, u, w1, u1, u / u1, w / w1);
    }
    std::printf(
        "(cpu x = default CPU / one-thread CPU, goal <= 1.5; wall x = default / one thread, goal <= 1)\n\n");

    std::printf("%-34s %9s %9s %9s %10s\n", "second request (same mixdown)", "first", "second", "share",
                "asr hits");
    // `stats_path` must hold two keys, outer then inner, since the loop reads exactly those;
    // `subtitles` reports its cache counters under another outer key than the other two commands.
    struct Repeat {
      const char* name;
      std::vector<std::string> first, second;
      std::vector<std::string> stats_path;
    };
    const Repeat repeats[] = {{"subtitles, other profile",
                               {"subtitles", bench.subtitles("standard")},
                               {"subtitles", bench.subtitles("fast")},
                               {"metrics", "transcriptCache"}},
                              {"topic-color-map, other max topics",
                               {"topic-color-map", bench.topics(12)},
                               {"topic-color-map", bench.topics(4)},
                               {"stats", "transcriptCache"}},
                              {"smart-markers, other top N",
                               {"smart-markers", bench.markers(5)},
                               {"smart-markers", bench.markers(3)},
                               {"stats", "transcriptCache"}}};
    for (const Repeat& r : repeats) {
      Figures first, second;
      long long hits = 0;
      for (int i = 0; i < runs; ++i) {
        // Both requests of a pair share this folder, which lets the second find what the first
        // cached. The next repetition gets a new one, so its first request is cold again.
        const std::string appdata = bench.fresh_appdata();
        first.add(bench.run(r.first, appdata));
        Json answer;
        second.add(bench.run(r.second, appdata, {}, &answer));
        const Json counters = answer[r.stats_path[0]][r.stats_path[1]];
        hits += counters.value("hits", 0LL);
      }
      const double f = bench::median(first.wall), s = bench::median(second.wall);
      // Process start is taken off both sides, as it would otherwise dominate a cached request.
      // With start 0.1 s, first 20.1 s and second 0.6 s the share is 0.5 / 20 = 2.5 %.
      const double share = (s - start) / (f - start);
      std::printf("%-34s %8.3fs %8.3fs %8.1f%% %6lld/%d\n", r.name, f, s, 100.0 * share, hits, runs);
    }
    std::printf(
        "(share = (second - start) / (first - start), goal <= 5%%; asr hits = second runs served by the\n"
        " recognition cache)\n");
  } catch (const std::exception& error) {
    // Reached when ffmpeg or any measured command fails, which ends the bench at once without the
    // remaining figures.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  // The goals are only printed beside the figures, so a run that misses them still exits with 0.
  return 0;
}
