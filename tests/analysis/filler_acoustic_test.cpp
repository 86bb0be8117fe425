/*
 * Checks how short sounds between silences are found in a recording and which of them may be cut
 * as fillers. `run_filler_acoustic_candidates` has FFmpeg detect the silences and returns the
 * stretches between them, the silences and some metadata; word times, neighbouring pauses and the
 * sound itself then narrow those ranges. The audio tests build their WAV from tones, noise and
 * silence at known times, so every expected range can be worked out from the layout. The remaining
 * tests cover rules on plain ranges or transcript JSON and need no audio.
 */
#include "analysis/filler_acoustic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "common/process.hpp"
#include "support/test_audio.hpp"

namespace sa = sonotrim::analysis;
using sa::Range;
using sa::Ranges;
using sonotrim::Json;

namespace {

// 1 s silence, 0.3 s tone, 1 s silence, 1.2 s tone, 0.5 s silence.
class AcousticCandidatesTest : public ::testing::Test {
 protected:
  // Built once for the suite and only read by its tests. The stretches lie at [1.0, 1.3] and [2.3,
  // 3.5] in a file of 4.0 s.
  static void SetUpTestSuite() {
    dir_ = new sonotrim::common::TempDir();
    wav_ = dir_->path() / "hesitation.wav";
    sonotrim::test::make_tone_silence_wav(
        *wav_, {{false, 1.0}, {true, 0.3}, {false, 1.0}, {true, 1.2}, {false, 0.5}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static sonotrim::common::TempDir* dir_;
  static std::optional<std::filesystem::path> wav_;
};
sonotrim::common::TempDir* AcousticCandidatesTest::dir_ = nullptr;
std::optional<std::filesystem::path> AcousticCandidatesTest::wav_;

// Detected edges may differ slightly from the layout, so 20 ms either way is accepted.
void expect_near_range(const Range& actual, double start, double end) {
  EXPECT_NEAR(actual.start, start, 0.02);
  EXPECT_NEAR(actual.end, end, 0.02);
}

TEST_F(AcousticCandidatesTest, ShortStretchBetweenSilencesIsACandidate) {
  const auto found =
      sa::run_filler_acoustic_candidates("ffmpeg", wav_->string(), -36.0, 0.12, 0.9, std::nullopt);
  ASSERT_EQ(found.ranges.size(), 1u);
  expect_near_range(found.ranges[0], 1.0, 1.3);
  EXPECT_NEAR(found.metadata["durationSeconds"].get<double>(), 4.0, 0.01);
  // Both tones are counted as candidates, but 1.2 s exceeds the 0.9 s limit, so one is kept.
  EXPECT_EQ(found.metadata["candidateCount"], 2);
  EXPECT_EQ(found.metadata["keptCount"], 1);

  // No upper limit: the 1.2 s stretch is a candidate too; the hint is the duration used.
  const auto unlimited = sa::run_filler_acoustic_candidates("ffmpeg", wav_->string(), -36.0, 0.12, 0.0, 3.9);
  ASSERT_EQ(unlimited.ranges.size(), 2u);
  expect_near_range(unlimited.ranges[1], 2.3, 3.5);
  // The hint wins over the 4.0 s the file really lasts.
  EXPECT_EQ(unlimited.metadata["durationSeconds"], 3.9);
}

TEST_F(AcousticCandidatesTest, WordFilterKeepsGapsAndFillerWords) {
  const auto found =
      sa::run_filler_acoustic_candidates("ffmpeg", wav_->string(), -36.0, 0.12, 0.9, std::nullopt);
  ASSERT_EQ(found.ranges.size(), 1u);
  // These words lie on the long tone, which the 0.9 s limit has already removed, so the kept range
  // [1.0, 1.3] meets no word. In `word_under`, [1.05, 1.28] lies inside it and rules it out,
  // unless the same span is also listed as a filler word.
  const Ranges words_elsewhere = {{2.4, 2.9}, {2.9, 3.4}};
  const Ranges word_under = {{1.05, 1.28}, {2.4, 2.9}};
  EXPECT_EQ(sa::filter_acoustic_ranges_by_words(found.ranges, words_elsewhere, {}).size(), 1u);
  EXPECT_TRUE(sa::filter_acoustic_ranges_by_words(found.ranges, word_under, {}).empty());
  EXPECT_EQ(sa::filter_acoustic_ranges_by_words(found.ranges, word_under, {{1.05, 1.28}}).size(), 1u);
}

TEST_F(AcousticCandidatesTest, UnknownDurationAndFailures) {
  // FLAC written to a pipe carries no duration, so FFmpeg's log has none either.
  const auto flac = dir_->path() / "streamed.flac";
  const auto made = sonotrim::common::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                                   "-y", "-i", wav_->string(), "-f", "flac", "pipe:1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // FFmpeg opens it. Binary mode keeps the bytes as they are.
  std::ofstream(flac, std::ios::binary) << made.out;
  const auto unknown =
      sa::run_filler_acoustic_candidates("ffmpeg", flac.string(), -36.0, 0.12, 0.9, std::nullopt);
  // The tones are in this file too, but without a duration the search returns nothing and reports
  // null instead of guessing the end.
  EXPECT_TRUE(unknown.ranges.empty());
  EXPECT_EQ(unknown.metadata,
            Json::parse(R"({"durationSeconds": null, "candidateCount": 0, "keptCount": 0})"));

  // The call is wrapped in a lambda because the matcher has to invoke it to catch the exception.
  // Just the start of the message is compared, which leaves the exit code open.
  EXPECT_THAT(
      [&] {
        sa::run_filler_acoustic_candidates("ffmpeg", (dir_->path() / "missing.wav").string(), -36.0, 0.12,
                                           0.9, std::nullopt);
      },
      ::testing::ThrowsMessage<std::runtime_error>(
          ::testing::StartsWith("filler acoustic silencedetect failed: exit code ")));
}

// A mono 16 kHz WAV made of lavfi sources in order (each a source graph at 16 kHz).
void make_lavfi_wav(const std::filesystem::path& out, const std::vector<std::string>& sources) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string graph;
  // Gives each source its own input and brings it to one common format, as concat requires of its
  // segments. For two sources the graph reads
  // [0]aformat=...[p0];[1]aformat=...[p1];[p0][p1]concat=n=2:v=0:a=1[a].
  for (std::size_t i = 0; i < sources.size(); ++i) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", sources[i]});
    graph += "[" + std::to_string(i) + "]aformat=sample_rates=16000:channel_layouts=mono[p" +
             std::to_string(i) + "];";
  }
  for (std::size_t i = 0; i < sources.size(); ++i) graph += "[p" + std::to_string(i) + "]";
  graph += "concat=n=" + std::to_string(sources.size()) + ":v=0:a=1[a]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[a]", out.string()});
  const auto made = sonotrim::common::run_process(argv);
  // A fatal assertion returns from this helper only, so a caller still checks for itself that the
  // WAV opens.
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

std::string quiet(double seconds) {
  return "anullsrc=r=16000:cl=mono:d=" + std::to_string(seconds);
}
// A steady 180 Hz tone serves as the voiced sound. `db` is a gain on top of the source's level: 0
// leaves it alone, and a negative value makes the quieter half of a level jump.
std::string hum(double seconds, double db = 0.0) {
  return "sine=frequency=180:sample_rate=16000:duration=" + std::to_string(seconds) +
         ",volume=" + std::to_string(db) + "dB";
}

// Without a transcript only a stretch that sounds like a hesitation is cut: a steady voiced sound
// with a real pause on each side. Pieces of a word split at a stop closure, a fricative's hiss and
// a sound whose level jumps like a syllable's are kept.
TEST(FilledPauses, OnlyAStretchThatSoundsLikeAHesitation) {
  sonotrim::common::TempDir dir;
  const auto wav = dir.path() / "stretches.wav";
  make_lavfi_wav(wav, {quiet(1.0), hum(0.3),                                 // 1.0-1.3 hesitation
                       quiet(1.0), hum(0.25), quiet(0.1), hum(0.25),         // 2.3-2.9 a word with a closure
                       quiet(1.0), "anoisesrc=d=0.3:r=16000:a=0.1:c=white",  // 3.9-4.2 hiss
                       quiet(1.0), hum(0.15), hum(0.15, -18.0),              // 5.2-5.5 level jump
                       quiet(1.0)});
  const auto found =
      sa::run_filler_acoustic_candidates("ffmpeg", wav.string(), -50.0, 0.12, 0.9, std::nullopt);
  // The word counts twice, as [2.3, 2.55] and [2.65, 2.9], because its 0.1 s closure is detected
  // as a silence. The level jump stays one stretch, its quieter half still being above -50 dB.
  ASSERT_EQ(found.ranges.size(), 5u);
  auto audio = sonotrim::common::PcmWavReader::open(wav);
  ASSERT_TRUE(audio);
  const Ranges kept = sa::keep_filled_pauses(found.ranges, found.silences, &*audio);
  ASSERT_EQ(kept.size(), 1u);
  expect_near_range(kept[0], 1.0, 1.3);

  // Without audio only the pause rule can be applied: the word's pieces still go, the rest stays.
  const Ranges unheard = sa::keep_filled_pauses(found.ranges, found.silences, nullptr);
  // Left are the hesitation, the hiss and the level jump; the last two can be told from a
  // hesitation only by listening.
  ASSERT_EQ(unheard.size(), 3u);
  expect_near_range(unheard[1], 3.9, 4.2);

  // The file's own ends are pauses.
  EXPECT_EQ(sa::keep_filled_pauses({{0.0, 0.3}}, {{0.3, 1.0}}, nullptr), (Ranges{{0.0, 0.3}}));
  // The start of the file is accepted as a pause, but the 0.1 s of silence after the sound is too
  // short to be one.
  EXPECT_TRUE(sa::keep_filled_pauses({{0.0, 0.3}}, {{0.3, 0.4}}, nullptr).empty());
}

// With a transcript, a stretch under a recognised filler word stands; one under no word (a word
// the recogniser missed) is cut only when it sounds like a hesitation; one under a word never.
TEST(FilledPauses, WithATranscriptOnlyUnvouchedStretchesAreHeard) {
  sonotrim::common::TempDir dir;
  const auto wav = dir.path() / "vetted.wav";
  make_lavfi_wav(wav, {quiet(1.0), hum(0.3),                                 // 1.0-1.3 hesitation
                       quiet(1.0), "anoisesrc=d=0.3:r=16000:a=0.1:c=white",  // 2.3-2.6 missed word
                       quiet(1.0), "anoisesrc=d=0.3:r=16000:a=0.1:c=white",  // 3.6-3.9 recognised filler
                       quiet(1.0), hum(0.3),                                 // 4.9-5.2 ordinary word
                       quiet(1.0)});
  const auto found =
      sa::run_filler_acoustic_candidates("ffmpeg", wav.string(), -50.0, 0.12, 0.9, std::nullopt);
  ASSERT_EQ(found.ranges.size(), 4u);
  auto audio = sonotrim::common::PcmWavReader::open(wav);
  ASSERT_TRUE(audio);
  // Each word lies within its stretch with 50 ms to spare on both sides. The first is also a
  // filler word, the second is not, and the stretches at 1.0 and 2.3 have no word.
  const Ranges words = {{3.65, 3.85}, {4.95, 5.15}};
  const Ranges filler_words = {{3.65, 3.85}};
  // The two hiss stretches sound alike, yet the one at 3.6 stays because the transcript vouches
  // for it, while the one at 2.3 is judged by sound and goes. The hum at 4.9 would pass by sound,
  // but an ordinary word covers it.
  const Ranges kept = sa::acoustic_filler_ranges(found, words, filler_words, &*audio);
  ASSERT_EQ(kept.size(), 2u);
  expect_near_range(kept[0], 1.0, 1.3);
  expect_near_range(kept[1], 3.6, 3.9);
}

TEST(FillerWordRules, WordFilterWithoutWords) {
  const Ranges acoustic = {{1.0, 1.3}};
  EXPECT_EQ(sa::filter_acoustic_ranges_by_words(acoustic, {}, {}), acoustic);
  EXPECT_TRUE(sa::filter_acoustic_ranges_by_words({}, {{0.0, 5.0}}, {}).empty());
  // Touching is not overlapping.
  EXPECT_EQ(sa::filter_acoustic_ranges_by_words(acoustic, {{0.5, 1.0}, {1.3, 2.0}}, {}), acoustic);
}

// All ranges have the same length, so the distance between two of them is the same whether
// measured from starts or ends.
Ranges occurrences(const std::vector<double>& starts) {
  Ranges out;
  for (double s : starts) out.push_back({s, s + 0.3});
  return out;
}

TEST(FillerWordRules, FrequencyRule) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    std::vector<double> kept;
  };
  // A range is kept if it belongs to a group of at least five that fits in 90 s, bounds included:
  // 0 to 90 passes, 0 to 90.001 fails as a whole. The one at 140 is too far from the first five,
  // but stays once four more follow it. The result is sorted by time even if the input was not.
  const std::vector<Case> cases = {
      {"five within 90 s", {0, 20, 40, 60, 90}, {0, 20, 40, 60, 90}},
      {"four within 90 s", {0, 20, 40, 60}, {}},
      {"sixth 100 s later", {0, 10, 20, 30, 40, 140}, {0, 10, 20, 30, 40}},
      {"sixth opens its own run",
       {0, 10, 20, 30, 40, 140, 150, 160, 170, 180},
       {0, 10, 20, 30, 40, 140, 150, 160, 170, 180}},
      {"unsorted input", {60, 0, 40, 20, 10}, {0, 10, 20, 40, 60}},
      {"window edge", {0, 30, 60, 90, 90.001}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sa::filter_ranges_by_frequency(occurrences(c.starts), 90.0, 5), occurrences(c.kept)) << c.name;
  }
  // A window or a count of zero turns the rule off, and the input comes back untouched, not even
  // sorted.
  const Ranges unordered = occurrences({5, 1});
  EXPECT_EQ(sa::filter_ranges_by_frequency(unordered, 0.0, 5), unordered);
  EXPECT_EQ(sa::filter_ranges_by_frequency(unordered, 90.0, 0), unordered);
}

TEST(FillerWordRules, TrailingEllipsisRange) {
  struct Case {
    const char* name;
    const char* segment;
    std::optional<Range> range;
  };
  // At most two spoken words ending in an ellipsis give a range from the first word's start to the
  // last one's end. The ellipsis may be "..." or "…", and may stand on the last word when the
  // segment text lacks it. Entries of bare punctuation neither count as words nor extend the
  // range, so "эм ..." ends at 3.2 and not 3.4. Times given as text, an empty span or a segment
  // that is not an object give no range.
  const std::vector<Case> cases = {
      {"one word", R"({"text": "ну...", "words": [{"word": "ну...", "start": 1.0, "end": 1.4}]})",
       Range{1.0, 1.4}},
      {"three words", R"({"text": "я не знаю...", "words": [{"word": "я", "start": 1.0, "end": 1.1},
          {"word": "не", "start": 1.1, "end": 1.2}, {"word": "знаю...", "start": 1.2, "end": 1.6}]})",
       std::nullopt},
      {"second word carries it", R"({"text": "так… вот", "words": [{"word": "так", "start": 2.0, "end": 2.3},
          {"word": "вот…", "start": 2.4, "end": 2.7}]})",
       Range{2.0, 2.7}},
      {"ellipsis in the middle only",
       R"({"text": "так... вот", "words": [{"word": "так...", "start": 2.0, "end": 2.3},
          {"word": "вот", "start": 2.4, "end": 2.7}]})",
       std::nullopt},
      {"punctuation is not a word", R"({"text": "эм ...", "words": [{"word": "эм", "start": 3.0, "end": 3.2},
          {"word": "..."}, {"word": "—", "start": 3.3, "end": 3.4}]})",
       Range{3.0, 3.2}},
      {"no ellipsis", R"({"text": "вот", "words": [{"word": "вот", "start": 1.0, "end": 1.4}]})",
       std::nullopt},
      {"no words", R"({"text": "вот...", "words": []})", std::nullopt},
      {"text times", R"({"text": "вот...", "words": [{"word": "вот", "start": "1", "end": 1.4}]})",
       std::nullopt},
      {"empty range", R"({"text": "вот...", "words": [{"word": "вот", "start": 1.4, "end": 1.4}]})",
       std::nullopt},
      {"not a record", R"(["вот..."])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sa::segment_ellipsis_range(Json::parse(c.segment)), c.range) << c.name;
  }
}

}  // namespace
