/*
 * Checks the figures that judge how a phrase ends and the log that records why phrases were
 * removed. Phrases are built from plain text with evenly spaced words, then passed through the
 * tail flags to the score, which takes the flags as input. The memoising wrapper and the removal
 * log are both given a pointer to the test's phrase vector and address phrases by index. Expected
 * scores are exact sums under the default settings, so a changed default shows up here.
 */
#include "cleaner/tail_measures.hpp"

#include <gtest/gtest.h>

#include "cleaner/removal_provenance.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

// A prepared phrase whose words are the blank-separated parts of the text, 0.3 s each.
Phrase phrase_of(const std::string& text, double start = 0.0) {
  // Word times run on from the start: "мы пошли и" from 3.0 gives words at 3.0, 3.3 and 3.6, and
  // the phrase ends at about 3.9 with its last word.
  Json words = Json::array();
  double t = start;
  for (const std::string& w : common::split_ws(text)) {
    words.push_back(Json{{"word", w}, {"start", t}, {"end", t + 0.3}});
    t += 0.3;
  }
  auto prepared = prepare_phrases_for_grouping(
      Json::array({Json{{"text", text}, {"start", start}, {"end", t}, {"words", words}}}));
  // A function that returns a value cannot use ASSERT, so the check only reports, and the
  // empty-phrase fallback below keeps index 0 from being read out of an empty vector.
  EXPECT_EQ(prepared.size(), 1u) << text;
  return prepared.empty() ? Phrase{} : prepared[0];
}

TEST(TailMeasuresTest, TailFlagsAndScores) {
  struct Case {
    const char* text;
    bool fragment, stopword, short_token, incomplete, complete;
    double score;
  };
  // The rows isolate single terms. The phrases ending in "между" and "это" differ only in the
  // short-token flag, which costs 0.22 (-1.01 against -1.23). The full stop row adds up as 0.35 +
  // 0.10 + 0.08 = 0.53.
  const Case cases[] = {
      // one-letter stop word at the end of a short phrase
      {"мы пошли и", true, true, true, true, false, -1.23},
      // a five-letter content word completes a three-word phrase, a four-letter one does not
      {"мы идем домой", false, false, false, false, true, 0.35},
      {"мы видим кота", false, false, true, true, false, -0.77},
      // four words and a full stop: complete bonus, punctuation bonus and stable phrase bonus
      {"мы идем домой сейчас.", false, false, false, false, true, 0.53},
      {"мы стоим сейчас между", true, true, false, true, false, -1.01},
      {"мы стоим сейчас это", true, true, true, true, false, -1.23},
      {"и", true, true, true, true, false, -1.68},
      // a question mark is never an incomplete tail
      {"правда это?", false, true, true, false, true, 0.07},
  };
  const TailSettings settings = read_tail_settings(Json::object());
  for (const Case& c : cases) {
    const Phrase p = phrase_of(c.text);
    const TailCompletionInfo tail = tail_completion_info(p, settings);
    EXPECT_EQ(tail.fragment_like_tail, c.fragment) << c.text;
    EXPECT_EQ(tail.stem_stopword_tail, c.stopword) << c.text;
    EXPECT_EQ(tail.short_tail_token, c.short_token) << c.text;
    EXPECT_EQ(tail.incomplete_tail, c.incomplete) << c.text;
    EXPECT_EQ(tail.complete_tail, c.complete) << c.text;
    EXPECT_DOUBLE_EQ(tail_quality_score_info(p, tail, settings).score, c.score) << c.text;
  }
}

// The word count is set while the word list stays empty: no flag may be raised, not even the
// incomplete one, and the count is passed through. Comparing the dumped text also fixes the order
// of the keys.
TEST(TailMeasuresTest, PhraseWithoutWordsIsNeutral) {
  Phrase p;
  p.word_count = 3;
  const TailCompletionInfo tail = tail_completion_info(p, read_tail_settings(Json::object()));
  EXPECT_EQ(
      tail.to_json().dump(),
      R"({"hasTerminalPunct":false,"fragmentLikeTail":false,"stemStopwordTail":false,"shortTailToken":false,)"
      R"("incompleteTail":false,"completeTail":false,"lastToken":"","lastTokenNorm":"","lastTokenLen":0,"wordCount":3})");
}

// Zero and empty text count as unset and give the defaults 0.35 and 3, while out-of-range values
// are clamped: one word is raised to 2 and a penalty of -2.0 becomes 0.
TEST(TailMeasuresTest, SettingsTakeDefaultsForZeroAndClamp) {
  const TailSettings s = read_tail_settings({{"retakeTailQualityShortWordMaxWords", 1},
                                             {"retakeTailQualityKeepCompleteBonus", 0},
                                             {"retakeTailQualityKeepFragmentPenalty", -2.0},
                                             {"retakePass2UniqueTokenMinChars", ""}});
  EXPECT_EQ(s.short_word_max_words, 2);
  EXPECT_DOUBLE_EQ(s.complete_bonus, 0.35);
  EXPECT_DOUBLE_EQ(s.fragment_penalty, 0.0);
  EXPECT_EQ(s.min_chars, 3);
}

TEST(TailMeasuresTest, MemoFixesTheFirstEvaluationAndAnnotatesThePhrase) {
  std::vector<Phrase> phrases = {phrase_of("мы идем домой сейчас."), phrase_of("мы пошли и", 3.0)};
  TailMeasures tails(&phrases, read_tail_settings(Json::object()));
  EXPECT_DOUBLE_EQ(tails.tail_quality_score_info(0).score, 0.53);
  EXPECT_EQ(phrases[0].extra["tailQualityScore"], 0.53);
  EXPECT_EQ(phrases[0].extra["keepScoreBreakdown"]["stablePhraseBonus"], 0.08);
  EXPECT_EQ(phrases[0].extra["keepScoreBreakdown"]["tailQuality"], 0.53);

  // The edit comes before the first query for index 1, so that query sees the new words. The
  // second edit comes after it and changes nothing.
  phrases[1].words = Json::array({Json{{"word", "домой"}, {"start", 3.0}, {"end", 3.3}}});
  EXPECT_TRUE(tails.tail_completion_info(1).complete_tail);  // first evaluation after the edit
  phrases[1].words = Json::array({Json{{"word", "и"}, {"start", 3.0}, {"end", 3.3}}});
  EXPECT_TRUE(tails.tail_completion_info(1).complete_tail);  // memoised
  // An index outside the vector, past the end or negative, gets a neutral result instead of a
  // failure.
  EXPECT_FALSE(tails.tail_completion_info(7).complete_tail);
  EXPECT_DOUBLE_EQ(tails.tail_quality_score_info(-1).score, 0.0);
}

TEST(TailMeasuresTest, SuffixChainsAndContainment) {
  // Tokens are compared from the end backwards, so the extra "и" at the front does no harm. The
  // last pair, "домой", counts as 5 characters, not as its 10 UTF-8 bytes.
  const SuffixChainStats chain =
      suffix_chain_stats_local({"мы", "идем", "домой"}, {"и", "мы", "идем", "домой"});
  EXPECT_EQ(chain.matches, 3);
  EXPECT_DOUBLE_EQ(chain.ratio, 1.0);
  EXPECT_EQ(chain.first_suffix_chars, 5);
  EXPECT_EQ(suffix_chain_stats_local({}, {"мы"}).to_json().dump(),
            R"({"matches":0,"ratio":0.0,"firstSuffixChars":0})");

  // The ratio 2/3 is expected as 0.667, rounded to three decimals; the exact comparison would
  // reject an unrounded value.
  const TokenList a = {"мы", "идем", "домой"};
  const TokenList b = {"мы", "едем", "домой", "сейчас"};
  // Two of the three distinct tokens of the shorter list occur in the longer, whichever comes first.
  EXPECT_DOUBLE_EQ(contain_tok_ratio(a, TokenSet::of(a), b, TokenSet::of(b)), 0.667);
  EXPECT_DOUBLE_EQ(contain_tok_ratio(b, TokenSet::of(b), a, TokenSet::of(a)), 0.667);
  EXPECT_DOUBLE_EQ(contain_tok_ratio({}, TokenSet(), a, TokenSet::of(a)), 0.0);
}

TEST(TailMeasuresTest, PhraseBoundsPreferWordTimes) {
  Phrase p = phrase_of("раз два три", 1.0);
  p.start = 0.5;
  p.end = 9.0;
  // The first word's start (1.0) and the last word's end (2.0) win over the phrase's own 0.5 and
  // 9.0. Once those word times are missing or not numbers, the phrase's fields are used.
  p.words[2]["end"] = 2.0;
  EXPECT_EQ(phrase_bounds(p), PhraseBounds(1.0, 2.0));
  p.words[0].erase("start");
  p.words[2]["end"] = "soon";
  EXPECT_EQ(phrase_bounds(p), PhraseBounds(0.5, 9.0));
  p.words = Json::array();
  p.start = 4.0;
  p.end = 3.0;
  EXPECT_EQ(phrase_bounds(p), PhraseBounds(4.0, 3.0));  // order not checked
  // For the same wordless, reversed phrase the strict variant gives no bounds at all.
  EXPECT_EQ(phrase_bounds_strict(p), PhraseBounds(std::nullopt, std::nullopt));
}

TEST(RemovalProvenanceTest, RecordsFirstRemovalOnceAndCapsSamples) {
  std::vector<Phrase> phrases;
  // 170 phrases exceed the cap of 160 samples, and 200 characters exceed the 180 kept in a
  // snippet.
  for (int i = 0; i < 170; ++i) {
    Phrase p;
    p.text = std::string(200, 'x');
    phrases.push_back(p);
  }
  RemovalProvenanceLog log(&phrases);
  log.record_phrase_removal_provenance(0, "global_dedup", "pair", 5, {{"gapSec", 0.25}, {"mode", "cluster"}});
  log.record_phrase_removal_provenance(0, "postpass", "late");  // ignored: already recorded
  // Indexes just outside the valid range 0 to 169 are ignored.
  log.record_phrase_removal_provenance(-1, "x", "y");
  log.record_phrase_removal_provenance(170, "x", "y");
  ASSERT_NE(log.payload(0), nullptr);
  EXPECT_EQ(
      log.payload(0)->dump(),
      std::string(
          R"({"phraseIndex":0,"removedByPass":"global_dedup","reason":"pair","pairedWithIndex":5,"textSnippet":")") +
          std::string(180, 'x') + R"(","gapSec":0.25,"mode":"cluster"})");
  EXPECT_EQ(log.counts_by_pass, (Json{{"global_dedup", 1}}));

  // Indexes 1 to 160 join index 0, making 161 records: 160 samples and one dropped. The cap limits
  // only the samples, since the pass count and the payload of phrase 160 are still there. Empty
  // names become "unknown".
  for (int i = 1; i < 161; ++i) log.record_phrase_removal_provenance(i, "", "");
  EXPECT_EQ(log.samples.size(), 160u);
  EXPECT_EQ(log.dropped_by_cap, 1);
  EXPECT_EQ(log.counts_by_pass["unknown"], 160);
  EXPECT_EQ(log.payload(160)->at("reason"), "unknown");

  // A phrase put back may be removed again and is then recorded by the new pass.
  log.forget(0);
  EXPECT_FALSE(log.seen(0));
  log.record_phrase_removal_provenance(0, "postpass", "late", std::nullopt, {{"gapSec", nullptr}});
  EXPECT_EQ(log.payload(0)->at("removedByPass"), "postpass");
  EXPECT_TRUE(log.payload(0)->at("gapSec").is_null());
  EXPECT_TRUE(log.payload(0)->at("pairedWithIndex").is_null());
  // The count is 1 because the earlier "postpass" call for phrase 0 was ignored and not counted.
  EXPECT_EQ(log.counts_by_pass["postpass"], 1);
}

}  // namespace
}  // namespace sonotrim::cleaner
