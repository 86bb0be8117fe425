#include "cleaner/phrases.hpp"

#include <gtest/gtest.h>

#include "cleaner/semantic_phrases.hpp"

namespace sonotrim::cleaner {
namespace {

Json word(const std::string& text, Json start, Json end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

std::vector<std::size_t> phrase_sizes(const Json& phrases) {
  std::vector<std::size_t> out;
  for (const auto& p : phrases) out.push_back(p["words"].size());
  return out;
}

TEST(PhraseWordsTest, FlattenMovesSegmentRelativeTimesAndSkipsBadWords) {
  const Json segments = Json::array(
      {Json{{"start", 10.0},
            {"words", Json::array({word(" привет ", 3.2, 3.5), word("мир", 9.5, 9.9), word("  ", 11.0, 11.2),
                                   Json{{"word", "без"}, {"end", 12.0}}, Json{{"word", "ничего"}},
                                   Json{{"start", 12.5}}, "не запись"})}},
       "не сегмент", Json{{"words", Json::array({word("два", 0.5, nullptr)})}}});
  const Json words = flatten_words(segments);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], (Json{{"word", "привет"}, {"start", 13.2}, {"end", 13.5}, {"segment_index", 0}}));
  EXPECT_EQ(words[1]["start"], 9.5);   // within 1.0 s of the segment start: not moved
  EXPECT_EQ(words[2]["start"], 12.0);  // start recovered from the end
  EXPECT_EQ(words[3]["segment_index"], 2);
  EXPECT_TRUE(words[3]["end"].is_null());
}

TEST(PhraseWordsTest, NormalisationRepairsTimingsAndCountsEveryRepair) {
  const Json words = Json::array({
      word("b", 0.53, 0.9),     // starts before the previous word's end: moved to it
      word("a", 0.5, 0.52),     // too short: stretched to 0.55 s, past b's start
      word("c", 2.0, nullptr),  // no end, next word 0.1 s later: ends at the next start
      word("d", 2.1, 4.1),      // 2.0 s long, next word 3.0 s later: cut to 1.2 s
      word("e", 5.1, 5.1),      // zero length, last word: fallback duration
      Json{{"word", "f"}},      // no time at all: dropped
      word("g", -0.3, 0.2),     // negative start
      Json{{"text", "h"}, {"start", 6.0}, {"end", 6.01}},  // shorter than the minimum
  });
  Json diag = Json{{"enabled", true}, {"totalWords", 8}, {"wordMaxDurationSec", 1.2}};
  const Json out = normalize_word_timings(words, 1.2, 0.16, 0.05, &diag);
  ASSERT_EQ(out.size(), 7u);
  const std::vector<std::string> order = {"g", "a", "b", "c", "d", "e", "h"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(out[i]["word"], order[i]);
  auto near = [](const Json& v, double x) { return std::abs(v.get<double>() - x) < 1e-9; };
  EXPECT_TRUE(near(out[0]["start"], 0.0));
  EXPECT_TRUE(near(out[1]["end"], 0.55));
  EXPECT_TRUE(near(out[2]["start"], 0.55));  // b starts at a's end
  EXPECT_TRUE(near(out[3]["end"], 2.1));     // c: 0.1 s, less than the fallback
  EXPECT_TRUE(near(out[4]["end"], 3.3));     // d: 1.2 s
  EXPECT_TRUE(near(out[5]["end"], 5.26));    // e: fallback 0.16 s
  EXPECT_TRUE(near(out[6]["end"], 6.05));    // h: minimum 0.05 s
  EXPECT_EQ(out[6]["text"], "h");            // other fields are kept

  EXPECT_EQ(diag["droppedNoStartCount"], 1);
  EXPECT_EQ(diag["negativeStartClampedCount"], 1);
  EXPECT_EQ(diag["startsClampedToPrevEndCount"], 1);
  EXPECT_EQ(diag["recoveredInvalidEndCount"], 2);
  EXPECT_EQ(diag["wordsClampedTooLong"], 1);
  EXPECT_EQ(diag["wordsClampedToNextStart"], 0);
  EXPECT_EQ(diag["clampedWordsCount"], 2);
  EXPECT_EQ(diag["unresolvedNextStartOverlapCount"], 1);
  EXPECT_EQ(diag["tooLongWordsCount"], 1);
  EXPECT_EQ(diag["maxWordDurationBefore"], 2.0);
  EXPECT_EQ(diag["maxWordDurationAfter"], 1.2);
  EXPECT_EQ(diag["normalizedWordsCount"], 7);
  EXPECT_EQ(diag["totalWords"], 8);
  EXPECT_EQ(diag["samplesTooLong"][0]["old_end"], 4.1);
  EXPECT_EQ(diag["samplesRecoveredInvalid"].size(), 3u);
  EXPECT_EQ(diag["samplesRecoveredInvalid"][0]["reason"], "missing_start");
  // Keys already present keep their place; the rest follow in the record's order.
  EXPECT_EQ(diag.begin().key(), "enabled");
  EXPECT_EQ(std::next(diag.begin(), 2).key(), "wordMaxDurationSec");

  // A word ending past the next start is pulled back to it; without a following word the
  // fallback is the full 0.16 s.
  Json d2 = Json::object();
  const Json overlap =
      normalize_word_timings(Json::array({word("x", 0.0, 0.5), word("y", 0.3, 0.6)}), 1.2, 0.16, 0.05, &d2);
  EXPECT_TRUE(near(overlap[0]["end"], 0.3));
  EXPECT_EQ(d2["wordsClampedToNextStart"], 1);
  const Json alone = normalize_word_timings(Json::array({word("x", 1.0, nullptr)}), 1.2, 0.16, 0.05);
  EXPECT_TRUE(near(alone[0]["end"], 1.16));
  // A limit of 0 takes its default.
  const Json zero = normalize_word_timings(Json::array({word("x", 0.0, 3.0)}), 0.0, 0.0, 0.0);
  EXPECT_TRUE(near(zero[0]["end"], 1.2));
}

TEST(PhraseBuildTest, SplitsAtPausesAndSentenceEnds) {
  struct Case {
    const char* name;
    Json words;
    std::vector<std::size_t> sizes;
  };
  // min_words 1 and no short-group merge, so only the split rule shows.
  const std::vector<Case> cases = {
      {"pause above the break", Json::array({word("a", 0.0, 0.2), word("b", 0.85, 1.0)}), {1, 1}},
      {"pause equal to the break", Json::array({word("a", 0.0, 0.4), word("b", 1.0, 1.2)}), {2}},
      {"sentence end then a short pause", Json::array({word("a.", 0.0, 0.2), word("b", 0.3, 0.5)}), {1, 1}},
      {"sentence end without a pause", Json::array({word("a?", 0.0, 0.2), word("b", 0.2, 0.5)}), {2}},
      {"overlapping word after a long word", Json::array({word("a", 0.0, 2.0), word("b", 1.5, 2.5)}), {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phrase_sizes(build_phrases(c.words, 0.6, 1, 0)), c.sizes) << c.name;
  }
  const Json built =
      build_phrases(Json::array({word("Привет,", 0.0, 0.3), word("мир!", 0.4, 0.7)}), 0.6, 1, 0);
  EXPECT_EQ(built[0]["text"], "Привет, мир!");
  EXPECT_EQ(built[0]["start"], 0.0);
  EXPECT_EQ(built[0]["end"], 0.7);
}

TEST(PhraseBuildTest, MergesShortGroupsAndCarriesSmallLeadingGroups) {
  // Groups of 5, 2 and 1 words (pauses of 1 s between them): one phrase of 8, two tail attaches.
  Json words = Json::array();
  double t = 0.0;
  for (int group : {5, 2, 1}) {
    for (int i = 0; i < group; ++i, t += 0.3) words.push_back(word("w", t, t + 0.2));
    t += 1.0;
  }
  Json stats = Json{{"tailAttachCount", 0}};
  EXPECT_EQ(phrase_sizes(build_phrases(words, 0.6, 2, 2, &stats)), (std::vector<std::size_t>{8}));
  EXPECT_EQ(stats["tailAttachCount"], 2);

  // A first group of one word cannot merge backwards: carried into the next group of 4.
  Json lead = Json::array({word("a", 0.0, 0.2)});
  for (int i = 0; i < 4; ++i) lead.push_back(word("b", 2.0 + 0.3 * i, 2.2 + 0.3 * i));
  EXPECT_EQ(phrase_sizes(build_phrases(lead, 0.6, 2, 2)), (std::vector<std::size_t>{5}));
  // Too-small groups alone become one group; with min_words 3 a small group joins the previous one.
  EXPECT_EQ(phrase_sizes(build_phrases(Json::array({word("a", 0.0, 0.2)}), 0.6, 2, 0)),
            (std::vector<std::size_t>{1}));
  Json three =
      Json::array({word("a", 0.0, 0.2), word("b", 0.3, 0.5), word("c", 0.6, 0.8), word("d", 2.0, 2.2),
                   word("e", 2.3, 2.5), word("f", 4.0, 4.2), word("g", 4.3, 4.5), word("h", 4.6, 4.8)});
  EXPECT_EQ(phrase_sizes(build_phrases(three, 0.6, 3, 0)), (std::vector<std::size_t>{5, 3}));
  EXPECT_TRUE(build_phrases(Json::array(), 0.6).empty());
}

TEST(PhraseBuildTest, BuildsWithinSpeechBlocks) {
  const Json blocks = Json::array({Json::array({0.0, 2.0}), Json::array({3.0, 6.0}), "bad"});
  EXPECT_EQ(assign_block_id(1.5, 3.5, blocks), 0);  // 0.5 s in each: the first wins
  EXPECT_EQ(assign_block_id(1.8, 3.5, blocks), 1);  // 0.2 s vs 0.5 s
  EXPECT_EQ(assign_block_id(2.2, 2.8, blocks), std::nullopt);
  EXPECT_EQ(assign_block_id(1.0, 1.0, blocks), std::nullopt);
  EXPECT_EQ(assign_block_id(nullptr, 1.0, blocks), std::nullopt);
  EXPECT_EQ(assign_block_id(1.0, 1.5, blocks), 0);

  // Words in block 0, between blocks, and in block 1; gaps stay under the break throughout.
  const Json words = Json::array({word("a", 0.0, 0.5), word("b", 0.6, 1.0), word("c", 2.1, 2.4),
                                  word("d", 2.5, 2.9), word("e", 3.2, 3.5), word("f", 3.6, 4.0)});
  Json stats = Json{{"tailAttachCount", 0}};
  const Json phrases = build_phrases_with_blocks(words, blocks, 0.6, 2, 2, &stats);
  ASSERT_EQ(phrases.size(), 3u);
  EXPECT_EQ(phrases[0]["block_id"], 0);
  EXPECT_TRUE(phrases[1]["block_id"].is_null());
  EXPECT_EQ(phrases[1]["text"], "c d");
  EXPECT_EQ(phrases[2]["block_id"], 1);
  EXPECT_EQ(phrases[2]["words"][0]["block_id"], 1);
  EXPECT_TRUE(phrases[1]["words"][0]["block_id"].is_null());
}

TEST(PhraseBuildTest, PreparesSortedPhrasesWithTokens) {
  const Json built = Json::array({
      Json{{"text", "Вторая фраза"},
           {"start", 5.0},
           {"end", 6.0},
           {"words", Json::array({word("x", 5.0, 6.0)})}},
      Json{{"text", " Первые слова. "},
           {"start", 1.0},
           {"end", 2.0},
           {"words", Json::array({word("x", 1.0, 2.0)})},
           {"block_id", 3}},
      Json{{"text", "нет конца"}, {"start", 1.0}, {"words", Json::array({word("x", 1.0, 2.0)})}},
      Json{{"text", "наоборот"}, {"start", 3.0}, {"end", 2.0}, {"words", Json::array({word("x", 1.0, 2.0)})}},
      Json{{"text", ""}, {"start", 3.0}, {"end", 4.0}, {"words", Json::array({word("x", 1.0, 2.0)})}},
      Json{{"text", "без слов"}, {"start", 3.0}, {"end", 4.0}, {"words", Json::array()}},
  });
  const auto phrases = prepare_phrases_for_grouping(built);
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(phrases[0].index, 1);
  EXPECT_EQ(phrases[0].text, "Первые слова.");
  EXPECT_EQ(phrases[0].block_id, 3);
  EXPECT_DOUBLE_EQ(phrases[0].duration, 1.0);
  EXPECT_EQ(phrases[0].tokens, (TokenList{"первые", "слова"}));
  EXPECT_EQ(phrases[0].morph_tokens, (TokenList{"первы", "слов"}));
  EXPECT_TRUE(phrases[0].morph_tokens_set.contains("слов"));
  EXPECT_EQ(phrases[1].index, 0);
  EXPECT_FALSE(phrases[1].block_id.has_value());

  const Json json = phrase_json(phrases[0]);
  EXPECT_EQ(json["block_id"], 3);
  EXPECT_EQ(json["wordCount"], 1);
  EXPECT_EQ(json["tokensSet"], Json::array({"первые", "слова"}));

  EXPECT_EQ(build_phrase_build_samples(phrases, true, 1).dump(),
            R"([{"index":0,"start":1.0,"end":2.0,"wordCount":1,"text":"Первые слова."}])");
  EXPECT_TRUE(build_phrase_build_samples(phrases).empty());
  EXPECT_TRUE(build_phrase_build_samples(phrases, true, -2).empty());
}

TEST(PhraseVectorsTest, MeanAndNormalise) {
  EXPECT_EQ(mean_vector({{1.0, 2.0}, {3.0, 4.0}, {9.0}}), (semantic_embed::EmbeddingVector{2.0, 3.0}));
  EXPECT_TRUE(mean_vector({{}, {1.0}}).empty());
  EXPECT_TRUE(mean_vector({}).empty());
  EXPECT_EQ(normalize_vector({3.0, 4.0}), (semantic_embed::EmbeddingVector{0.6, 0.8}));
  EXPECT_EQ(normalize_vector({0.0, 0.0}), (semantic_embed::EmbeddingVector{0.0, 0.0}));
  EXPECT_TRUE(normalize_vector({}).empty());

  Json samples = Json::array();
  for (int i = 0; i < 5; ++i) append_limited_sample(&samples, i, 3);
  EXPECT_EQ(samples, Json::array({0, 1, 2}));
  append_limited_sample(nullptr, 1);  // an absent list is left alone
}

}  // namespace
}  // namespace sonotrim::cleaner
