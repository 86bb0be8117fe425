// Same input, same answer: every speech command answers byte for byte the same on one mixdown
// whatever the worker count, the CPUs it may use, the state of its caches, the locale, the time
// zone and the home directory. Only the members that report timings or where a result came from
// may differ.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::BinaryRun;
using testing_support::run_sonotrim;

// Members that are timings or cache diagnostics by definition, at any depth.
void drop_run_facts(Json& value) {
  static const char* const kFacts[] = {"elapsedMs", "transcriptCache", "embeddingCache", "cacheHit"};
  if (value.is_object()) {
    for (const char* key : kFacts) value.erase(key);
    for (auto& [key, member] : value.items()) drop_run_facts(member);
  } else if (value.is_array()) {
    for (Json& item : value) drop_run_facts(item);
  }
}

// The CPUs this process may use, so that a run can be given the first n of them.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Pins this process (and so the runs it starts) to its first `count` CPUs while alive; 0 leaves
// the affinity as it is.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(std::size_t count) {
    const std::vector<int> cpus = allowed_cpus();
    if (count == 0 || cpus.empty()) return;
    CPU_ZERO(&old_);
    for (int cpu : cpus) CPU_SET(cpu, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < std::min(count, cpus.size()); ++i) CPU_SET(cpus[i], &set);
    pinned_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~ScopedAffinity() {
    if (pinned_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

 private:
  cpu_set_t old_{};
  bool pinned_ = false;
};

// A Russian UTF-8 locale: the system's when it has one, else compiled from the locale sources
// into `dir` (used through LOCPATH); empty when neither is possible.
std::optional<std::string> russian_locale(const fs::path& dir) {
  for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8"}) {
    if (locale_t probe = ::newlocale(LC_ALL_MASK, name, nullptr)) {
      ::freelocale(probe);
      return std::string(name);
    }
  }
  const auto built = common::run_process(
      {"localedef", "-i", "ru_RU", "-f", "UTF-8", "-c", (dir / "ru_RU.UTF-8").string()}, 120.0);
  if (!fs::is_directory(dir / "ru_RU.UTF-8")) return std::nullopt;
  (void)built;
  return std::string("ru_RU.UTF-8");
}

enum class Caches {
  kCold,           // a new APPDATA
  kWarm,           // the shared APPDATA as the runs before left it
  kNoVectors,      // the shared APPDATA without its stored embeddings
  kNoTranscripts,  // the shared APPDATA without its stored transcripts and recognitions
};

struct Condition {
  const char* name;
  const char* threads;  // SONOTRIM_THREADS, or nullptr for every usable core
  std::size_t cpus;     // the first n usable CPUs, 0 for all of them
  Caches caches;
  const char* locale;  // LC_ALL, nullptr for unset, "ru" for the Russian UTF-8 locale
  const char* tz;      // TZ, nullptr for unset
};

// The first row gives the answer every later row must repeat.
const Condition kConditions[] = {
    {"all cores, cold", nullptr, 0, Caches::kCold, nullptr, nullptr},
    {"1 thread, warm", "1", 0, Caches::kWarm, nullptr, nullptr},
    {"2 threads, stored vectors deleted", "2", 0, Caches::kNoVectors, "C", "UTC"},
    {"1 CPU, stored transcripts deleted", nullptr, 1, Caches::kNoTranscripts, "C.UTF-8", "Asia/Kathmandu"},
    {"2 CPUs, cold, another home", nullptr, 2, Caches::kCold, "ru", "America/St_Johns"},
    {"4 threads on 4 CPUs, warm", "4", 4, Caches::kWarm, "ru", "Pacific/Chatham"},
};

class Determinism : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two subjects, each phrase said three times (identical texts, equal distances, ties), a
    // retake, a filler and a word to censor.
    for (int i = 0; i < 3; ++i) speech_.words({"кот", "спит", "дома"}).silence(2.0);
    speech_.words({"ну", "вот", "бля"}).silence(1.5);
    speech_.until(16.0);
    for (int i = 0; i < 3; ++i) speech_.words({"поезд", "идет", "быстро"}).silence(2.0);
    speech_.until(30.0);
    speech_.write_wav(wav_.string(), 2, 16, 48000);
    fs::create_directories(dir_.path() / "locales");
    russian_ = russian_locale(dir_.path() / "locales");
  }

  Json options() const {
    return {{"retakeModel", testing::tiny_asr_model_dir()},
            {"retakeSemanticModel", testing::tiny_encoder_dir()},
            {"subtitleModel", testing::tiny_asr_model_dir()},
            {"fillerAcousticEnabled", false},
            {"topicWindowSec", 5},
            {"topicStepSec", 2},
            {"topicMinDurationSec", 10},
            {"smartMarkersWindowSec", 4},
            {"smartMarkersWindowMinWords", 1},
            {"smartMarkersTopN", 2}};
  }

  // Each speech command with the argument list it is run with.
  std::vector<std::pair<std::string, std::vector<std::string>>> commands() const {
    const Json analysis = {{"options", {{"removeRetakes", true}, {"censor", true}, {"fillerKiller", true}}}};
    Json analysis_payload = analysis;
    analysis_payload["options"].update(options());
    const Json mixdown = {{"path", wav_}};
    return {
        {"analysis", {"analysis", wav_.string(), analysis_payload.dump()}},
        {"subtitles", {"subtitles", Json{{"options", options()}, {"mixdown", mixdown}}.dump()}},
        {"smart-markers",
         {"smart-markers",
          Json{{"query", "поезд идет"}, {"options", options()}, {"mixdown", mixdown}}.dump()}},
        {"topic-color-map", {"topic-color-map", Json{{"options", options()}, {"mixdown", mixdown}}.dump()}},
        {"btx-analyze",
         {"btx-analyze", Json{{"outDir", (dir_.path() / "btx").string()},
                              {"origPath", wav_},
                              {"cutPath", wav_},
                              {"stt", {{"model", testing::tiny_asr_model_dir()}}}}
                             .dump()}},
    };
  }

  // Prepares the caches a condition asks for and returns the APPDATA to run with.
  fs::path appdata_for(Caches caches) {
    const fs::path shared = dir_.path() / "shared";
    const fs::path cache = shared / "SonoTrim" / "cache";
    switch (caches) {
      case Caches::kCold:
        return dir_.path() / ("cold" + std::to_string(++cold_runs_));
      case Caches::kWarm:
        return shared;
      case Caches::kNoVectors:
        fs::remove_all(cache / "embeddings");
        return shared;
      case Caches::kNoTranscripts:
        for (const char* kind : {"pass1", "asr", "digests"}) fs::remove_all(cache / kind);
        return shared;
    }
    return shared;
  }

  common::TempDir dir_;
  fs::path wav_ = dir_.path() / "mix.wav";
  ToneSpeech speech_;
  std::optional<std::string> russian_;
  int cold_runs_ = 0;
};

TEST_F(Determinism, EverySpeechCommandAnswersTheSameUnderEveryCondition) {
  // The shared APPDATA starts out filled by a first run of every command.
  for (const auto& [name, args] : commands()) {
    ScopedEnv appdata("APPDATA", (dir_.path() / "shared").string());
    const BinaryRun run = run_sonotrim(args);
    ASSERT_EQ(run.status, 0) << name << ": " << run.out << run.err;
  }
  std::vector<Json> expected;
  for (const Condition& c : kConditions) {
    if (c.locale && std::string(c.locale) == "ru" && !russian_) {
      std::cerr << "no Russian locale could be made; skipping \"" << c.name << "\"\n";
      continue;
    }
    const std::string locale = !c.locale ? "" : std::string(c.locale) == "ru" ? *russian_ : c.locale;
    ScopedEnv threads("SONOTRIM_THREADS", c.threads ? std::optional<std::string>(c.threads) : std::nullopt);
    ScopedEnv lc_all("LC_ALL", c.locale ? std::optional<std::string>(locale) : std::nullopt);
    ScopedEnv locpath("LOCPATH", russian_ && c.locale && std::string(c.locale) == "ru" &&
                                         fs::is_directory(dir_.path() / "locales" / *russian_)
                                     ? std::optional<std::string>((dir_.path() / "locales").string())
                                     : std::nullopt);
    ScopedEnv tz("TZ", c.tz ? std::optional<std::string>(c.tz) : std::nullopt);
    ScopedEnv home("HOME",
                   (dir_.path() / (std::string("home-") + std::to_string(&c - kConditions))).string());
    ScopedAffinity affinity(c.cpus);
    std::size_t index = 0;
    for (const auto& [name, args] : commands()) {
      ScopedEnv appdata("APPDATA", appdata_for(c.caches).string());
      const BinaryRun run = run_sonotrim(args);
      ASSERT_EQ(run.status, 0) << c.name << ", " << name << ": " << run.out << run.err;
      ASSERT_TRUE(run.answer.is_object()) << c.name << ", " << name << ": " << run.out;
      ASSERT_EQ(run.answer["ok"], true) << c.name << ", " << name << ": " << run.out;
      Json answer = run.answer;
      drop_run_facts(answer);
      if (expected.size() <= index) {
        expected.push_back(answer);
      } else {
        EXPECT_EQ(answer.dump(), expected[index].dump()) << c.name << ", " << name;
      }
      ++index;
    }
  }
}

}  // namespace
}  // namespace sonotrim
