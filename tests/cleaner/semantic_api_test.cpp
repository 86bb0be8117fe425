/*
 * Runs clean_segments_semantically end to end on short made-up transcripts and checks the cut
 * ranges and the summary JSON it returns. Most tests install a fake embedding runner with
 * use_bag_of_words(), build takes with segment() and pass options from semantic_options(), so that
 * similarity between phrases depends only on shared words. The runner factory is shared state
 * outside the fixture: it must be set before the cleaner is called and is reset around each test.
 * One test leaves the factory unset and loads a small model from the fixtures directory instead.
 */
#include "cleaner/cleaner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "cleaner/lexical.hpp"
#include "driver_test_support.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {
namespace {

using testing::options_with;

// Bag-of-words embeddings: token counts hashed into 64 dimensions, so phrases with the same
// words are the same vector and phrases without shared words are orthogonal (up to collisions).
class BagOfWordsRunner : public semantic_embed::EmbeddingRunner {
 public:
  // Gives one vector per text, in input order. The counts are not normalised, and a text without
  // tokens yields an all-zero vector. The second argument has no effect.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, long long) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      std::vector<float> v(64, 0.0f);
      // A token used twice adds 2.0 to its slot and word order is lost. Slots depend on the
      // standard library's std::hash, so which unrelated words collide, and thus look slightly
      // similar, may differ between toolchains.
      for (const auto& token : tokenize_text(text, true)) v[std::hash<std::string>{}(token) % 64] += 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

retakes::Segment segment(const std::string& text, double start, double end) {
  return testing::segment_for(text, start, end);
}

class CleanerDriverTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a runner left by an earlier test in the same binary out of this
  // one, and keeps this test's fake from reaching the next.
  void SetUp() override { semantic_embed::reset_for_tests(); }
  void TearDown() override { semantic_embed::reset_for_tests(); }
  void use_bag_of_words() {
    // Both strings are ignored, so whatever model name the options carry leads to the fake. A new
    // runner per call is fine because it holds no state.
    semantic_embed::set_runner_factory_for_tests(
        [](const std::string&, const std::string&) { return std::make_shared<BagOfWordsRunner>(); });
  }
  static Json semantic_options(const Json& overrides = Json::object()) {
    Json options = options_with({{"retakeSemanticEnabled", true},
                                 {"retakeSemanticBackend", "sbert"},
                                 {"retakeSemanticModel", "bag-of-words"}});
    // Overrides are applied last, so a test can replace even the backend or model set above. A
    // null value is stored as null rather than skipped, which the unconvertible option test relies
    // on.
    for (const auto& [key, value] : overrides.items()) options[key] = value;
    return options;
  }
};

// Seven words, none of them shared with the six of kMatch, so the two phrases can only look alike
// through hash collisions.
const char* kTrip = "мы сегодня поедем на дачу к бабушке";
const char* kMatch = "завтра утром начнется большой футбольный матч";

TEST_F(CleanerDriverTest, RepeatedTakeIsCutAndExplained) {
  use_bag_of_words();
  // The takes are 1.0 s apart and identical, so their fake vectors are equal; the third phrase is
  // there to show that unrelated speech survives.
  const std::vector<retakes::Segment> segments = {segment(kTrip, 0.0, 3.0), segment(kTrip, 4.0, 7.0),
                                                  segment(kMatch, 8.5, 11.5)};
  const Json result = clean_segments_semantically(segments, semantic_options({{"retakeBadTakesLog", true}}));
  ASSERT_TRUE(result.contains("ranges"));
  const Json& summary = result["summary"];
  EXPECT_EQ(summary["pipeline"], "semantic_cleaner");
  EXPECT_EQ(summary["phrasesTotal"], 3);
  EXPECT_EQ(summary["phrasesRemoved"], 1);
  EXPECT_EQ(summary["keptPhrasesCount"], 2);
  EXPECT_EQ(summary["backendAvailable"], true);

  // The earlier take goes: one cut over its words, widened by the 0.1 s handles.
  ASSERT_EQ(result["ranges"].size(), 1u);
  // The cut covers 0.0 to 3.0 before widening. The front handle would reach -0.1 and is held at
  // 0.0, while the back one gives 3.1, still well before the kept take at 4.0.
  EXPECT_NEAR(result["ranges"][0][0].get<double>(), 0.0, 1e-6);
  EXPECT_NEAR(result["ranges"][0][1].get<double>(), 3.1, 1e-6);

  const Json& decisions = summary["phraseDecisions"];
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[0]["removed"], true);
  EXPECT_EQ(decisions[1]["removed"], false);
  // Both takes share a group although one was removed, so a reader of the report can find the take
  // that replaced it. Only the kept one carries a keepReason.
  EXPECT_EQ(decisions[0]["groupId"], decisions[1]["groupId"]);
  EXPECT_FALSE(decisions[1]["keepReason"].is_null());
  EXPECT_TRUE(decisions[0]["keepReason"].is_null());
  EXPECT_NE(decisions[2]["groupId"], decisions[1]["groupId"]);
  EXPECT_TRUE(decisions[2]["tailQualityScore"].is_number());

  EXPECT_EQ(summary["phraseRemovalProvenance"]["countsByPass"], (Json{{"group_score", 1}}));
  EXPECT_EQ(summary["groupStats"]["groupsCount"], 2);
  EXPECT_EQ(summary["diagnostics"]["duplicatesOriginal"].is_number(), true);
  // Bad-takes log: the removed words are listed with their phrase.
  long long semantic_words = 0;
  // The list can be filtered by reason; only the semantic entries are counted here, and all seven
  // words of the first take must be among them.
  for (const auto& word : summary["removedWords"])
    if (word["reason"] == "semantic") {
      EXPECT_EQ(word["phraseIndex"], 0);
      ++semantic_words;
    }
  EXPECT_EQ(semantic_words, 7);
  EXPECT_EQ(summary["groupDetails"].size(), 2u);
  EXPECT_EQ(summary["residualDuplicates"]["count"], 0);
}

TEST_F(CleanerDriverTest, WithoutDebugOrBadTakesLogTheSummaryStaysCompact) {
  use_bag_of_words();
  const std::vector<retakes::Segment> segments = {segment(kTrip, 0.0, 3.0), segment(kTrip, 4.0, 7.0)};
  // Each of the four switches is turned off explicitly, so the test does not depend on what
  // options_with sets.
  const Json options = semantic_options({{"retakeDebug", false},
                                         {"retakeDebugReport", false},
                                         {"maxLogging", false},
                                         {"retakeBadTakesLog", false}});
  const Json summary = clean_segments_semantically(segments, options)["summary"];
  // The compact summary has two forms of absence: sample lists stay as empty arrays, while the
  // detail keys below are left out altogether. Code reading the summary has to check for those
  // with contains().
  EXPECT_TRUE(summary["phraseSamples"].empty());
  EXPECT_TRUE(summary["keptPhraseSamples"].empty());
  EXPECT_FALSE(summary.contains("groupDetails"));
  EXPECT_FALSE(summary.contains("groupLinks"));
  EXPECT_FALSE(summary.contains("removedWords"));
  EXPECT_TRUE(summary["residualDuplicates"]["samples"].empty());
  // The digest form of the global pass record.
  EXPECT_TRUE(summary["globalDedupStats"].contains("collapsedGroupIds"));
  EXPECT_FALSE(summary["globalDedupStats"].contains("successPairTraces"));
  EXPECT_TRUE(summary["groupScoreRemovalTraces"]["samples"].empty());
}

TEST_F(CleanerDriverTest, ManyKeptShortPhrasesRaiseTheMicroIslandAlert) {
  use_bag_of_words();
  // Pauses of 1.4 s separate the three phrases. The first two have two words each and count as
  // short, the six-word one does not, hence 2 short phrases out of 3 kept.
  const std::vector<retakes::Segment> segments = {segment("ну вот", 0.0, 0.6), segment("да ладно", 2.0, 2.6),
                                                  segment(kMatch, 4.0, 7.0)};
  // Phrases of two words stay phrases of their own when short pieces are not merged.
  const Json options =
      semantic_options({{"retakePhraseMinWords", 1}, {"retakePhraseShortTailMergeWords", 1}});
  const Json summary = clean_segments_semantically(segments, options)["summary"];
  // Checked first because the counts below mean nothing if the short pieces were merged; the
  // decisions are printed to show how the phrases came out.
  ASSERT_EQ(summary["keptPhrasesCount"], 3) << summary["phraseDecisions"].dump();
  EXPECT_EQ(summary["stubDiagnostics"]["keptShortPhrasesCount"], 2);
  const Json& alerts = summary["alerts"];
  EXPECT_NE(std::find(alerts.begin(), alerts.end(), Json("micro_islands_high")), alerts.end());
}

TEST_F(CleanerDriverTest, UnconvertibleOptionFailsTheRun) {
  use_bag_of_words();
  const std::vector<retakes::Segment> segments = {segment(kTrip, 0.0, 3.0), segment(kTrip, 4.0, 7.0)};
  // A null for a numeric option must stop the run with a runtime_error, not fall back to a
  // default.
  EXPECT_THROW(
      clean_segments_semantically(segments, semantic_options({{"retakeSemanticScoreTieEps", nullptr}})),
      std::runtime_error);
}

TEST_F(CleanerDriverTest, RunsOnTheRealSentenceEncoder) {
  // The path is built from the source directory, so the test does not depend on the working
  // directory it is started in.
  const auto model =
      std::filesystem::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed" / "tiny_roberta_mean_f16";
  const std::vector<retakes::Segment> segments = {segment(kTrip, 0.0, 3.0), segment(kTrip, 4.0, 7.0),
                                                  segment(kMatch, 8.5, 11.5)};
  const Json result =
      clean_segments_semantically(segments, semantic_options({{"retakeSemanticModel", model.string()}}));
  const Json& summary = result["summary"];
  ASSERT_EQ(summary["backendAvailable"], true) << summary.dump();
  EXPECT_EQ(summary["diagnostics"]["phraseDiagnostics"]["vectorCount"], 3);
  EXPECT_EQ(summary["phraseDecisions"].size(), 3u);
  // Which takes the model considers equal is not fixed here. The test checks consistency instead:
  // the reported total must match the decisions flagged as removed.
  long long removed = 0;
  for (const auto& decision : summary["phraseDecisions"]) removed += decision["removed"].get<bool>() ? 1 : 0;
  EXPECT_EQ(summary["phrasesRemoved"], removed);
  for (const auto& range : result["ranges"]) {
    EXPECT_LT(range[0].get<double>(), range[1].get<double>());
    EXPECT_GE(range[0].get<double>(), 0.0);
    // The last segment ends at 11.5, so a cut widened by its 0.1 s handle may reach 11.6; 1e-9
    // allows for rounding.
    EXPECT_LE(range[1].get<double>(), 11.5 + 0.1 + 1e-9);
  }
}

TEST_F(CleanerDriverTest, SurvivingDuplicatesAreReportedWithoutBeingCut) {
  use_bag_of_words();
  // Two takes 40 s apart end up in different groups; with the later passes off both stay.
  const char* unfinished = "мы сегодня поедем на дачу к бабушке и";
  // The two takes have the same words and sit at phrase indexes 0 and 2, with an unrelated phrase
  // between them.
  const std::vector<retakes::Segment> segments = {segment(unfinished, 0.0, 3.0), segment(kMatch, 20.0, 23.0),
                                                  segment(unfinished, 40.0, 43.0)};
  const Json result = clean_segments_semantically(
      segments, semantic_options({{"retakeGlobalDedupEnabled", false},
                                  {"retakeTieLastHighConfidencePassEnabled", false}}));
  // No range is cut although one pair is reported below: the residual check only describes what
  // the enabled passes left behind.
  EXPECT_TRUE(result["ranges"].empty());
  const Json& residual = result["summary"]["residualDuplicates"];
  EXPECT_EQ(residual["count"], 1);
  EXPECT_EQ(residual["reasonBreakdown"], (Json{{"kept_by_tie_last", 1}}));
  ASSERT_EQ(residual["samples"].size(), 1u);
  EXPECT_EQ(residual["samples"][0]["aIndex"], 0);
  EXPECT_EQ(residual["samples"][0]["bIndex"], 2);
  const Json& decision = result["summary"]["phraseDecisions"][0];
  // The take ends in a bare conjunction, which is what marks its tail as incomplete.
  EXPECT_EQ(decision["tailLastWord"], "и");
  EXPECT_EQ(decision["tailIncomplete"], true);
  // The per-mode extension counts are reported even when no duplicate pass ran.
  EXPECT_EQ(result["summary"]["pass2Stats"]["extendLastOccurrenceUsed"],
            (Json{{"sentence_end", 0}, {"longest_occurrence", 0}, {"phrase_size", 0}}));
}

}  // namespace
}  // namespace sonotrim::cleaner
