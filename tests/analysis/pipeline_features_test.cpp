/*
 * Runs the censor and filler passes on hand-made words and checks the ranges, transcripts,
 * diagnostics and warnings they leave. A test builds a FeatureRun through context(), which fills
 * in what earlier stages would supply, adjusts its fields and calls run(). Settings must be
 * changed before run(), because the stage reads them there and writes warnings and filler
 * diagnostics into the shared state. The acoustic tests add a generated sound file and need a
 * working ffmpeg; the others work from words alone.
 */
#include "analysis/pipeline_features.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "analysis/audio_detect.hpp"
#include "common/files.hpp"
#include "lexicon/filler_filter.hpp"
#include "lexicon/profanity_filter.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"

namespace sa = sonotrim::analysis;
using sonotrim::Json;

namespace {

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

sonotrim::retakes::Segment segment_of(const Json& words) {
  sonotrim::retakes::Segment segment;
  for (const Json& w : words) {
    if (!segment.text.empty()) segment.text += " ";
    segment.text += w["word"].get<std::string>();
    // A recognised segment holds only timed words; malformed ones stay in the word list alone.
    if (w["start"].is_number() && w["end"].is_number())
      segment.words.push_back(
          {w["word"].get<std::string>(), w["start"].get<double>(), w["end"].get<double>()});
  }
  // At least one word must have numeric times, since front() and back() on an empty vector are
  // undefined. Untimed words still appear in the segment's text.
  segment.start = segment.words.front().start;
  segment.end = segment.words.back().end;
  return segment;
}

// The run as the earlier stages leave it, with one segment holding `words`, and the stage's result.
struct FeatureRun {
  sa::AnalysisSettings settings;
  sa::SilenceResult silence;
  sa::Pass1Result pass1;
  sa::RunState state;
  sa::FeatureResult result;

  // The state is changed in place, and the result is taken over even when the stage fails. An
  // empty optional means success.
  std::optional<Json> run() {
    auto outcome = sa::run_feature_passes(settings, silence, pass1, state);
    result = std::move(outcome.result);
    return outcome.failure;
  }
};

// The acoustic search starts switched off, so tests on words alone touch no audio. An empty word
// list gives no segment at all, which stands for a missing transcript and also keeps segment_of()
// from receiving a list it cannot handle.
FeatureRun context(const Json& words, bool censor, bool filler, const Json& options = Json::object()) {
  FeatureRun ctx;
  ctx.settings.censor_enabled = ctx.state.censor_enabled = censor;
  ctx.settings.filler_enabled = ctx.state.filler_enabled = filler;
  ctx.settings.options = options;
  ctx.settings.analysis_start = 0.0;
  ctx.settings.filler_acoustic_enabled = false;
  ctx.pass1.segments = words.empty() ? sa::Segments{} : sa::Segments{segment_of(words)};
  ctx.pass1.words = words;
  ctx.state.filler_diagnostics = nullptr;  // no record yet: the stage starts one with the word count
  return ctx;
}

// Checks the counts first, then each edge within tol. When the counts differ, the ASSERT leaves
// only this helper, so the calling test goes on after the reported failure.
void expect_ranges(const sa::Ranges& actual, const Json& expected, double tol = 1e-6) {
  const Json got = sa::ranges_to_json(actual);
  ASSERT_EQ(got.size(), expected.size()) << got.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(got[i][0].get<double>(), expected[i][0].get<double>(), tol) << got.dump();
    EXPECT_NEAR(got[i][1].get<double>(), expected[i][1].get<double>(), tol) << got.dump();
  }
}

Json warnings_of(const FeatureRun& ctx) {
  return Json(ctx.state.warnings);
}

TEST(FeaturePasses, BothOffLeavesTheRunUntouched) {
  FeatureRun ctx = context(Json::array({word("ну", 0.0, 0.2)}), false, false);
  ctx.state.warnings = {"earlier"};
  const sa::RunState before = ctx.state;
  EXPECT_FALSE(ctx.run().has_value());
  EXPECT_EQ(ctx.state.warnings, before.warnings);
  EXPECT_EQ(ctx.state.filler_diagnostics, before.filler_diagnostics);
  EXPECT_FALSE(ctx.state.censor_enabled || ctx.state.filler_enabled);
  EXPECT_TRUE(ctx.result.censor_ranges.empty() && ctx.result.filler_ranges.empty());
  EXPECT_TRUE(ctx.result.censor_transcript.is_null() && ctx.result.filler_transcript.is_null());
  EXPECT_TRUE(ctx.result.censor_diagnostics.is_null());
}

TEST(FeaturePasses, CensorMarksProfanityOnTheHostTimeline) {
  const Json words = Json::array({word("привет", 0.2, 0.7), word("бля", 1.0, 1.4), word("мир", 1.5, 1.9)});
  FeatureRun ctx = context(words, true, false);
  // With the analysis starting at 10 s, ranges stay relative to that start while transcript rows
  // are shifted: the word at 1.0 to 1.4 gives the range 1.0 to 1.4 but a row from 11.0 to 11.4.
  ctx.settings.analysis_start = 10.0;
  ctx.pass1.word_dedupe = Json{{"enabled", true}, {"rawCount", 3}};
  ASSERT_FALSE(ctx.run().has_value());

  expect_ranges(ctx.result.censor_ranges, Json::parse("[[1.0, 1.4]]"));
  const Json& rows = ctx.result.censor_transcript;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], Json::parse(R"({"word": "бля", "start": 11.0, "end": 11.4, "censored": true})"));
  EXPECT_FALSE(rows[0]["censored"].get<bool>());
  EXPECT_FALSE(rows[2]["censored"].get<bool>());

  const Json& diag = ctx.result.censor_diagnostics;
  EXPECT_EQ(diag["rawMatcherRangesCount"], 1);
  EXPECT_EQ(diag["finalRangesCount"], 1);
  EXPECT_EQ(diag["refinedHitSamples"].size(), 1u);
  EXPECT_EQ(diag["refinedHitSamples"][0]["sourceIndex"], 1);
  EXPECT_FALSE(diag["refinedHitSamplesTruncated"].get<bool>());
  EXPECT_EQ(diag["pass1WordDedupe"]["rawCount"], 3);
  EXPECT_EQ(diag["rangeRefine"]["inputHitCount"], 1);
  EXPECT_TRUE(diag.contains("matchSamples"));
  EXPECT_EQ(diag["wordTimingNormalization"]["enabled"], true);
  EXPECT_EQ(diag["wordTimingNormalization"]["wordMaxDurationSec"], 1.2);
  EXPECT_EQ(ctx.state.censor_enabled, true);
  EXPECT_EQ(ctx.state.filler_enabled, false);
}

// Normalisation is switched off only by a falsy value: the text "false" keeps it on, and a word
// with reversed times is then repaired (fallback length) and censored instead of being lost.
TEST(FeaturePasses, WordTimingNormalisationSwitch) {
  struct Case {
    Json flag;
    bool normalized;
  };
  for (const Case& c : {Case{Json(), true}, Case{"false", true}, Case{false, false}, Case{0, false}}) {
    Json options = Json::object();
    if (!c.flag.is_null()) options["retakeNormalizeWordTimings"] = c.flag;
    const Json words = Json::array({word("привет", 0.0, 0.5), word("бля", 2.0, 1.5), word("мир", 3.0, 3.3)});
    FeatureRun ctx = context(words, true, false, options);
    ASSERT_FALSE(ctx.run().has_value());
    const Json& record = ctx.result.censor_diagnostics["wordTimingNormalization"];
    SCOPED_TRACE(c.flag.dump());
    EXPECT_EQ(record["enabled"], c.normalized);
    EXPECT_EQ(record["totalWords"], 3);
    // This count is 3 with the switch on or off, so it is not the number of repaired words.
    EXPECT_EQ(record["normalizedWordsCount"], 3);
    if (c.normalized) {
      // The end 1.5 precedes the start 2.0, so it is replaced by the start plus 0.16 s, giving
      // 2.16.
      expect_ranges(ctx.result.censor_ranges, Json::parse("[[2.0, 2.16]]"));
      EXPECT_EQ(record["recoveredInvalidEndCount"], 1);
    } else {
      EXPECT_TRUE(ctx.result.censor_ranges.empty());
      EXPECT_EQ(record["clampedWordsCount"], 0);
      // The longest word is the first, 0.0 to 0.5; the reversed one would measure -0.5 and cannot
      // raise the maximum.
      EXPECT_EQ(record["maxWordDurationBefore"], 0.5);
    }
  }
}

// An empty list is a choice and replaces the defaults, so the word is censored. Null counts as
// absent and keeps them, and switching the policy off lifts the suppression.
TEST(FeaturePasses, EditorialPolicyDefaultsApplyOnlyWhenTheListsAreAbsent) {
  struct Case {
    Json options;
    std::size_t ranges;
  };
  const Case cases[] = {
      {Json::object(), 0},  // the matcher's default suppressions hold back the root "говн"
      {Json{{"censorPolicySuppressRoots", Json::array()}, {"censorPolicySuppressExact", Json::array()}}, 1},
      {Json{{"censorPolicySuppressRoots", nullptr}}, 0},
      {Json{{"censorPolicyEnabled", false}}, 1},
  };
  for (const Case& c : cases) {
    FeatureRun ctx = context(Json::array({word("говнюк", 0.5, 0.9)}), true, false, c.options);
    ASSERT_FALSE(ctx.run().has_value());
    EXPECT_EQ(ctx.result.censor_ranges.size(), c.ranges) << c.options.dump();
  }
}

TEST(FeaturePasses, RefinedHitSamplesAreCapped) {
  Json words = Json::array();
  // 35 hits exceed the cap of 30 samples, and the 0.7 s between words leaves each hit a range of
  // its own. The cap trims only the diagnostics, not the ranges.
  for (int i = 0; i < 35; ++i) words.push_back(word("бля", i * 1.0, i * 1.0 + 0.3));
  for (const bool max_logging : {false, true}) {
    FeatureRun ctx = context(words, true, false, Json{{"maxLogging", max_logging}});
    ASSERT_FALSE(ctx.run().has_value());
    const Json& diag = ctx.result.censor_diagnostics;
    EXPECT_EQ(diag["refinedHitSamples"].size(), max_logging ? 35u : 30u);
    EXPECT_EQ(diag["refinedHitSamplesTruncated"], !max_logging);
    EXPECT_EQ(diag.contains("matches"), max_logging);
    EXPECT_EQ(ctx.result.censor_ranges.size(), 35u);
  }
}

TEST(FeaturePasses, FillerSoundsAlwaysFillerWordsOnlyWhenFrequent) {
  // "ну" four times within 90 s stays; "вот" five times goes; one "эээ" goes; malformed words
  // (missing or reversed times) are skipped without failing.
  Json words = Json::array();
  for (int i = 0; i < 4; ++i) words.push_back(word("ну", 10.0 * i, 10.0 * i + 0.2));
  // The five occurrences at 1, 11, 21, 31 and 41 s fit inside the 90 s window and just reach the
  // threshold of 5; the four at 0 to 30 s miss it by one.
  for (int i = 0; i < 5; ++i) words.push_back(word("вот", 10.0 * i + 1.0, 10.0 * i + 1.3));
  words.push_back(word("Эээ", 50.0, 50.4));
  words.push_back(Json{{"word", "э"}, {"start", nullptr}, {"end", 60.0}});
  words.push_back(word("э", 61.0, 60.5));
  words.push_back(word("дом", 70.0, 70.3));
  FeatureRun ctx = context(words, false, true);
  ctx.settings.filler_word_window_sec = 90.0;
  ctx.settings.filler_word_frequency_threshold = 5;
  ASSERT_FALSE(ctx.run().has_value());

  expect_ranges(
      ctx.result.filler_ranges,
      Json::parse("[[1.0, 1.3], [11.0, 11.3], [21.0, 21.3], [31.0, 31.3], [41.0, 41.3], [50.0, 50.4]]"));
  EXPECT_EQ(ctx.result.text_filler_ranges, ctx.result.filler_ranges);
  EXPECT_TRUE(ctx.result.acoustic_filler_ranges.empty());
  // Rows follow the word list, not the clock: 0 to 3 hold the rare word, 4 to 8 the frequent one,
  // 9 the hesitation, 10 the word with reversed times and 11 the ordinary word.
  const Json& rows = ctx.result.filler_transcript;
  ASSERT_EQ(rows.size(), 12u);                    // the word without a start is left out
  EXPECT_FALSE(rows[0]["censored"].get<bool>());  // "ну"
  EXPECT_TRUE(rows[4]["censored"].get<bool>());   // "вот"
  EXPECT_TRUE(rows[9]["censored"].get<bool>());   // "Эээ"
  EXPECT_FALSE(rows[11]["censored"].get<bool>());
  const Json& diag = ctx.state.filler_diagnostics;
  EXPECT_EQ(diag["textRanges"], 6);
  EXPECT_EQ(diag["acousticRanges"], 0);
  EXPECT_EQ(diag["mergedRanges"], 6);
  EXPECT_EQ(diag["pass1WordsCount"], 13);
  // The key appears once an acoustic search has succeeded; with the search switched off it stays
  // absent.
  EXPECT_FALSE(diag.contains("acousticCandidateCount"));

  // Defaults stand in for a window and a threshold of 0: "ну" four times is still too rare.
  FeatureRun zeros = context(words, false, true);
  zeros.settings.filler_word_window_sec = 0;
  zeros.settings.filler_word_frequency_threshold = 0;
  ASSERT_FALSE(zeros.run().has_value());
  EXPECT_EQ(zeros.result.filler_ranges, ctx.result.filler_ranges);
}

TEST(FeaturePasses, TwoWordAndDrawnOutFillersCountWithTheirPlainForms) {
  // "как бы" five times in 90 s, once spelled "как-бы": one range over both words each time.
  // "нууу" and "Ну-у" count as "ну", which makes five; "как" and "бы" apart stay.
  Json words = Json::array();
  for (int i = 0; i < 4; ++i) {
    words.push_back(word("как", 10.0 * i, 10.0 * i + 0.2));
    // The pair has a gap of 0.1 s, which the range covers too: it runs from the first word's start
    // to the second's end, 0.0 to 0.4 in the first round.
    words.push_back(word("бы", 10.0 * i + 0.3, 10.0 * i + 0.4));
  }
  words.push_back(word("как-бы", 40.0, 40.4));
  for (const char* text : {"ну", "нууу", "Ну-у", "ну", "ну"}) {
    // The list holds 9 words when this loop begins, so the subtraction places the five words at
    // 41, 42, 43, 44 and 45 s.
    const double at = 41.0 + 1.0 * static_cast<double>(words.size() - 9);
    words.push_back(word(text, at, at + 0.2));
  }
  words.push_back(word("как", 50.0, 50.2));
  words.push_back(word("дом", 50.3, 50.5));
  words.push_back(word("бы", 50.6, 50.8));
  FeatureRun ctx = context(words, false, true);
  ASSERT_FALSE(ctx.run().has_value());
  expect_ranges(ctx.result.filler_ranges,
                Json::parse("[[0.0, 0.4], [10.0, 10.4], [20.0, 20.4], [30.0, 30.4], "
                            "[40.0, 40.4], [41.0, 41.2], [42.0, 42.2], [43.0, 43.2], "
                            "[44.0, 44.2], [45.0, 45.2]]"));
  const Json& rows = ctx.result.filler_transcript;
  EXPECT_TRUE(rows[0]["censored"].get<bool>());  // "как"
  EXPECT_TRUE(rows[1]["censored"].get<bool>());  // "бы"
  for (std::size_t i = rows.size() - 3; i < rows.size(); ++i) EXPECT_FALSE(rows[i]["censored"].get<bool>());
}

TEST(FeaturePasses, EachFeatureFailsUnderItsOwnName) {
  // A data directory that holds only the filler dictionary, then only the profanity one.
  struct Case {
    const char* present;
    bool censor;
    bool filler;
    std::string message;
  };
  const Case cases[] = {
      {"filler_dict.json", true, false, "Censor failed: profanity_dict.json not found"},
      {"filler_dict.json", true, true, "Censor failed: profanity_dict.json not found"},
      {"profanity_dict.json", false, true, "Filler Killer failed: filler_dict.json not found"},
      {"profanity_dict.json", true, true, "Filler Killer failed: filler_dict.json not found"},
  };
  for (const Case& c : cases) {
    sonotrim::common::TempDir data;
    std::filesystem::copy_file(std::filesystem::path(SONOTRIM_SOURCE_DIR) / "data" / c.present,
                               data.path() / c.present);
    sonotrim::testing::ScopedEnv env("SONOTRIM_DATA_DIR", data.path().string());
    // The resets come after the variable is set, so that a dictionary kept from an earlier test
    // cannot stand in for the missing one and hide the failure.
    sonotrim::profanity_filter::reset_for_tests();
    sonotrim::filler_filter::reset_for_tests();
    FeatureRun ctx = context(Json::array({word("сука", 0.0, 0.3)}), c.censor, c.filler);
    // The whole object is compared: this failure carries just ok and message, without the warnings
    // list that a failed acoustic search adds.
    EXPECT_EQ(ctx.run(), (Json{{"ok", false}, {"message", c.message}})) << c.message;
  }
  // The last case ran with a single dictionary in its data directory, and later tests must not
  // inherit that state.
  sonotrim::profanity_filter::reset_for_tests();
  sonotrim::filler_filter::reset_for_tests();
}

TEST(FeaturePasses, TrailingEllipsisSegmentIsAFillerRange) {
  FeatureRun ctx = context(Json::array(), false, true);
  // An ordinary word, so only the dots can make it a filler; the same word without them is the
  // counterexample.
  const Json trailing = Json::array({word("дом...", 2.0, 2.5)});
  const Json plain = Json::array({word("дом", 4.0, 4.5)});
  ctx.pass1.segments = {segment_of(trailing), segment_of(plain)};
  ctx.pass1.words = Json::array({trailing[0], plain[0]});
  ASSERT_FALSE(ctx.run().has_value());
  expect_ranges(ctx.result.filler_ranges, Json::parse("[[2.0, 2.5]]"));
}

// Audio for the acoustic search: two short sounds between silences; the transcript has an
// ordinary word under the second one only.
class AcousticFillerTest : public ::testing::Test {
 protected:
  // The sounds lie at 1.0 to 1.3 s and 2.3 to 2.6 s of a 3.6 s file: 1.0 + 0.3 + 1.0 + 0.3 + 1.0.
  void SetUp() override {
    wav_ = dir_.path() / "hesitations.wav";
    sonotrim::test::make_tone_silence_wav(
        wav_, {{false, 1.0}, {true, 0.3}, {false, 1.0}, {true, 0.3}, {false, 1.0}});
    ffmpeg_ = sa::find_ffmpeg(std::nullopt).value_or("ffmpeg");
  }

  // Both sounds last 300 ms, between the limits of 120 and 900 ms, so length rules out neither.
  // The path is a parameter so that failure tests can hand in a file that is not audio. Fail-fast
  // is on unless a test turns it off.
  FeatureRun acoustic_context(const Json& words, const std::string& input) {
    FeatureRun ctx = context(words, false, true);
    ctx.settings.filler_acoustic_enabled = true;
    ctx.settings.filler_acoustic_threshold_db = -36.0;
    ctx.settings.filler_acoustic_min_dur_ms = 120.0;
    ctx.settings.filler_acoustic_max_dur_ms = 900.0;
    ctx.silence.ffmpeg_path = ffmpeg_;
    ctx.settings.input_file = input;
    ctx.silence.total_duration = 3.6;
    ctx.settings.filler_fail_fast = true;
    return ctx;
  }

  sonotrim::common::TempDir dir_;
  std::filesystem::path wav_;
  std::string ffmpeg_;
};

// The word at 2.35 to 2.55 lies inside the second sound, 2.3 to 2.6, and protects it. Both sounds
// still count as candidates, since that number is taken before the word filter.
TEST_F(AcousticFillerTest, SoundWithoutAWordIsCutTheSoundUnderAWordIsNot) {
  FeatureRun ctx = acoustic_context(Json::array({word("дом", 2.35, 2.55)}), wav_.string());
  ASSERT_FALSE(ctx.run().has_value());
  expect_ranges(ctx.result.acoustic_filler_ranges, Json::parse("[[1.0, 1.3]]"), 0.02);
  // The cut's edges lie 25 ms into the silence around the sound.
  expect_ranges(ctx.result.filler_ranges, Json::parse("[[0.975, 1.325]]"), 0.02);
  // The widened edges are 1.0 - 0.025 = 0.975 and 1.3 + 0.025 = 1.325. The tolerance of 0.02 is
  // smaller than the shift, so edges left at the sound itself would not pass.
  EXPECT_LT(ctx.result.filler_ranges[0].start, 1.0);
  EXPECT_GT(ctx.result.filler_ranges[0].end, 1.3);
  EXPECT_TRUE(ctx.result.text_filler_ranges.empty());
  EXPECT_EQ(ctx.state.filler_diagnostics["acousticCandidateCount"], 2);
  EXPECT_EQ(ctx.state.filler_diagnostics["acousticRanges"], 1);
  EXPECT_TRUE(ctx.state.warnings.empty());

  // Under a word classified as filler the sound is kept.
  FeatureRun filler = acoustic_context(Json::array({word("ну", 2.35, 2.55)}), wav_.string());
  ASSERT_FALSE(filler.run().has_value());
  EXPECT_EQ(filler.result.acoustic_filler_ranges.size(), 2u);
}

TEST_F(AcousticFillerTest, SearchFailureWithATranscriptKeepsTheTextRanges) {
  const std::filesystem::path junk = dir_.path() / "junk.wav";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the search opens it.
  std::ofstream(junk) << "not audio";
  FeatureRun ctx = acoustic_context(Json::array({word("эм", 0.5, 0.8)}), junk.string());
  ASSERT_FALSE(ctx.run().has_value());
  // Fail-fast is on in this context, yet the run succeeds: with a transcript, a failed search
  // costs only the acoustic ranges and leaves a warning.
  expect_ranges(ctx.result.filler_ranges, Json::parse("[[0.5, 0.8]]"));
  ASSERT_EQ(ctx.state.warnings.size(), 1u);
  EXPECT_EQ(ctx.state.warnings[0].rfind("filler_acoustic_pass2_failed: ", 0), 0u) << ctx.state.warnings[0];
  EXPECT_FALSE(ctx.state.filler_diagnostics.contains("acousticCandidateCount"));
}

TEST_F(AcousticFillerTest, WithoutATranscriptTheAcousticSearchRunsAlone) {
  FeatureRun ctx = acoustic_context(Json::array(), wav_.string());
  ASSERT_FALSE(ctx.run().has_value());
  // No word filter: both sounds are cut; without a transcript there are no text ranges.
  expect_ranges(ctx.result.filler_ranges, Json::parse("[[0.975, 1.325], [2.275, 2.625]]"), 0.02);
  EXPECT_TRUE(ctx.result.text_filler_ranges.empty());
  EXPECT_EQ(ctx.state.filler_diagnostics["acousticCandidateCount"], 2);
  EXPECT_EQ(ctx.state.filler_diagnostics["mergedRanges"], 2);
  // Null rather than an empty array, because there was no segment; a segment without words gives
  // the empty array.
  EXPECT_TRUE(ctx.result.filler_transcript.is_null());
}

TEST_F(AcousticFillerTest, AcousticOnlyFailureFailsFastOrWarns) {
  const std::filesystem::path junk = dir_.path() / "junk.wav";
  std::ofstream(junk) << "not audio";
  for (const bool fail_fast : {true, false}) {
    FeatureRun ctx = acoustic_context(Json::array(), junk.string());
    ctx.settings.filler_fail_fast = fail_fast;
    // An earlier warning is put in to show that the new one is appended after it, at index 1, and
    // that the failure reports both.
    ctx.state.warnings = {"filler_pass1_empty"};
    const auto failure = ctx.run();
    ASSERT_EQ(ctx.state.warnings.size(), 2u);
    const std::string text = ctx.state.warnings[1];
    EXPECT_EQ(text.rfind("Filler Killer acoustic pass failed: filler acoustic silencedetect failed", 0), 0u)
        << text;
    if (fail_fast) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ((*failure)["ok"], false);
      EXPECT_EQ((*failure)["message"], text);
      EXPECT_EQ((*failure)["warnings"], warnings_of(ctx));
    } else {
      EXPECT_FALSE(failure.has_value());
      EXPECT_TRUE(ctx.result.filler_ranges.empty());
    }
  }
}

TEST(FeaturePasses, SegmentsWithoutWordsGiveEmptyAnswers) {
  FeatureRun ctx = context(Json::array(), true, true);
  ctx.pass1.segments = {sonotrim::retakes::Segment{0.0, 1.0, "", {}}};
  ctx.pass1.words = nullptr;
  ASSERT_FALSE(ctx.run().has_value());
  EXPECT_TRUE(ctx.result.censor_ranges.empty());
  // One segment, even without words, is enough for the passes to report, so the answers are empty
  // arrays and zero counts instead of null.
  EXPECT_EQ(ctx.result.censor_transcript, Json::array());
  EXPECT_EQ(ctx.result.censor_diagnostics["finalRangesCount"], 0);
  EXPECT_EQ(ctx.result.censor_diagnostics["wordTimingNormalization"]["totalWords"], 0);
  EXPECT_TRUE(ctx.result.filler_ranges.empty());
  EXPECT_EQ(ctx.result.filler_transcript, Json::array());
  EXPECT_EQ(ctx.state.filler_diagnostics["pass1WordsCount"], 0);
}

// Without a segment the censor leaves its outputs null, and that is no failure. The feature also
// stays apart from a transcript that was searched and held no hits.
TEST(FeaturePasses, NoSegmentsLeavesTheCensorWithoutResults) {
  FeatureRun ctx = context(Json::array(), true, false);
  ASSERT_FALSE(ctx.run().has_value());
  EXPECT_TRUE(ctx.result.censor_ranges.empty());
  EXPECT_TRUE(ctx.result.censor_transcript.is_null());
  EXPECT_TRUE(ctx.result.censor_diagnostics.is_null());
}

}  // namespace

TEST(FeaturePasses, TwoWordFillersBoundToTheNextWordStay) {
  // "в общем" five times as a filler (before a pause, before a verb, at the end) and twice
  // modifying the next word, which keeps its words and says why.
  Json words = Json::array();
  // Each word lasts 0.25 s and is followed by the gap. With a gap of 0.05 the words start 0.3 s
  // apart, so a pair from 5.0 ends at 5.55.
  auto say = [&](std::initializer_list<const char*> texts, double at, double gap) {
    for (const char* text : texts) {
      words.push_back(word(text, at, at + 0.25));
      at += 0.25 + gap;
    }
  };
  say({"в", "общем", "я", "пошел"}, 0.0, 0.05);
  say({"в", "общем", "доступе", "лежит"}, 5.0, 0.05);
  say({"в", "общем", "будем", "делать"}, 10.0, 0.05);
  // The leading word moves the phrase to 15.3 to 15.85, hence the 15.3 in the check below.
  say({"это", "в", "общем", "виде"}, 15.0, 0.05);
  say({"в", "общем"}, 20.0, 0.05);
  say({"в", "общем"}, 22.0, 0.05);
  // The 0.4 s also separates the phrase's own two words, which are still paired.
  say({"в", "общем", "смысле"}, 25.0, 0.4);  // a pause bounds the filler
  FeatureRun ctx = context(words, false, true);
  ASSERT_FALSE(ctx.run().has_value());
  const Json cut = sa::ranges_to_json(ctx.result.filler_ranges);
  // Seven phrases less the two kept leave those at 0, 10, 20, 22 and 25 s, which still make five
  // and so remain frequent enough to cut.
  ASSERT_EQ(cut.size(), 5u) << cut.dump();
  for (const Json& range : cut) {
    for (double kept : {5.0, 15.3}) {
      // An overlap test: no cut may reach into 5.0 to 5.6 or 15.3 to 15.9, the spans that contain
      // the two kept phrases.
      EXPECT_FALSE(range[0].get<double>() < kept + 0.6 && kept < range[1].get<double>()) << cut.dump();
    }
  }
  const Json& kept = ctx.state.filler_diagnostics["phraseCandidatesKept"];
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0]["nextWord"], "доступе");
  EXPECT_EQ(kept[0]["reason"], "modifies_next_word");
  EXPECT_EQ(kept[1]["nextWord"], "виде");
}
