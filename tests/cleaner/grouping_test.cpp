/*
 * Runs the grouping on short phrase lists with chosen vectors and checks both the groups and the
 * records that explain them. Texts go through the real preparation step, and the vectors, when
 * given, follow the phrase order. The result holds one link for each phrase after the first, so
 * link k describes phrase k + 1 and says which earlier phrase it was compared with and how that
 * ended. Most tests go through `group`, which fixes the similarity threshold at 0.67; the last one
 * calls group_phrases itself to pass a sample limit.
 */
#include "cleaner/grouping.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "driver_test_support.hpp"

namespace sonotrim::cleaner {
namespace {

using testing::make_phrases;
using testing::with_cosine;
using Vectors = std::vector<semantic_embed::EmbeddingVector>;

// The variant keeps the first three words and rearranges the rest. The other text changes only the
// last word, so each side has one word of its own while five of six bigrams are shared.
const char* kTrip = "мы сегодня поедем на дачу к бабушке";
const char* kTripVariant = "мы сегодня поедем к бабушке за город";
const char* kTripOther = "мы сегодня поедем на дачу к дедушке";

GroupingResult group(const std::vector<Phrase>& phrases, const Vectors& vectors,
                     const Json& options = testing::options_with(), long long max_size = 10) {
  return group_phrases(phrases, vectors, 0.67, 15.0, max_size, options, Json::object());
}

TEST(PhraseGroupingTest, NoPhrasesGiveEmptyResultsWithEveryStatistic) {
  const GroupingResult result = group({}, {});
  EXPECT_TRUE(result.groups.empty());
  EXPECT_EQ(result.comparisons, 0);
  EXPECT_TRUE(result.group_links.empty());
  const Json& stats = result.candidate_stats;
  // The exact count makes this test fail when a statistic is added or dropped, so it has to be
  // updated together with the set of keys.
  ASSERT_EQ(stats.size(), 16u);
  for (const auto& [key, value] : stats.items()) {
    if (value.is_number())
      EXPECT_EQ(value, 0) << key;
    else
      EXPECT_TRUE(value.empty()) << key;
  }
}

// A link reason and a reject reason can occur together: the candidate may fail on meaning while
// the link is made on other grounds, such as time overlap. An absent cosine means no vectors are
// passed at all, and an absent effective similarity means that value is not checked.
struct PairCase {
  const char* name;
  const char* second_text;
  double second_start;  // the first take spans [0, 3]
  std::optional<double> cosine;
  Json options;
  std::size_t groups;
  const char* link_reason;
  const char* reject_reason;  // of the last candidate examined, or null
  std::optional<double> effective_similarity;
};

TEST(PhraseGroupingTest, PairLinkingFollowsSimilarityEvidenceAndTime) {
  // With the forced n-gram link on, the long-gap pair joins in spite of its missing text evidence.
  // Switching it off lets the refusal show in the groups.
  const Json no_forced = testing::options_with({{"retakeForcedNgramEnabled", false}});
  // The gap is the second start minus 3. A start of 15 gives 12 s, which already asks for more
  // text evidence. A start of 19 gives 16 s, which lowers 0.75 to 0.71, still above 0.67. A cosine
  // of 0.66 falls just under the threshold, so the candidate has no reject reason and yet the
  // phrases stay apart; 0.60 is rejected outright.
  const std::vector<PairCase> cases = {
      {"similar and worded alike", kTripVariant, 4.0, 0.80, testing::options_with(), 1, "similarity", nullptr,
       0.8},
      {"soft band stops the search without joining", kTripVariant, 4.0, 0.66, testing::options_with(), 2,
       "gap_only", nullptr, 0.66},
      {"below the soft threshold", kTripVariant, 4.0, 0.60, testing::options_with(), 2, "gap_only",
       "below_threshold", std::nullopt},
      {"time overlap joins without vectors", "совсем другие слова без общего смысла", 2.5, std::nullopt,
       testing::options_with(), 1, "overlap", "no_similarity", std::nullopt},
      {"long gap: each side holds a word the other lacks", kTripOther, 15.0, 0.9, no_forced, 2, "gap_only",
       "insufficient_text_evidence_long_gap_unique", std::nullopt},
      {"long gap: shared bigrams force the link", kTripOther, 15.0, 0.9, testing::options_with(), 1,
       "forced_ngram", "insufficient_text_evidence_long_gap_unique", std::nullopt},
      {"gap penalty lowers a distant take", kTrip, 19.0, 0.75, testing::options_with(), 1, "similarity",
       nullptr, 0.71},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto phrases =
        make_phrases({{kTrip, 0.0, 3.0}, {c.second_text, c.second_start, c.second_start + 3.0}});
    Vectors vectors;
    if (c.cosine) vectors = {with_cosine(1.0), with_cosine(*c.cosine)};
    const GroupingResult result = group(phrases, vectors, c.options);
    EXPECT_EQ(result.groups.size(), c.groups);
    ASSERT_EQ(result.group_links.size(), 1u);
    const Json& link = result.group_links[0];
    EXPECT_EQ(link["reason"], c.link_reason);
    // With only two phrases, one group means they were joined and two groups mean they were not.
    EXPECT_EQ(link["sameGroup"], c.groups == 1);
    if (c.reject_reason) {
      EXPECT_EQ(link["candidate"]["rejectReason"], c.reject_reason);
    } else {
      EXPECT_TRUE(link["candidate"]["rejectReason"].is_null());
    }
    if (c.effective_similarity) {
      EXPECT_NEAR(link["effectiveSimilarity"].get<double>(), *c.effective_similarity, 1e-3);
    }
  }
}

TEST(PhraseGroupingTest, BlockBoundaryAndShortBridgeLabelTheLink) {
  // An unset block id leaves the phrase without a speech block. A null decision or reject reason
  // stands for JSON null in the link.
  struct Case {
    const char* name;
    const char* second_text;
    double second_start;  // the first take spans [0, 3]
    std::optional<long long> first_block, second_block;
    const char* decision;  // nullptr: none
    const char* reject_reason;
    bool bridge_short;
  };
  // A start of 30 leaves 27 s, too far for any candidate to be examined. Different blocks are then
  // named as the cause, while within one block both fields stay null. The short phrase follows
  // after 1 s in one case and 2 s in the other, and the bridge limit lies between them. The bridge
  // flag is only a label here: the groups stay separate either way.
  const std::vector<Case> cases = {
      {"beyond the link gap in another speech block", kTrip, 30.0, 0, 1, "reject_block", "block_boundary",
       false},
      {"beyond the link gap in the same block", kTrip, 30.0, 0, 0, nullptr, nullptr, false},
      {"a short phrase close after", "да вот", 4.0, std::nullopt, std::nullopt, "reject_semantic",
       "below_threshold", true},
      {"a short phrase beyond the bridge gap", "да вот", 5.0, std::nullopt, std::nullopt, "reject_semantic",
       "below_threshold", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phrases = make_phrases({{kTrip, 0.0, 3.0}, {c.second_text, c.second_start, c.second_start + 1.0}});
    phrases[0].block_id = c.first_block;
    phrases[1].block_id = c.second_block;
    // Unrelated meanings: no candidate joins by similarity.
    const GroupingResult result = group(phrases, {testing::at_angle(0), testing::at_angle(90)});
    EXPECT_EQ(result.groups.size(), 2u);
    ASSERT_EQ(result.group_links.size(), 1u);
    const Json& link = result.group_links[0];
    // A JSON string cannot be built from a null character pointer, so null is turned into JSON
    // null first.
    auto text_or_null = [](const char* text) { return text ? Json(text) : Json(nullptr); };
    EXPECT_EQ(link["decision"], text_or_null(c.decision));
    EXPECT_EQ(link["rejectReason"], text_or_null(c.reject_reason));
    EXPECT_EQ(link["sameGroup"], false);
    EXPECT_EQ(link["bridgeShort"], c.bridge_short);
    // Beyond the link gap no candidate is examined; the fallback predecessor is the phrase before.
    EXPECT_EQ(link["prevIndex"], 0);
    EXPECT_EQ(link["bestFallbackUsed"], link["candidateChecks"].get<long long>() > 0);
  }
}

TEST(PhraseGroupingTest, ShortPhrasesNeedTheBoostedThreshold) {
  // Both texts are the same, so shared bigrams could link them whatever the vectors say. The
  // forced link is off to leave the decision to the similarity.
  const Json options = testing::options_with({{"retakeForcedNgramEnabled", false}});
  const auto phrases = make_phrases({{"поедем на дачу", 0.0, 1.0}, {"поедем на дачу", 1.5, 2.5}});
  // Short phrases: threshold 0.67 + 0.05 = 0.72, soft band from 0.70.
  const GroupingResult soft = group(phrases, {with_cosine(1.0), with_cosine(0.705)}, options);
  // 0.705 lies between 0.70 and 0.72: the candidate is accepted, yet the phrases are not joined.
  // So "accept" in a link does not by itself mean the same group. At 0.725 the boosted threshold
  // is passed and they join.
  EXPECT_EQ(soft.groups.size(), 2u);
  EXPECT_EQ(soft.group_links[0]["decision"], "accept");
  EXPECT_NEAR(soft.group_links[0]["threshold"].get<double>(), 0.72, 1e-9);
  EXPECT_EQ(group(phrases, {with_cosine(1.0), with_cosine(0.725)}, options).groups.size(), 1u);
}

TEST(PhraseGroupingTest, GroupsStopAtTheMaximumSize) {
  // Eleven identical takes, 1 s apart, would all belong together; only the size limit of 10 can
  // split them. The last one, index 10, has to open a new group in spite of a perfect match.
  std::vector<testing::TakeSpec> takes;
  Vectors vectors;
  for (int i = 0; i < 11; ++i) {
    takes.push_back({kTrip, i * 4.0, i * 4.0 + 3.0});
    vectors.push_back(with_cosine(1.0));
  }
  const GroupingResult result = group(make_phrases(takes), vectors);
  ASSERT_EQ(result.groups.size(), 2u);
  EXPECT_EQ(result.groups[0].size(), 10u);
  EXPECT_EQ(result.groups[1], (PhraseGroup{10}));
}

// Phrase 3 matches the older group {0, 1}, but phrase 2 has opened a group of its own in between.
// Joining the older group takes {2} along, which needs room for all four phrases.
TEST(PhraseGroupingTest, LinkToAnOlderGroupPullsTheCurrentGroupAlongWhenItFits) {
  const char* other = "завтра утром начнется большой футбольный матч";
  const auto phrases =
      make_phrases({{kTrip, 0.0, 3.0}, {kTrip, 3.5, 6.5}, {other, 7.0, 10.0}, {kTrip, 10.5, 13.5}});
  const Vectors vectors = {testing::at_angle(0), testing::at_angle(0), testing::at_angle(90),
                           testing::at_angle(0)};
  const GroupingResult merged = group(phrases, vectors);
  ASSERT_EQ(merged.groups.size(), 1u);
  EXPECT_EQ(merged.groups[0], (PhraseGroup{0, 1, 2, 3}));
  // The link names phrase 1, the later of the two equally similar members of the older group.
  EXPECT_EQ(merged.group_links[2]["prevIndex"], 1);
  EXPECT_EQ(merged.group_links[2]["candidate"]["source"], "anchor");

  // Without room for the pulled group the take joins the current group instead.
  const GroupingResult capped = group(phrases, vectors, testing::options_with(), 2);
  ASSERT_EQ(capped.groups.size(), 2u);
  EXPECT_EQ(capped.groups[0], (PhraseGroup{0, 1}));
  EXPECT_EQ(capped.groups[1], (PhraseGroup{2, 3}));
}

TEST(PhraseGroupingTest, PartialChannelChecksEarlierPhrasesOutsideThePoolAndCapsSamples) {
  const std::vector<const char*> texts = {"красная машина стоит у дома",    "синий автобус едет по улице",
                                          "зеленое дерево растет в саду",   "белый кот спит на диване",
                                          "черная собака бежит через поле", "желтая птица поет на ветке"};
  std::vector<testing::TakeSpec> takes;
  for (std::size_t i = 0; i < texts.size(); ++i) takes.push_back({texts[i], i * 4.0, i * 4.0 + 3.0});
  // No vectors are passed, so similarity cannot link anything and the wording check is left to
  // decide. The limit of 3 is lower than the number of checks, so the cap on samples is reached.
  const GroupingResult result = group_phrases(make_phrases(takes), {}, 0.67, 15.0, 10,
                                              testing::options_with(), Json{{"partialSampleLimit", 3}});
  const Json& stats = result.candidate_stats;
  // Phrase p walks back over p - 2 phrases (p - 1 is already in the pool as the current group).
  EXPECT_EQ(stats["partialChecked"], 10);
  // Six phrases give 0 + 1 + 2 + 3 + 4 = 10 checks, all of them rejected. The counters keep the
  // full 10, while the sample and example lists stop at 3.
  EXPECT_EQ(stats["partialRejected"], 10);
  EXPECT_EQ(stats["partialRejectReasons"], (Json{{"below_partial_threshold", 10}}));
  EXPECT_EQ(stats["partialTopRejectReasons"], stats["partialRejectReasons"]);
  EXPECT_EQ(stats["partialScoreRejected"], 10);
  EXPECT_EQ(stats["partialSamples"].size(), 3u);
  ASSERT_EQ(stats["partialExamples"].size(), 3u);
  EXPECT_EQ(stats["partialExamples"][0]["reason"], "below_partial_threshold");
  // Bucket names are not fixed by this test; it only asks that the counts add up to the ten scored
  // pairs.
  long long hist = 0;
  for (const auto& [bucket, count] : stats["partialScoreHist"].items()) hist += count.get<long long>();
  EXPECT_EQ(hist, 10);
  // Each of the five phrases after the first records one candidate refused for want of vectors.
  EXPECT_EQ(stats["rejectReasons"], (Json{{"no_vectors", 5}}));
  EXPECT_EQ(result.groups.size(), 6u);
}

}  // namespace
}  // namespace sonotrim::cleaner
