/*
 * Runs the semantic cleaner from transcript segments to its summary record and checks parts of
 * that record. A word-counting runner stands in for the embedding model, so similarity follows
 * shared wording and no model files are needed. The fixture installs that runner through a
 * process-wide factory before each test and resets it afterwards. The tests then vary the segments
 * and options and look at the key order, the residual duplicate scan, the tail flags and the count
 * of removed takes that held extra words.
 */
#include "cleaner/semantic_response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cleaner/cleaner.hpp"
#include "cleaner/lexical.hpp"
#include "driver_test_support.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {
namespace {

// Token counts hashed into 64 dimensions: equal wording gives equal vectors, different wording
// nearly orthogonal ones.
class HashedWordsRunner : public semantic_embed::EmbeddingRunner {
 public:
  // Gives one vector per text, in input order. Word order inside a text is lost: the same words in
  // another order give the same vector.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, long long) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      // Starting from zeros means that a text without tokens stays a zero vector.
      std::vector<float> v(64, 0.0f);
      // Two different words can share one of the 64 slots, and std::hash values differ between
      // standard libraries, so no test should depend on a slot or on an exact similarity between
      // different texts.
      for (const auto& token : tokenize_text(text, true)) v[std::hash<std::string>{}(token) % 64] += 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

retakes::Segment segment(const std::string& text, double start, double end) {
  return testing::segment_for(text, start, end);
}

class CleanerResponseTest : public ::testing::Test {
 protected:
  // Reset comes before the runner is installed, since a backend kept from an earlier test in the
  // same process could otherwise be reused.
  void SetUp() override {
    semantic_embed::reset_for_tests();
    // The factory ignores both arguments, so the model name "hashed-words" in the options need not
    // exist anywhere.
    semantic_embed::set_runner_factory_for_tests(
        [](const std::string&, const std::string&) { return std::make_shared<HashedWordsRunner>(); });
  }
  void TearDown() override { semantic_embed::reset_for_tests(); }
  // Overrides are written last, so a test can replace even the three semantic settings given here.
  static Json options(const Json& overrides = Json::object()) {
    Json o = testing::options_with({{"retakeSemanticEnabled", true},
                                    {"retakeSemanticBackend", "sbert"},
                                    {"retakeSemanticModel", "hashed-words"}});
    for (const auto& [key, value] : overrides.items()) o[key] = value;
    return o;
  }
};

// Lists keys in iteration order. The order checks need a Json type that keeps insertion order; a
// sorting one would put "phrasesTotal" before "pipeline".
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST_F(CleanerResponseTest, SummaryKeysFollowTheAnswerOrder) {
  const std::vector<retakes::Segment> segments = {segment("мы сегодня поедем на дачу к бабушке", 0.0, 3.0),
                                                  segment("мы сегодня поедем на дачу к бабушке", 4.0, 7.0)};
  // The summary is copied, not bound by reference, because it is part of a temporary result that
  // is gone after this statement. Both debug options are on since the table includes the debug
  // samples.
  const Json summary = clean_segments_semantically(
      segments, options({{"retakeDebug", true}, {"retakeBadTakesLog", true}}))["summary"];
  const std::vector<std::string> table = {
      "pipeline", "phrasesTotal", "phrasesRemoved", "wordsTotal", "wordsRemoved", "similarityThreshold",
      "lexicalGapSec", "phraseGapSec", "phraseMinWords", "phraseShortTailMergeWords", "tailAttachCount",
      "speechBlockCount", "microCutMinSec", "handleMs", "lexicalGate", "semanticGate", "comparisons",
      "repCentroidChecks", "backendAvailable", "backendTypeAttempted", "backendError", "backendTraceHint",
      "semanticEnabled", "strictMode", "retakeDisfluencyEnabled", "lexicalRequested",
      "lexicalEnabledEffective", "lexicalVetoEnabled", "debugEnabled", "badTakesLogEnabled",
      "keptPhrasesCount", "lexicalCutsCount", "lexicalCutsRawCount", "semanticCutsCount",
      "intraRepeatRangesCount", "intraRepeatRemovedWordsCount", "intraRepeatStats", "lexicalSamples",
      "semanticSamples", "removedNoRangeCount", "removedNoRangeSamples", "removedNoRangeDebug", "harshCuts",
      "alerts", "stubDiagnostics", "rangeSources", "phraseSamples", "rawSemanticRangesSample",
      "keptPhraseSamples", "clampStats", "groupStats", "candidateStats", "pass2Stats", "diagnosticsBudget",
      "highConfidenceTieLastPass", "diagnostics", "diagnosticsV2",
      // Debug samples, then the per-phrase and per-group explanations.
      "phraseBuildSamples", "mergedRangesSample", "handledRangesSample", "finalRangesSample",
      "phraseDecisions", "uniquePhraseDroppedCount", "fragmentKeptOverFullCount", "groupDetails",
      "groupLinks", "removedWords", "globalDedupStats", "residualDuplicates"};
  const std::vector<std::string> keys = keys_of(summary);
  // Must hold before the iterator arithmetic below, which would run past the end of a shorter
  // list.
  ASSERT_GE(keys.size(), table.size());
  // Only the leading keys are compared. New keys after "residualDuplicates" pass; one inserted,
  // renamed or moved before it fails.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<long>(table.size())), table);

  EXPECT_EQ(keys_of(summary["residualDuplicates"]),
            (std::vector<std::string>{"count", "thresholds", "reasonBreakdown", "samples"}));
  EXPECT_EQ(
      keys_of(summary["phraseDecisions"][0]),
      (std::vector<std::string>{"index", "groupId", "removed", "keepReason", "start", "end", "text",
                                "wordCount", "duration", "tailHasTerminalPunct", "tailFragmentLike",
                                "tailIncomplete", "tailLastWord", "tailQualityScore", "keepScoreBreakdown"}));
  // The debug form of the global pass record is the whole record with the collapsed groups added.
  EXPECT_TRUE(summary["globalDedupStats"].contains("invariantBlockedPairTraces"));
  EXPECT_TRUE(summary["globalDedupStats"].contains("collapsedGroupIds"));
}

// Two long kept phrases that share a single word and no n-gram. Whether the residual scan names
// them depends only on the n-gram minimum: at 0 every pair of long enough phrases carries the
// n-gram signal, so the scan must not skip pairs for sharing too few tokens.
TEST_F(CleanerResponseTest, ResidualScanHonoursAnNgramMinimumThatNeedsNoSharedNgram) {
  // Nine words each, with just "причала" in common, and 26 s of silence between them.
  const std::vector<retakes::Segment> segments = {
      segment("старый рыбак медленно чинил порванные сети возле деревянного причала", 0.0, 4.0),
      segment("молодая художница весело рисовала яркие цветы напротив каменного причала", 30.0, 34.0)};
  struct Case {
    double ngram2_min;
    long long expected_count;
  };
  // The n-gram overlap of this pair is 0.0, which falls short of 0.72 but meets a minimum of 0.0,
  // so the expected count goes from 0 to 1.
  for (const Case& c : {Case{0.72, 0}, Case{0.0, 1}}) {
    SCOPED_TRACE(c.ngram2_min);
    // Global dedup is off so that it cannot remove one of the phrases before the residual scan
    // sees the pair.
    const Json summary =
        clean_segments_semantically(segments, options({{"retakeResidualNgram2Min", c.ngram2_min},
                                                       {"retakeDebug", true},
                                                       {"retakeGlobalDedupEnabled", false}}))["summary"];
    // Guards the premise: with fewer than two kept phrases the count would be 0 and the first row
    // would pass for the wrong reason.
    ASSERT_EQ(summary["keptPhrasesCount"], 2);
    const Json& residual = summary["residualDuplicates"];
    EXPECT_EQ(residual["count"], c.expected_count) << residual.dump();
    // A count of 0 leaves no sample to index below.
    if (c.expected_count == 0) continue;
    EXPECT_EQ(residual["reasonBreakdown"], (Json{{"window_exceeded", 1}}));
    const Json& pair = residual["samples"][0];
    EXPECT_EQ(pair["overlap"], 1);
    EXPECT_EQ(pair["ngram2Overlap"], 0.0);
    EXPECT_EQ(pair["partialDetail"], (Json{{"reason", "skipped"}}));
  }
}

// A tail is incomplete only without final punctuation, and then when it is fragment-like, a stop
// word, or a short word closing a short phrase (both limits read from the options).
TEST_F(CleanerResponseTest, PhraseDecisionsMarkIncompleteTails) {
  struct Case {
    const char* text;
    Json overrides;
    bool incomplete;
  };
  // "дачу" has four letters and closes four words: incomplete by default, complete once the letter
  // limit is 3. "день" also has four letters but closes ten words, so it is complete until the
  // word limit is raised to 12. The rows therefore expect a default word limit of at least 4 and
  // below 10.
  const Case cases[] = {
      {"мы поедем к бабушке и", Json::object(), true},
      {"мы поедем к бабушке и.", Json::object(), false},
      {"мы поедем на дачу", Json::object(), true},
      {"мы поедем на дачу", Json{{"retakeTailQualityShortTokenMaxChars", 3}}, false},
      {"мы поедем к любимой бабушке", Json::object(), false},
      {"мы поедем на дачу к бабушке в этот тёплый день", Json::object(), false},
      {"мы поедем на дачу к бабушке в этот тёплый день", Json{{"retakeTailQualityShortWordMaxWords", 12}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.overrides.dump());
    // The second segment starts 17 s after the first ends and forms a phrase of its own, which
    // leaves the tested text alone at index 0.
    const std::vector<retakes::Segment> segments = {
        segment(c.text, 0.0, 3.0), segment("завтра утром начнется большой футбольный матч", 20.0, 23.0)};
    const Json summary = clean_segments_semantically(segments, options(c.overrides))["summary"];
    ASSERT_EQ(summary["phraseDecisions"].size(), 2u);
    const Json& decision = summary["phraseDecisions"][0];
    EXPECT_EQ(decision["text"], c.text);
    EXPECT_EQ(decision["tailIncomplete"], c.incomplete);
    // Looking at the last byte is enough for Cyrillic UTF-8 text: '.' is one ASCII byte and cannot
    // be part of a longer character.
    EXPECT_EQ(decision["tailHasTerminalPunct"], std::string(c.text).back() == '.');
  }
}

// The earlier take goes and held a word ("старую") that the kept take lacks: one unique drop,
// unless the options ask for more missing words (0 reads as the default of 1).
TEST_F(CleanerResponseTest, CountsRemovedTakesWithWordsTheKeepLacks) {
  // The first two are takes of one sentence, with eight and seven words; the third is unrelated.
  const std::vector<retakes::Segment> segments = {
      segment("мы сегодня поедем на старую дачу к бабушке", 0.0, 3.0),
      segment("мы сегодня поедем на дачу к бабушке", 4.0, 7.0),
      segment("завтра утром начнется большой футбольный матч", 20.0, 23.0)};
  struct Case {
    long long min_tokens;
    long long expected;
  };
  // One word is missing from the kept take. That reaches a minimum of 1, also when 0 is given, but
  // not a minimum of 2.
  for (const Case& c : {Case{1, 1}, Case{0, 1}, Case{2, 0}}) {
    SCOPED_TRACE(c.min_tokens);
    const Json summary = clean_segments_semantically(
        segments, options({{"retakeDiagnosticsUniqueDropMinTokens", c.min_tokens}}))["summary"];
    // The count below has a meaning only if the earlier take really went and the later one stayed.
    ASSERT_EQ(summary["phraseDecisions"][0]["removed"], true);
    ASSERT_EQ(summary["phraseDecisions"][1]["removed"], false);
    EXPECT_EQ(summary["uniquePhraseDroppedCount"], c.expected);
    // The same number appears under a second name in the diagnostics, and the two must agree.
    EXPECT_EQ(summary["diagnostics"]["unique_phrase_dropped_count"], c.expected);
    // The kept take has seven of the eight words, which does not count as a fragment kept over a
    // full take.
    EXPECT_EQ(summary["fragmentKeptOverFullCount"], 0);
    EXPECT_TRUE(summary["diagnostics"]["collapsedGroupIds"].empty());
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
