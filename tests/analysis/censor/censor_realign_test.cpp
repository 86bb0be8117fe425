// The censor passes that move hits in time: island geometry and corridors, local realign and
// rescue align on FFmpeg-made tones, and the keyword recheck on speech that the tiny recogniser
// transcribes into known words at known times.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/audio_detect.hpp"
#include "analysis/censor/censor_refine.hpp"
#include "analysis/censor/passes.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "speech/speech_adapter.hpp"
#include "support/tone_speech.hpp"

namespace sa = sonotrim::analysis;
namespace cr = sonotrim::analysis::censor_refine;
using sonotrim::Json;
using sonotrim::testing::ToneSpeech;

namespace {

// Builds a hit record as the refinement receives it. The matched root is the same fixed text
// whatever the word, also for words that do not contain it. sourceIndex is the position in the
// transcript that the corridor code looks up, so it has to agree with the word list a test passes.
// There are no rangeStart and rangeEnd here; a test that calls the recheck directly has to add
// them.
Json root_hit(const std::string& word, double start, double end, long long index,
              const std::string& mode = "contains") {
  return Json{{"word", word},
              {"normalizedWord", word},
              {"start", start},
              {"end", end},
              {"dur", end - start},
              {"matchType", "root"},
              {"matchMode", mode},
              {"matchedRoot", "сук"},
              {"matchedExact", nullptr},
              {"rule", "root:" + mode},
              {"sourceIndex", index}};
}

// The exact counterpart: the word is its own matchedExact and there is no root. The recheck test
// relies on this when it expects the kind "exact_matchedExact".
Json exact_hit(const std::string& word, double start, double end, long long index) {
  return Json{{"word", word},         {"normalizedWord", word}, {"start", start},
              {"end", end},           {"dur", end - start},     {"matchType", "exact"},
              {"matchMode", "exact"}, {"matchedRoot", nullptr}, {"matchedExact", word},
              {"rule", "exact"},      {"sourceIndex", index}};
}

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

using Keys = std::vector<std::string>;
// Returns the keys in the order the record holds them. The expected lists are not alphabetical, so
// comparing against them pins the order of the fields as well as their names.
Keys keys(const Json& record) {
  Keys out;
  for (const auto& item : record.items()) out.push_back(item.key());
  return out;
}

// A piece of test audio: a 440 Hz sine with the given peak level, or digital silence.
struct Piece {
  // Empty means digital silence.
  std::optional<double> peak_db;
  double seconds;
};

// Renders the pieces with one lavfi input each and joins them end to end in a filter graph, so a
// piece starts at the sum of the lengths before it. The tests compute their expected islands from
// these sums.
void make_wav(const std::filesystem::path& out, const std::vector<Piece>& pieces) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string graph;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string source;
    if (pieces[i].peak_db) {
      // lavfi's sine peaks at -18 dBFS.
      source.append("sine=frequency=440:sample_rate=16000:duration=")
          .append(std::to_string(pieces[i].seconds));
      // The gain is the wanted peak minus the source's own: -36 becomes -36 + 18 = -18 dB, and
      // kLoud becomes 0 dB, leaving the sine as it is.
      source.append(",volume=").append(std::to_string(*pieces[i].peak_db + 18.0)).append("dB");
    } else {
      // Same rate and single channel as the sine, so joining silence to tone needs no conversion.
      source.append("anullsrc=r=16000:cl=mono:d=").append(std::to_string(pieces[i].seconds));
    }
    argv.insert(argv.end(), {"-f", "lavfi", "-i", source});
    // Lists every input before the concat filter. Two pieces give "[0][1]concat=n=2:v=0:a=1[a]".
    graph.append("[").append(std::to_string(i)).append("]");
  }
  graph.append("concat=n=").append(std::to_string(pieces.size())).append(":v=0:a=1[a]");
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[a]", "-ac", "1", out.string()});
  const auto result = sonotrim::common::run_process(argv);
  // Reports ffmpeg's own text at once, instead of letting the tests fail later on a missing input.
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

constexpr double kLoud = -18.0;
constexpr double kNear = 2e-3;  // silence detection resolves times to a few samples

// ---------------------------------------------------------------------------------------------
// Geometry

TEST(CensorIslandGeometry, FitRangeToIsland) {
  // In the first case 0.3 s against an island of 0.32 s counts as about equal. In the second the
  // island's centre is 3.5 and half the range is 0.1, hence 3.4 to 3.6; the third cuts that end at
  // the audio's 3.55. The last two keep an empty range or island from producing a zero-length
  // result.
  const struct {
    const char* name;
    sa::Range range, island;
    std::optional<double> total;
    sa::Range expected;
  } cases[] = {
      {"island about the range's length is taken as it is", {1.0, 1.3}, {1.69, 2.01}, 10.0, {1.69, 2.01}},
      {"longer island: same length, centred", {1.0, 1.2}, {3.0, 4.0}, 10.0, {3.4, 3.6}},
      {"centred result clamped to the audio", {1.0, 1.2}, {3.0, 4.0}, 3.55, {3.4, 3.55}},
      {"empty island leaves the range", {1.0, 1.2}, {2.0, 2.0}, 10.0, {1.0, 1.2}},
      {"empty range becomes the island", {1.0, 1.0}, {2.0, 3.0}, 10.0, {2.0, 3.0}},
  };
  for (const auto& c : cases) {
    const sa::Range got = cr::fit_range_to_island(c.range, c.island, c.total);
    EXPECT_NEAR(got.start, c.expected.start, 1e-9) << c.name;
    EXPECT_NEAR(got.end, c.expected.end, 1e-9) << c.name;
  }
}

TEST(CensorIslandGeometry, CurrentIsland) {
  // Both islands hold the centre: the later one.
  EXPECT_EQ(cr::current_island({0.8, 1.2}, {{0.0, 1.0}, {1.0, 2.0}}), 1u);
  // No island holds the centre: the largest overlap, the first on ties.
  EXPECT_EQ(cr::current_island({0.95, 1.45}, {{0.9, 1.0}, {1.4, 1.5}}), 0u);
  // The centre 1.275 is again in the gap, but the range now covers all 0.1 s of the second island
  // and only 0.05 s of the first. In the case above both overlaps are 0.05.
  EXPECT_EQ(cr::current_island({0.95, 1.6}, {{0.9, 1.0}, {1.4, 1.5}}), 1u);
  // Lying wholly in the gap, the range has neither a centre hit nor an overlap, so there is no
  // current island.
  EXPECT_EQ(cr::current_island({1.1, 1.3}, {{0.9, 1.0}, {1.4, 1.5}}), std::nullopt);
}

TEST(CensorIslandGeometry, NeighborCorridor) {
  // Index 1 has zero length, which makes it unusable as a neighbour and as a source word.
  const Json words = Json::array({word("раз", 0.0, 0.3), word("пусто", 0.5, 0.5), word("сука", 1.0, 1.3),
                                  word("два", 1.5, 1.8), word("три", 2.0, 2.4)});
  // The hit names index 2, the same word at the same times in the list above.
  const Json hit = root_hit("сука", 1.0, 1.3, 2);

  // The adjacent usable words (the empty one is skipped), widened by 180 ms, clamped at 0.
  const auto near = cr::neighbor_corridor(hit, words, Json::object(), 10.0);
  ASSERT_TRUE(near);
  EXPECT_EQ((*near)["start"], 0.0);
  // The next word ends at 1.8, and 1.8 + 0.18 = 1.98. On the left 0.0 - 0.18 would be negative,
  // hence the clamp.
  EXPECT_EQ((*near)["end"], 1.98);
  EXPECT_EQ((*near)["prevWord"], "раз");
  EXPECT_EQ((*near)["nextWordRange"], Json::parse("[1.5, 1.8]"));
  EXPECT_EQ(keys(*near), (Keys{"start", "end", "sourceIndex", "sourceWord", "sourceWordRange", "prevWord",
                               "prevWordRange", "nextWord", "nextWordRange"}));
  EXPECT_TRUE(cr::range_fits_corridor(1.9, 2.06, near));  // centre on the bound
  // Only the centre is judged: 1.9 to 2.06 has its centre at 1.98 and fits although its end sticks
  // out, while 1.9 to 2.1 has it at 2.0 and does not.
  EXPECT_FALSE(cr::range_fits_corridor(1.9, 2.1, near));

  // Span 2: no second word before, so the source word bounds the left edge.
  const Json wide = {{"censorLocalRealignNeighborSpan", 2}, {"censorLocalRealignNeighborCorridorMs", 100}};
  // Left edge: the source word starts at 1.0, less 0.1 gives 0.9. Right edge: the second word
  // after ends at 2.4, plus 0.1 gives 2.5. A side that falls back to the source word reports a
  // null neighbour.
  const auto far = cr::neighbor_corridor(hit, words, wide, 10.0);
  ASSERT_TRUE(far);
  EXPECT_EQ((*far)["start"], 0.9);
  EXPECT_EQ((*far)["end"], 2.5);
  EXPECT_EQ((*far)["prevWord"], nullptr);
  EXPECT_EQ((*far)["nextWord"], "три");

  // Without a usable source word there is no corridor, and everything fits.
  EXPECT_FALSE(cr::neighbor_corridor(root_hit("сука", 1.0, 1.3, 1), words, Json::object(), 10.0));
  // Index 9 lies past the five words, while index 1 above is inside the list but has zero length.
  EXPECT_FALSE(cr::neighbor_corridor(root_hit("сука", 1.0, 1.3, 9), words, Json::object(), 10.0));
  // Having no corridor means no restriction, so hits without a transcript can still be moved.
  EXPECT_TRUE(cr::range_fits_corridor(50.0, 51.0, std::nullopt));
}

// ---------------------------------------------------------------------------------------------
// Local realign: a 1.2 s island [0.39, 1.59], 100 ms of silence, a 0.32 s island [1.69, 2.01].

class CensorLocalRealignTest : public ::testing::Test {
 protected:
  // The mix is rendered once for the suite; the tests only read it, so they can share it.
  static void SetUpTestSuite() {
    dir_ = new sonotrim::common::TempDir();
    // The pieces add up to 4.01 s, the total that realign() passes on. Changing a length here
    // means changing that number and the island times the tests expect.
    make_wav(dir_->path() / "mix.wav", {{{}, 0.39}, {kLoud, 1.2}, {{}, 0.1}, {kLoud, 0.32}, {{}, 2.0}});
  }
  static void TearDownTestSuite() {
    // The directory is held by a raw static pointer so that it outlives each single test and goes
    // away here, not during static destruction.
    delete dir_;
    dir_ = nullptr;
  }
  static std::string wav() { return (dir_->path() / "mix.wav").string(); }
  // Runs the whole refinement with only the local realign switched on. With the default empty word
  // list a hit has no source word, so no corridor limits the move. The options are taken by value
  // because the switch is added to the copy.
  static Json realign(const Json& hits, Json options, const Json& words = Json::array(),
                      const std::string& input = wav()) {
    options["censorLocalRealignEnabled"] = true;
    return sa::refine_censor_hits(hits, options, "ffmpeg", input, 4.01, 1.2, words);
  }
  static sonotrim::common::TempDir* dir_;
};
sonotrim::common::TempDir* CensorLocalRealignTest::dir_ = nullptr;

TEST_F(CensorLocalRealignTest, MovesOntoTheBetterIslandWithinTheBudget) {
  // A 0.3 s hit mostly on the end of the long island; the short island's centre is 0.35 s later.
  const Json hits = Json::array({root_hit("сука", 1.35, 1.65, 0), root_hit("сука", 3.0, 3.3, 1)});
  // A budget of one check: the first hit uses it up, and the second must stay at 3.0 and be
  // counted as skipped over budget.
  const Json result = realign(hits, {{"censorLocalRealignMaxChecks", 1}});
  const Json& moved = result["hits"][0];
  // The hit is 0.3 s long and the island 0.32 s, near enough for the hit to take the island's own
  // bounds instead of keeping its length.
  EXPECT_NEAR(moved["rangeStart"].get<double>(), 1.69, kNear);
  EXPECT_NEAR(moved["rangeEnd"].get<double>(), 2.01, kNear);
  EXPECT_EQ(result["hits"][1]["rangeStart"], 3.0);

  const Json& diag = result["diagnostics"]["localRealign"];
  EXPECT_EQ(diag["available"], true);
  EXPECT_EQ(diag["checksRun"], 1);
  EXPECT_EQ(diag["checksSkippedOverBudget"], 1);
  EXPECT_EQ(diag["shiftedCount"], 1);
  EXPECT_EQ(diag["shiftedRightCount"], 1);
  // The shift is measured between centres: the hit's is 1.5 and the island's 1.85.
  EXPECT_NEAR(diag["samples"][0]["shiftSec"].get<double>(), 0.35, kNear);
  // Scores are costs, so the island moved to has to have the lower one.
  EXPECT_LT(diag["samples"][0]["bestScore"].get<double>(), diag["samples"][0]["currentScore"].get<double>());
  EXPECT_EQ(keys(diag), (Keys{"version",
                              "enabled",
                              "available",
                              "maxChecks",
                              "checksRun",
                              "checksSkippedOverBudget",
                              "shiftedCount",
                              "shiftedLeftCount",
                              "shiftedRightCount",
                              "skippedNoSpeechIslands",
                              "skippedNoCurrentIsland",
                              "skippedOutsideCorridor",
                              "skippedNoBetterIsland",
                              "skippedWeakImprovement",
                              "skippedSmallShift",
                              "skippedOverMaxShift",
                              "skippedSuspiciousLong",
                              "errors",
                              "samples",
                              "searchPadSec",
                              "maxShiftSec",
                              "minShiftSec",
                              "silenceThresholdDb",
                              "minSilenceSec",
                              "minIslandSec",
                              "skipSuspiciousLong",
                              "requireCurrentIsland",
                              "allowLargeShifts",
                              "scoreMarginSec",
                              "switchPenaltyPerSec"}));
  EXPECT_EQ(keys(diag["samples"][0]),
            (Keys{"word", "matchType", "input", "output", "shiftSec", "candidateDurSec", "bestIsland",
                  "bestIslandDurSec", "bestScore", "currentScore", "effectiveMaxShiftSec", "corridor"}));
  // Fallbacks of a host that sends no realign keys.
  EXPECT_EQ(diag["searchPadSec"], 3.2);
  EXPECT_EQ(diag["minShiftSec"], 0.08);
  // The ranges repeat the moved times, so what is cut follows the hit and not its original place.
  EXPECT_EQ(result["ranges"][0][0], moved["rangeStart"]);
}

TEST_F(CensorLocalRealignTest, LargestMoveDependsOnTheHitsLengthAndType) {
  // A 0.2 s hit 0.45 s before the short island's centre: an exact hit may move 0.48 s, a root hit
  // only 0.42 s. The island is longer than the hit, so the moved hit keeps its length, centred.
  const Json hits = Json::array({exact_hit("хер", 1.3, 1.5, 0), root_hit("сука", 1.3, 1.5, 1)});
  const Json result = realign(hits, Json::object());
  // Both hits start at the same time, so the loop tells them apart by type and does not rely on
  // their order in the result.
  for (const Json& hit : result["hits"]) {
    if (hit["matchType"] == "exact") {
      // The island's centre is 1.85 and half of the hit is 0.1, hence 1.75 to 1.95.
      EXPECT_NEAR(hit["rangeStart"].get<double>(), 1.75, kNear);
      EXPECT_NEAR(hit["rangeEnd"].get<double>(), 1.95, kNear);
    } else {
      EXPECT_EQ(hit["rangeStart"], 1.3);
      EXPECT_EQ(hit["rangeEnd"], 1.5);
    }
  }
  const Json& diag = result["diagnostics"]["localRealign"];
  EXPECT_EQ(diag["shiftedCount"], 1);
  // The root hit's only other island is 0.45 s away, past its 0.42 s, so it is counted as having
  // no better island.
  EXPECT_EQ(diag["skippedNoBetterIsland"], 1);
  EXPECT_NEAR(diag["samples"][0]["effectiveMaxShiftSec"].get<double>(), 0.48, 1e-9);
}

TEST_F(CensorLocalRealignTest, CorridorOfNeighbourWordsBlocksTheMove) {
  const Json words =
      Json::array({word("слово", 0.4, 1.0), word("сука", 1.35, 1.65), word("слово", 1.66, 1.7)});
  const Json hits = Json::array({root_hit("сука", 1.35, 1.65, 1)});
  // With no padding the corridor is 0.4 to 1.7, the outer bounds of the two neighbours, and the
  // short island's centre at 1.85 is outside. The 180 ms used when the key is absent would reach
  // 1.88 and let the move through.
  const Json result = realign(hits, {{"censorLocalRealignNeighborCorridorMs", 0}}, words);
  EXPECT_EQ(result["hits"][0]["rangeStart"], 1.35);
  const Json& diag = result["diagnostics"]["localRealign"];
  EXPECT_EQ(diag["skippedOutsideCorridor"], 1);
  // Both counters rise for one hit: the island is refused for the corridor first, and then no
  // candidate is left.
  EXPECT_EQ(diag["skippedNoBetterIsland"], 1);
  EXPECT_EQ(diag["shiftedCount"], 0);
}

TEST_F(CensorLocalRealignTest, FailedSearchLeavesTheHit) {
  const Json hits = Json::array({root_hit("сука", 1.35, 1.65, 0)});
  // The input does not exist, so the silence search itself fails. The refinement must not throw;
  // it keeps the hit and records the text.
  const Json result = realign(hits, Json::object(), Json::array(), (dir_->path() / "gone.wav").string());
  EXPECT_EQ(result["hits"][0]["rangeStart"], 1.35);
  const Json& diag = result["diagnostics"]["localRealign"];
  // A search that failed does not count as a check that was run.
  EXPECT_EQ(diag["checksRun"], 0);
  ASSERT_EQ(diag["errors"].size(), 1u);
  // rfind from position 0 tests for a prefix; the exit code after it differs between FFmpeg
  // builds.
  EXPECT_EQ(diag["errors"][0].get<std::string>().rfind("FFmpeg silencedetect(window) failed with code ", 0),
            0u);
}

// ---------------------------------------------------------------------------------------------
// Rescue align

class CensorRescueAlignTest : public ::testing::Test {
 protected:
  // Renders one file per situation. The pieces of each add up to 4.0 s, the total rescue() passes
  // for all three.
  static void SetUpTestSuite() {
    dir_ = new sonotrim::common::TempDir();
    // One 0.3 s island [2.0, 2.3] in digital silence.
    make_wav(path("single.wav"), {{{}, 2.0}, {kLoud, 0.3}, {{}, 1.7}});
    // Two islands [0.7, 1.0] and [2.3, 2.6], equally far from a hit at [1.5, 1.8].
    make_wav(path("twin.wav"), {{{}, 0.7}, {kLoud, 0.3}, {{}, 1.3}, {kLoud, 0.3}, {{}, 1.4}});
    // A quiet sine below the silence threshold, with a 0.3 s island [2.0, 2.3] only 3 dB louder.
    make_wav(path("quiet.wav"), {{-36.0, 2.0}, {-33.0, 0.3}, {-36.0, 1.7}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const char* name) { return (dir_->path() / name).string(); }
  // Runs the whole refinement on one hit with the rescue align switched on. The hit needs no range
  // fields, and the empty default word list leaves it without a source word, which already makes
  // its timing uncertain.
  static Json rescue(const Json& hit, const char* file, Json options = Json::object(),
                     const Json& words = Json::array()) {
    options["censorRescueAlignEnabled"] = true;
    return sa::refine_censor_hits(Json::array({hit}), options, "ffmpeg", path(file), 4.0, 1.2, words);
  }
  static sonotrim::common::TempDir* dir_;
};
sonotrim::common::TempDir* CensorRescueAlignTest::dir_ = nullptr;

TEST_F(CensorRescueAlignTest, MovesAMisplacedRootHitOntoTheOnlyIsland) {
  // On digital silence, on no island, without a source word: every trigger fires.
  const Json result = rescue(root_hit("сука", 1.0, 1.3, 0), "single.wav");
  const Json& hit = result["hits"][0];
  // Both hit and island are 0.3 s long, so the hit lands on the island's bounds; its centre goes
  // from 1.15 to 2.15.
  EXPECT_NEAR(hit["rangeStart"].get<double>(), 2.0, kNear);
  EXPECT_NEAR(hit["rangeEnd"].get<double>(), 2.3, kNear);
  const Json& diag = result["diagnostics"]["rescueAlign"];
  EXPECT_EQ(diag["available"], true);
  EXPECT_EQ(diag["shiftedCount"], 1);
  EXPECT_EQ(diag["shiftedRightCount"], 1);
  const Json& sample = diag["samples"][0];
  EXPECT_EQ(sample["triggerReasons"],
            Json::parse(R"(["no_current_island", "low_energy", "timing_uncertain"])"));
  // Digital silence is reported as the -91 floor and not as minus infinity, so it can be compared
  // with the thresholds.
  EXPECT_EQ(sample["currentMeanDb"], -91.0);
  // A sine's mean level is about 3 dB under its peak, so the -18 dB island lies near -21, well
  // clear of this bound.
  EXPECT_GT(sample["bestMeanDb"].get<double>(), -30.0);
  // The hit stands on no island, so there is nothing to score and the field is null instead of
  // zero, which would read as a perfect score.
  EXPECT_EQ(sample["currentScore"], nullptr);
  EXPECT_EQ(keys(diag), (Keys{"version",
                              "enabled",
                              "available",
                              "maxChecks",
                              "checksRun",
                              "checksSkippedOverBudget",
                              "shiftedCount",
                              "shiftedLeftCount",
                              "shiftedRightCount",
                              "triggerNoCurrentIslandCount",
                              "triggerLowOverlapCount",
                              "triggerLowEnergyCount",
                              "triggerTimingUncertainCount",
                              "skippedNotTriggered",
                              "skippedTimingUncertainOnly",
                              "skippedSuspiciousLong",
                              "skippedCandidateTooLong",
                              "skippedNoSpeechIslands",
                              "skippedNoRescueCandidate",
                              "skippedAmbiguous",
                              "skippedWeakImprovement",
                              "skippedInsufficientGain",
                              "skippedSmallShift",
                              "skippedOverMaxShift",
                              "skippedOutsideCorridor",
                              "skippedExactRiskyNoKeywordConfirm",
                              "errors",
                              "samples",
                              "keywordRecheck",
                              "searchPadSec",
                              "maxShiftSec",
                              "minShiftSec",
                              "silenceThresholdDb",
                              "minSilenceSec",
                              "minIslandSec",
                              "currentOverlapRatioMin",
                              "currentLowMeanDb",
                              "currentLowPeakDb",
                              "minLoudnessGainDb",
                              "scoreMarginSec",
                              "secondBestGapSec",
                              "skipSuspiciousLong",
                              "maxCandidateDurSec",
                              "useNeighborCorridor",
                              "requireKeywordForExactRisky"}));
  EXPECT_EQ(keys(sample),
            (Keys{"word", "matchType", "triggerReasons", "input", "output", "shiftSec", "candidateDurSec",
                  "currentOverlapRatio", "currentMeanDb", "currentPeakDb", "bestIsland", "bestIslandDurSec",
                  "bestScore", "currentScore", "bestMeanDb", "bestPeakDb", "corridor"}));
  // The recheck's settings are resolved even while it is off.
  EXPECT_EQ(diag["keywordRecheck"]["enabled"], false);
  // The pad of 1.2 s is what applies when the options hold no recheck keys.
  EXPECT_EQ(diag["keywordRecheck"]["searchPadSec"], 1.2);
  EXPECT_EQ(diag["keywordRecheck"]["checksRun"], 0);
}

TEST_F(CensorRescueAlignTest, HitsThatAreLeftWhereTheyAre) {
  // Puts a source word exactly under the hit, which removes the missing-word reason for doubting
  // its timing.
  const Json on_island_words = Json::array({word("хер", 2.0, 2.3)});
  // Each case is built to stop at one reason, named by the counter. Twin islands: the hit's centre
  // is 1.65 and theirs are 0.85 and 2.45, 0.8 s either way. Quiet file: the hit's sine has a peak
  // of -36 and a mean near -39, just under the limits of -35 and -38 set in the options, so the
  // hit does count as near-silent and the search goes on to compare gains.
  const struct {
    const char* name;
    Json hit;
    const char* file;
    Json options;
    Json words;
    const char* counter;
  } cases[] = {
      {"exact hit without a keyword confirmation", exact_hit("хер", 1.0, 1.3, 0), "single.wav",
       Json::object(), Json::array(), "skippedExactRiskyNoKeywordConfirm"},
      {"hit longer than 0.7 s", root_hit("сука", 0.9, 1.7, 0), "single.wav", Json::object(), Json::array(),
       "skippedCandidateTooLong"},
      {"well placed, loud, certain hit", exact_hit("хер", 2.0, 2.3, 0), "single.wav", Json::object(),
       on_island_words, "skippedNotTriggered"},
      {"timing doubt alone", root_hit("херня", 2.0, 2.3, 0), "single.wav", Json::object(), on_island_words,
       "skippedTimingUncertainOnly"},
      {"two islands of about equal score", root_hit("сука", 1.5, 1.8, 0), "twin.wav", Json::object(),
       Json::array(), "skippedAmbiguous"},
      {"near-silent hit, island only 3 dB louder", root_hit("сука", 1.0, 1.3, 0), "quiet.wav",
       Json{{"censorRescueAlignCurrentMeanDb", -38.0}, {"censorRescueAlignCurrentPeakDb", -35.0}},
       Json::array(), "skippedInsufficientGain"},
  };
  for (const auto& c : cases) {
    const Json result = rescue(c.hit, c.file, c.options, c.words);
    // Compared with start and end because the input hit has no range fields; an untouched hit gets
    // its working range from them.
    EXPECT_EQ(result["hits"][0]["rangeStart"], c.hit["start"]) << c.name;
    EXPECT_EQ(result["hits"][0]["rangeEnd"], c.hit["end"]) << c.name;
    const Json& diag = result["diagnostics"]["rescueAlign"];
    // The counter has to be exactly 1, which shows that the hit stopped for the expected reason
    // and not merely that it did not move.
    EXPECT_EQ(diag[c.counter], 1) << c.name << ": " << diag.dump();
    EXPECT_EQ(diag["shiftedCount"], 0) << c.name;
  }
}

TEST_F(CensorRescueAlignTest, CorridorTakesTheLocalRealignBoundsWhenTheHostSetsThem) {
  // The island [2.0, 2.3] has its centre at 2.15; the hit's source word ends at 1.3, the next
  // usable words end at 1.5 and 1.7.
  const Json words = Json::array(
      {word("раз", 0.5, 0.6), word("сука", 1.0, 1.3), word("два", 1.4, 1.5), word("три", 1.6, 1.7)});
  const Json hit = root_hit("сука", 1.0, 1.3, 1);
  // The island's centre at 2.15 decides. With span 1 the corridor starts from the next word's end:
  // 1.5 + 0.7 = 2.2 admits it, and 1.5 + 0 = 1.5 does not. With the own span of 3 it ends at 2.0,
  // just short. So a local key replaces the own value for span and pad separately, and an absent
  // one leaves it alone.
  const struct {
    const char* name;
    Json options;
    bool moved;
  } cases[] = {
      // Own span 3 finds no third word after: the corridor ends at 1.3 + 0.7.
      {"own pad and span", Json::object(), false},
      {"local span 1 with the own pad", Json{{"censorLocalRealignNeighborSpan", 1}}, true},
      {"local span 1 and local pad 0",
       Json{{"censorLocalRealignNeighborSpan", 1}, {"censorLocalRealignNeighborCorridorMs", 0}}, false},
      {"own span 1, local keys absent", Json{{"censorRescueAlignNeighborSpan", 1}}, true},
  };
  for (const auto& c : cases) {
    Json options = c.options;
    // Set for every case, so the cases differ in their bounds alone.
    options["censorRescueAlignUseNeighborCorridor"] = true;
    const Json result = rescue(hit, "single.wav", options, words);
    const Json& diag = result["diagnostics"]["rescueAlign"];
    EXPECT_EQ(diag["shiftedCount"], c.moved ? 1 : 0) << c.name << ": " << diag.dump();
    // There is a single island to move to, so a blocked move counts exactly once.
    EXPECT_EQ(diag["skippedOutsideCorridor"], c.moved ? 0 : 1) << c.name;
    if (c.moved) {
      EXPECT_NEAR(result["hits"][0]["rangeStart"].get<double>(), 2.0, kNear) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Keyword recheck on tone speech: "привет", "сука", "мир", and a second file with "сука" twice.

class CensorKeywordRecheckTest : public ::testing::Test {
 protected:
  // Builds the two recordings and keeps the ToneSpeech objects, because the tests read the true
  // word times from spoken() and not from constants.
  static void SetUpTestSuite() {
    dir_ = new sonotrim::common::TempDir();
    speech_ = new ToneSpeech();
    // The order matters: candidate() and transcript_for() take the keyword from index 1 and its
    // neighbours from 0 and 2.
    speech_->silence(0.5).word("привет").silence(0.4).word("сука").silence(0.6).word("мир").silence(0.6);
    speech_->write_wav(path("speech.wav"));
    twin_ = new ToneSpeech();
    // The same word twice, so that the recheck can find two equally good matches.
    twin_->silence(0.5).word("сука").silence(0.7).word("сука").silence(0.5);
    twin_->write_wav(path("twin.wav"));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete twin_;
    delete dir_;
    speech_ = twin_ = nullptr;
    dir_ = nullptr;
  }
  static std::string path(const char* name) { return (dir_->path() / name).string(); }

  // Switches the recheck on and selects the tiny model. The extra keys are merged last and win
  // over these.
  static Json recheck_options(Json extra = Json::object()) {
    Json options = {{"censorKeywordRecheckEnabled", true},
                    {"retakeModel", sonotrim::testing::tiny_asr_model_dir()}};
    options.update(extra);
    return options;
  }
  // A candidate as the earlier passes leave it: working range and timing annotation.
  static Json candidate(Json hit, double offset, bool uncertain = true) {
    const auto& spoken = speech_->spoken()[1];
    // Displaces the hit from the true word: a positive offset puts it too late, so the fix is a
    // move to the left, and a negative one calls for a move to the right. The times passed to
    // root_hit() or exact_hit() are overwritten here, which is why the cases give zeros.
    hit["start"] = hit["rangeStart"] = spoken.start + offset;
    hit["end"] = hit["rangeEnd"] = spoken.end + offset;
    hit["timingUncertain"] = uncertain;
    return hit;
  }
  // The transcript the matcher saw: the keyword where the hit claims it is.
  static Json transcript_for(const Json& c) {
    // The neighbours stay where they were spoken and only the keyword follows the candidate, so
    // the corridor is bounded by true times while the source word agrees with the misplaced hit.
    const auto& spoken = speech_->spoken();
    return Json::array({word("привет", spoken[0].start, spoken[0].end),
                        word("сука", c["rangeStart"].get<double>(), c["rangeEnd"].get<double>()),
                        word("мир", spoken[2].start, spoken[2].end)});
  }

  static ToneSpeech* speech_;
  static ToneSpeech* twin_;
  static sonotrim::common::TempDir* dir_;
};
ToneSpeech* CensorKeywordRecheckTest::speech_ = nullptr;
ToneSpeech* CensorKeywordRecheckTest::twin_ = nullptr;
sonotrim::common::TempDir* CensorKeywordRecheckTest::dir_ = nullptr;

TEST_F(CensorKeywordRecheckTest, MovesOrRefusesByMatchAndDirection) {
  const std::string ffmpeg = "ffmpeg";
  const std::string input = path("speech.wav");
  const double total = speech_->duration();
  const auto& spoken = speech_->spoken()[1];
  // A case expects either a lexical kind, meaning a move, or a counter, meaning a refusal. Root
  // hits may go left by 0.4 s but not right by 0.3 s, while exact hits may go right. Energy limits
  // of 0 dB make any recorded word count as near-silent. In the corridor cases the keyword was
  // spoken 0.4 s before 2.28 to 2.84, so at 1.88 to 2.44; its centre 2.16 lies before the
  // corridor's start at 2.2.
  const struct {
    const char* name;
    Json candidate;
    Json options;
    Json words;                // null: the transcript that places the keyword where the hit is
    const char* lexical_kind;  // null: no move
    const char* counter;
  } cases[] = {
      {"root hit, word 0.4 s earlier", candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4), Json::object(),
       nullptr, "exact_originalWord", nullptr},
      {"exact hit, word 0.3 s later", candidate(exact_hit("сука", 0, 0, 1), -0.3), Json::object(), nullptr,
       "exact_matchedExact", nullptr},
      // The window then starts 30 microseconds into the audio.
      {"exact hit 0.68 s early", candidate(exact_hit("сука", 0, 0, 1), 1.20003 - spoken.start),
       Json::object(), nullptr, "exact_matchedExact", nullptr},
      {"root hit, word 0.3 s later", candidate(root_hit("сука", 0, 0, 1, "prefix"), -0.3), Json::object(),
       nullptr, nullptr, "skippedRootRightShift"},
      {"contains-root match, small move", candidate(root_hit("сучара", 0, 0, 1), 0.06),
       Json{{"censorKeywordRecheckMinShiftMs", 0}}, nullptr, "root_contains", nullptr},
      {"contains-root match, large move", candidate(root_hit("сучара", 0, 0, 1), 0.3), Json::object(),
       nullptr, nullptr, "skippedRootContainsLargeShift"},
      {"certain hit", candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4, false), Json::object(), nullptr,
       nullptr, "skippedNotUncertain"},
      {"near-silent word", candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4),
       Json{{"censorKeywordRecheckLowEnergyMeanDb", 0.0}, {"censorKeywordRecheckLowEnergyPeakDb", 0.0}},
       nullptr, nullptr, "skippedLowEnergyCandidate"},
      {"word outside the neighbour corridor", candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4),
       Json{{"censorKeywordRecheckNeighborCorridorMs", 0}},
       Json::array({word("привет", 2.2, 2.25), word("сука", 2.28, 2.84), word("мир", 2.9, 3.0)}), nullptr,
       "skippedOutsideCorridor"},
      {"corridor switched off", candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4),
       Json{{"censorKeywordRecheckNeighborCorridorMs", 0},
            {"censorKeywordRecheckUseNeighborCorridor", false}},
       Json::array({word("привет", 2.2, 2.25), word("сука", 2.28, 2.84), word("мир", 2.9, 3.0)}),
       "exact_originalWord", nullptr},
  };
  for (const auto& c : cases) {
    const auto settings = cr::read_keyword_recheck_settings(recheck_options(c.options), true);
    // A fresh record for each case, so a counter of 1 belongs to this case alone.
    Json record = cr::keyword_recheck_record(&settings);
    const Json words = c.words.is_null() ? transcript_for(c.candidate) : c.words;
    const cr::AudioContext audio{ffmpeg, input, total, words};
    // Works on a copy, because the recheck changes the record in place and the original is needed
    // for the comparison.
    Json moved = c.candidate;
    const bool applied = cr::keyword_recheck_candidate(moved, settings, audio, record);
    EXPECT_EQ(applied, c.lexical_kind != nullptr) << c.name << ": " << record.dump();
    // Keeps a failed extraction or recognition from passing as a refusal.
    EXPECT_EQ(record["errors"], Json::array()) << c.name;
    if (c.counter) {
      EXPECT_EQ(record[c.counter], 1) << c.name << ": " << record.dump();
    }
    // Also leaves when a move was expected but did not happen, since the fields read below would
    // then be absent.
    if (!applied || !c.lexical_kind) {
      // A refusal must leave the whole record as it was, without added fields.
      EXPECT_EQ(moved, c.candidate) << c.name;
      continue;
    }
    EXPECT_EQ(moved["keywordRecheckLexicalKind"], c.lexical_kind) << c.name;
    EXPECT_EQ(moved["timingUncertainResolvedBy"], "keyword_recheck_v1") << c.name;
    EXPECT_EQ(moved["timingUncertainResolved"], true) << c.name;
    // The recogniser places a word within one output frame of where it was spoken.
    EXPECT_NEAR(moved["rangeStart"].get<double>(), spoken.start, 0.041) << c.name;
    // The end is checked too, so a move that kept the start but changed the length would show.
    EXPECT_NEAR(moved["rangeEnd"].get<double>(), spoken.end, 0.041) << c.name;
    EXPECT_EQ(record["shiftedCount"], 1) << c.name;
    // The word reported is the one heard in the audio, also for the hits whose own text is a
    // longer word.
    EXPECT_EQ(record["samples"][0]["recheckWord"], "сука") << c.name;
  }
}

TEST_F(CensorKeywordRecheckTest, TwoEquallyGoodWordsAreAmbiguous) {
  const auto& first = twin_->spoken()[0];
  const auto& second = twin_->spoken()[1];
  // The mean of the four bounds is the midpoint between the two words, and the hit gets one word's
  // length around it. Both matches are then equally far away, and picking either would be a guess.
  const double center = (first.start + first.end + second.start + second.end) / 4.0;
  const double half = (first.end - first.start) / 2.0;
  Json hit = root_hit("сука", center - half, center + half, 0, "prefix");
  // Filled in by hand, because candidate() places hits by the other recording.
  hit["rangeStart"] = hit["start"];
  hit["rangeEnd"] = hit["end"];
  hit["timingUncertain"] = true;

  const auto settings = cr::read_keyword_recheck_settings(recheck_options(), true);
  Json record = cr::keyword_recheck_record(&settings);
  const std::string ffmpeg = "ffmpeg", input = path("twin.wav");
  // The only transcript word is the hit's own, so there are no neighbours, and the ambiguity is
  // not settled by a nearby word.
  const Json words = Json::array({word("сука", hit["start"].get<double>(), hit["end"].get<double>())});
  const cr::AudioContext audio{ffmpeg, input, twin_->duration(), words};
  Json moved = hit;
  EXPECT_FALSE(cr::keyword_recheck_candidate(moved, settings, audio, record));
  EXPECT_EQ(record["skippedAmbiguous"], 1) << record.dump();
  EXPECT_EQ(moved, hit);
}

// The input is missing, so cutting the window fails before any recognition. The hit has to come
// back unchanged.
TEST_F(CensorKeywordRecheckTest, FailedExtractionIsRecordedAndCounted) {
  const auto settings = cr::read_keyword_recheck_settings(recheck_options(), true);
  Json record = cr::keyword_recheck_record(&settings);
  const Json c = candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4);
  const std::string ffmpeg = "ffmpeg", input = path("gone.wav");
  const Json words = transcript_for(c);
  const cr::AudioContext audio{ffmpeg, input, speech_->duration(), words};
  Json moved = c;
  EXPECT_FALSE(cr::keyword_recheck_candidate(moved, settings, audio, record));
  EXPECT_EQ(moved, c);
  // The check is counted although it failed, unlike in the local realign, where a failed search
  // leaves the count at 0.
  EXPECT_EQ(record["checksRun"], 1);
  ASSERT_EQ(record["errors"].size(), 1u);
  // Errors are objects with a stage here, not plain strings as in the local realign.
  EXPECT_EQ(record["errors"][0]["stage"], "extract");
  EXPECT_FALSE(record["errors"][0]["error"].get<std::string>().empty());
}

TEST_F(CensorKeywordRecheckTest, StereoMixdownWindowsAreCutFromOneDecode) {
  // The editor's 48 kHz stereo render: the windows of every check are frame copies of the
  // mixdown decoded once to 16 kHz mono, and the recheck finds the word as on the mono file.
  sonotrim::analysis::reset_mono_sources();
  const std::string stereo = path("speech48k.wav");
  // Two channels at 48 kHz, the same words at the same times as the mono file, so the expected
  // positions carry over.
  speech_->write_wav(stereo, 2, 16, 48000);
  const auto settings = cr::read_keyword_recheck_settings(recheck_options(), true);
  // One record for both checks, so its count ends at 2.
  Json record = cr::keyword_recheck_record(&settings);
  const std::string ffmpeg = "ffmpeg";
  // The second pass is the one that can reuse the decoded audio; a single pass could not show it.
  for (int check = 0; check < 2; ++check) {
    const Json c = candidate(root_hit("сука", 0, 0, 1, "prefix"), 0.4);
    const Json words = transcript_for(c);
    const cr::AudioContext audio{ffmpeg, stereo, speech_->duration(), words};
    Json moved = c;
    EXPECT_TRUE(cr::keyword_recheck_candidate(moved, settings, audio, record)) << record.dump();
    EXPECT_NEAR(moved["rangeStart"].get<double>(), speech_->spoken()[1].start, 0.041);
  }
  EXPECT_EQ(record["checksRun"], 2);
  // Asks for the source once more after the checks. Getting it as decoded, but not decoded by this
  // call, shows that it was kept.
  const auto source = sonotrim::analysis::mono_source(ffmpeg, stereo);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->decoded);
  EXPECT_FALSE(source->decoded_now);  // decoded by the first check already
}

TEST_F(CensorKeywordRecheckTest, RescueAlignRunsTheRecheckFirst) {
  // A contains-root hit is always timing-uncertain; the transcript puts it 0.4 s late.
  const auto& spoken = speech_->spoken()[1];
  // Passed through the full refinement, so the displaced times go into start and end and the
  // working range is left for the earlier steps to fill.
  const Json hit = root_hit("сука", spoken.start + 0.4, spoken.end + 0.4, 1);
  // candidate() is used here just for the range fields that transcript_for() reads; the hit under
  // test stays as built above.
  const Json words = transcript_for(candidate(hit, 0.4));
  const Json options = recheck_options({{"censorRescueAlignEnabled", true}});
  const Json result = sa::refine_censor_hits(Json::array({hit}), options, "ffmpeg", path("speech.wav"),
                                             speech_->duration(), 1.2, words);
  const Json& moved = result["hits"][0];
  EXPECT_EQ(moved["keywordRecheckApplied"], true);
  EXPECT_NEAR(moved["rangeStart"].get<double>(), spoken.start, 0.041);
  // Negative means to the left. The tolerance is the same one-frame margin as for the start.
  EXPECT_NEAR(moved["keywordRecheckShiftSec"].get<double>(), -0.4, 0.041);
  ASSERT_EQ(result["ranges"].size(), 1u);
  // The range list has to follow the move as well, otherwise the old place would be censored.
  EXPECT_NEAR(result["ranges"][0][0].get<double>(), moved["rangeStart"].get<double>(), 1e-6);
  EXPECT_NEAR(result["ranges"][0][1].get<double>(), moved["rangeEnd"].get<double>(), 1e-6);
  const Json& rescue = result["diagnostics"]["rescueAlign"];
  // The move is booked under the recheck and not under the rescue align around it, so adding both
  // counts does not count a hit twice.
  EXPECT_EQ(rescue["shiftedCount"], 0);
  EXPECT_EQ(rescue["keywordRecheck"]["available"], true);
  EXPECT_EQ(rescue["keywordRecheck"]["shiftedLeftCount"], 1);
  // Pins the names and the order of the record's fields: settings first, then counters, then
  // errors and samples.
  EXPECT_EQ(keys(rescue["keywordRecheck"]), (Keys{"version",
                                                  "enabled",
                                                  "available",
                                                  "maxChecks",
                                                  "requireUncertain",
                                                  "skipSuspiciousLong",
                                                  "searchPadSec",
                                                  "minShiftSec",
                                                  "maxShiftSec",
                                                  "scoreMarginSec",
                                                  "secondBestGapSec",
                                                  "allowRootContains",
                                                  "rootContainsMaxShiftSec",
                                                  "rootRightShiftMaxSec",
                                                  "requireAudible",
                                                  "lowEnergyMeanDb",
                                                  "lowEnergyPeakDb",
                                                  "checksRun",
                                                  "checksSkippedOverBudget",
                                                  "shiftedCount",
                                                  "shiftedLeftCount",
                                                  "shiftedRightCount",
                                                  "skippedNotUncertain",
                                                  "skippedSuspiciousLong",
                                                  "skippedNoRecheckWords",
                                                  "skippedNoKeywordMatch",
                                                  "skippedAmbiguous",
                                                  "skippedWeakImprovement",
                                                  "skippedSmallShift",
                                                  "skippedRootContainsLargeShift",
                                                  "skippedRootRightShift",
                                                  "skippedOutsideCorridor",
                                                  "skippedLowEnergyCandidate",
                                                  "errors",
                                                  "samples"}));
  EXPECT_EQ(keys(rescue["keywordRecheck"]["samples"][0]),
            (Keys{"word", "matchType", "matchMode", "uncertain", "uncertaintyReasons", "input", "output",
                  "shiftSec", "lexicalKind", "recheckWord", "centerDistSec", "score", "bestMeanDb",
                  "bestPeakDb", "window", "recheckWordsCount"}));
  const Keys moved_keys = keys(moved);
  // The fields added by the move come last, in this order, with rangeDur after them. Taking the
  // last six keeps the test independent of the fields that earlier passes put in front.
  const Keys moved_fields(moved_keys.end() - 6, moved_keys.end());
  EXPECT_EQ(moved_fields,
            (Keys{"keywordRecheckApplied", "keywordRecheckLexicalKind", "keywordRecheckShiftSec",
                  "timingUncertainResolvedBy", "timingUncertainResolved", "rangeDur"}));

  // The recheck belongs to the rescue align: on its own it does not run.
  const Json alone = sa::refine_censor_hits(Json::array({hit}), recheck_options(), "ffmpeg",
                                            path("speech.wav"), speech_->duration(), 1.2, words);
  // Same hit, words and audio with the rescue align left off: the hit keeps its displaced start.
  EXPECT_NEAR(alone["hits"][0]["rangeStart"].get<double>(), hit["start"].get<double>(), 1e-6);
  // The recheck's record is present even so, with no check run.
  EXPECT_EQ(alone["diagnostics"]["rescueAlign"]["keywordRecheck"]["checksRun"], 0);
}

}  // namespace
