#include "cleaner/lexical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::to_u32;

class LexicalTest : public ::testing::Test {
 protected:
  void SetUp() override { lexical_cache::reset_for_tests(); }
  void TearDown() override { lexical_cache::reset_for_tests(); }
};

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

Phrase phrase_of(const Json& words) {
  Phrase p;
  p.words = words;
  p.start = words.front()["start"].get<double>();
  p.end = words.back()["end"].get<double>();
  p.duration = p.end - p.start;
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w["word"].get<std::string>());
  p.text = common::join(texts, " ");
  p.word_count = static_cast<long long>(words.size());
  return p;
}

// Words spaced 0.3 s apart, each 0.25 s long.
Json timed_words(const std::vector<std::string>& texts, double t0 = 0.0) {
  Json out = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back(word(texts[i], t0 + 0.3 * i, t0 + 0.3 * i + 0.25));
  return out;
}

TEST_F(LexicalTest, NormalisesTokenisesAndStemsRussianWords) {
  EXPECT_EQ(normalize_token("Из-за,"), "изза");
  EXPECT_EQ(tokenize_text("Из-за,"), (TokenList{"из", "за"}));
  EXPECT_EQ(normalize_token("ЁЛКА!"), "ёлка");
  EXPECT_EQ(tokenize_text("Ну, Ёлки-палки... OK2 Привет?!"),
            (TokenList{"ну", "ёлки", "палки", "ok2", "привет"}));
  EXPECT_EQ(tokenize_text("Новая мама делами", true), (TokenList{"нова", "мам", "дел"}));
  EXPECT_TRUE(tokenize_text("").empty());
  EXPECT_TRUE(tokenize_text(" — ... ").empty());

  const std::vector<std::pair<std::string, std::string>> stems = {
      {"делами", "дел"}, {"новая", "нова"},     {"дом", "дом"},      {"мама", "мам"},  {"красного", "красн"},
      {"делать", "дел"}, {"учиться", "учитьс"}, {"ёжиками", "ёжик"}, {"стол", "стол"}, {"", ""},
  };
  for (const auto& [in, out] : stems) EXPECT_EQ(stem_ru(in), out) << in;
}

TEST_F(LexicalTest, StopWordsInformativeSetsAndFragmentTails) {
  EXPECT_TRUE(is_ru_stopword("Еще"));
  EXPECT_FALSE(is_ru_stopword("ещё"));
  EXPECT_TRUE(is_ru_stopword("ВОТ,"));
  EXPECT_FALSE(is_ru_stopword("из-за"));
  EXPECT_EQ(informative_token_set({"это", "дом", "да", "большой", "дом", "между"}).items(),
            (std::vector<std::string>{"большой", "дом"}));
  EXPECT_EQ(informative_token_set({"да", "но"}, 0).items(), (std::vector<std::string>{"да"}));

  EXPECT_TRUE(is_fragment_like_tail(phrase_of(timed_words({"я", "пошёл", "в"}))));
  EXPECT_TRUE(is_fragment_like_tail(phrase_of(timed_words({"я", "пошёл", "пр"}))));
  EXPECT_FALSE(is_fragment_like_tail(phrase_of(timed_words({"я", "пошёл", "в."}))));
  EXPECT_FALSE(is_fragment_like_tail(phrase_of(timed_words({"я", "пошёл", "домой"}))));
  EXPECT_FALSE(is_fragment_like_tail(Phrase{}));
}

TEST_F(LexicalTest, LexicalCleanDropsRepeatsAndFragmentsBeforeShortGaps) {
  // Equal words 0.5 s apart are both kept; 0.3 s apart the first goes.
  auto far = lexical_clean(Json::array({word("дом", 0.0, 0.3), word("дом", 0.8, 1.1)}), 0.45);
  EXPECT_EQ(far.kept.size(), 2u);
  EXPECT_TRUE(far.removed_ranges.empty());

  auto near = lexical_clean(Json::array({word("Дом,", 0.0, 0.3), word("дом", 0.6, 0.9)}), 0.45);
  ASSERT_EQ(near.kept.size(), 1u);
  EXPECT_EQ(near.kept[0]["start"], 0.6);
  ASSERT_EQ(near.removed_ranges.size(), 1u);
  EXPECT_EQ(near.removed_ranges[0], (Range{0.0, 0.3}));
  EXPECT_EQ(near.removed[0]["reason"], "lexical_repeat");
  EXPECT_EQ(near.removed[0]["word"], "Дом,");

  // A run «я я я» keeps only its last word; «прив привет» keeps «привет».
  auto run = lexical_clean(Json::array({word("я", 0.0, 0.1), word("я", 0.2, 0.3), word("я", 0.4, 0.5),
                                        word("прив", 1.0, 1.2), word("привет", 1.3, 1.8)}),
                           0.45);
  ASSERT_EQ(run.kept.size(), 2u);
  EXPECT_EQ(run.kept[0]["start"], 0.4);
  EXPECT_EQ(run.kept[1]["word"], "привет");
  EXPECT_EQ(run.removed.size(), 3u);
  EXPECT_EQ(run.removed[2]["reason"], "lexical_fragment");

  // A stop word or a word under three letters is a word of its own, not a fragment of the next.
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{{"не", "нести"},
                                                                                      {"с", "собой"},
                                                                                      {"по", "поводу"},
                                                                                      {"в", "вагон"},
                                                                                      {"при", "привет"},
                                                                                      {"до", "дом"}}) {
    auto pair = lexical_clean(Json::array({word(first, 0.0, 0.2), word(second, 0.3, 0.8)}), 0.45);
    EXPECT_EQ(pair.kept.size(), 2u) << first << " " << second;
    EXPECT_TRUE(pair.removed.empty()) << first << " " << second;
  }
  // A three-letter start that is not a stop word still goes.
  auto cut_off = lexical_clean(Json::array({word("маг", 0.0, 0.2), word("магазин", 0.3, 0.8)}), 0.45);
  ASSERT_EQ(cut_off.removed.size(), 1u);
  EXPECT_EQ(cut_off.removed[0]["reason"], "lexical_fragment");

  // A dropped word without valid times leaves no range; overlapping words count as gap 0.
  auto untimed =
      lexical_clean(Json::array({Json{{"word", "да"}}, word("да", 0.0, 0.2), word("да", 0.1, 0.3)}), 0.45);
  EXPECT_EQ(untimed.kept.size(), 1u);
  EXPECT_EQ(untimed.removed_ranges.size(), 1u);

  auto empty = lexical_clean(Json::array(), 0.45);
  EXPECT_TRUE(empty.kept.empty() && empty.removed.empty() && empty.removed_ranges.empty());
}

TEST_F(LexicalTest, LexicalGateUsesShortAndLongRequirements) {
  const Json defaults = {{"retakeLexicalShortMaxWords", 5},    {"retakeLexicalOverlapMinShort", 0.3},
                         {"retakeLexicalOverlapMinLong", 0.2}, {"retakeLexicalMinSharedTokens", 0},
                         {"retakeLexicalMinLengthRatio", 0.2}, {"retakeLexicalMinLengthRatioShort", 0.35}};
  struct Case {
    TokenList a, b;
    bool passes;
    double length_req;
  };
  const std::vector<Case> cases = {
      // short pair (min_len 2 <= 5): overlap 1/2 >= 0.3, length 2/3 >= 0.35
      {{"мы", "идём"}, {"мы", "идём", "домой"}, true, 0.35},
      // short pair failing the length ratio: 1/4 < 0.35
      {{"мы"}, {"мы", "идём", "домой", "сейчас"}, false, 0.35},
      // long pair (min_len 6): overlap 2/6 >= 0.2, length 6/7 >= 0.2
      {{"a", "b", "c", "d", "e", "f"}, {"a", "b", "x", "y", "z", "w", "v"}, true, 0.2},
      // long pair failing the overlap: 1/6 < 0.2
      {{"a", "b", "c", "d", "e", "f"}, {"a", "x", "y", "z", "w", "v"}, false, 0.2},
  };
  for (const auto& c : cases) {
    const auto [passes, details] = lexical_gate_stats(c.a, c.b, defaults);
    EXPECT_EQ(passes, c.passes) << details.dump();
    EXPECT_DOUBLE_EQ(details["lengthRatioReq"].get<double>(), c.length_req);
  }
  const auto [ok, details] = lexical_gate_stats({"мы", "идём"}, {"мы", "идём", "домой"}, defaults);
  EXPECT_EQ(
      details.dump(),
      R"({"overlap":2,"overlapRatio":1.0,"lengthRatio":0.667,"lengthRatioReq":0.35,"aCount":2,"bCount":3})");

  // Thresholds are taken as configured: a zero length ratio lets the 1-of-4 pair through, and
  // the short length ratio follows the general one when it is not given.
  Json zero = defaults;
  zero["retakeLexicalMinLengthRatioShort"] = 0;
  EXPECT_TRUE(lexical_gate_stats({"мы"}, {"мы", "идём", "домой", "сейчас"}, zero).first);
  Json no_short = defaults;
  no_short.erase("retakeLexicalMinLengthRatioShort");
  no_short["retakeLexicalMinLengthRatio"] = 0.25;
  EXPECT_TRUE(lexical_gate_stats({"мы"}, {"мы", "идём", "домой", "сейчас"}, no_short).first);
  EXPECT_FALSE(
      lexical_gate_stats({"мы", "идём"}, {"мы", "идём"}, {{"retakeLexicalMinSharedTokens", 3}}).first);

  const auto [empty_ok, empty] = lexical_gate_stats({}, {"a"}, defaults);
  EXPECT_FALSE(empty_ok);
  EXPECT_EQ(empty.dump(), R"({"overlap":0,"overlapRatio":0.0,"lengthRatio":0.0,"aCount":0,"bCount":1})");
}

TEST_F(LexicalTest, PartialMatchReasonsInOrder) {
  const Json opts = Json::object();
  struct Case {
    TokenList a, b;
    bool partial;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, {"a"}, false, "empty_tokens"},
      {{"я", "думаю", "что"}, {"я", "думаю", "что", "мы", "пойдём"}, true, "prefix"},
      {{"мы", "пойдём", "туда", "завтра"}, {"завтра", "мы", "туда"}, true, "shared_ratio"},
      // one shared token (1/7 < 0.4), but the common run «a a a a» is 4 long (4/7 >= 0.55)
      {{"a", "a", "a", "a", "x", "y", "z"}, {"q", "a", "a", "a", "a", "w", "v", "u"}, true, "containment"},
      // 6 tokens, 2 shared (0.33 >= 0.3), no run of 2
      {{"a", "x", "b", "y", "z", "w"}, {"b", "q", "a", "r", "s", "t"}, true, "short_bonus"},
      {{"a", "b", "c", "d", "e", "f", "g"},
       {"a", "x", "y", "z", "w", "v", "u"},
       false,
       "below_partial_threshold"},
  };
  for (const auto& c : cases) {
    const auto [partial, details] = partial_match_diagnostics(c.a, c.b, opts);
    EXPECT_EQ(partial, c.partial) << details.dump();
    EXPECT_EQ(details["reason"], c.reason) << details.dump();
    EXPECT_EQ(is_partial_candidate(c.a, c.b, opts), c.partial);
  }
  const auto [_, below] = partial_match_diagnostics({"a", "b", "c", "d", "e", "f", "g"}, {"a", "x"}, opts);
  EXPECT_EQ(below.dump(),
            R"({"reason":"below_partial_threshold","shared":1,"sharedRatio":0.5,"sharedRatioMin":0.4,)"
            R"("longestCommon":1,"containmentRatio":0.5,"containmentMin":0.55,"prefixMin":2,"shortLen":2})");
  // A zero prefix minimum takes the default of 2, so one equal leading token is no prefix match.
  EXPECT_NE(partial_match_diagnostics({"я", "x"}, {"я", "y"}, {{"retakePartialPrefixMinTokens", 0}})
                .second["reason"],
            "prefix");
  EXPECT_EQ(longest_common_run({"a", "b", "c", "a", "b"}, {"c", "a", "b", "c"}), 3u);
}

TEST_F(LexicalTest, NgramAndTrigramMeasures) {
  EXPECT_EQ(ngram_set({"a", "b", "c"}, 2).items(), (std::vector<std::string>{"a b", "b c"}));
  EXPECT_TRUE(ngram_set({"a", "b"}, 3).empty());
  EXPECT_TRUE(ngram_set({"a", "b"}, 0).empty());
  // {"a b","b c"} vs {"a b","b d","d e"}: 1 / min(2, 3)
  EXPECT_DOUBLE_EQ(ngram_overlap_ratio({"a", "b", "c"}, {"a", "b", "d", "e"}, 2), 0.5);
  EXPECT_DOUBLE_EQ(ngram_overlap_ratio({"a"}, {"a", "b"}, 2), 0.0);

  // "abcd" -> {abc, bcd}; "abce" -> {abc, bce}: 1 / 3
  EXPECT_DOUBLE_EQ(char_jaccard({"abcd"}, {"abce"}), 1.0 / 3.0);
  // Joined with a blank: "ab c" -> {"ab ", "b c"}
  EXPECT_DOUBLE_EQ(char_jaccard({"ab", "c"}, {"ab c"}), 1.0);
  // Texts shorter than 3 characters are their own only member.
  EXPECT_DOUBLE_EQ(char_jaccard({"да"}, {"да"}), 1.0);
  EXPECT_DOUBLE_EQ(char_jaccard({"да"}, {"дай"}), 0.0);
  EXPECT_DOUBLE_EQ(char_jaccard({}, {"дай"}), 0.0);
  // Cyrillic counts by characters: "дом" and "домик" share "дом" only: 1 / 3
  EXPECT_DOUBLE_EQ(char_jaccard({"дом"}, {"домик"}), 1.0 / 3.0);
}

TEST_F(LexicalTest, SequenceRatioMatchesLongestBlockDefinition) {
  const std::u32string long_b1 = U"y" + std::u32string(199, U'x');
  const std::u32string long_b2 = std::u32string(100, U'x') + U"y" + std::u32string(99, U'x');
  struct Case {
    std::u32string a, b;
    double ratio;
  };
  const std::vector<Case> cases = {
      {U"", U"", 1.0},
      {U"abc", U"", 0.0},
      {U"abc", U"abc", 1.0},
      {U"abcd", U"bcde", 6.0 / 8.0},        // block "bcd"
      {U"abxcd", U"abcd", 8.0 / 9.0},       // "ab" (earliest of two equal blocks), then "cd"
      {U"ab", U"ba", 2.0 / 4.0},            // one block of one character
      {U"qabxcdw", U"abycdz", 8.0 / 13.0},  // "ab" then "cd" found right of it
      {U"привет", U"привед", 10.0 / 12.0},
      // Second text of 200 characters: 'x' occurs more than 3 times and is ignored while
      // searching, so only "y" matches (the "xxx" block is never found).
      {U"xxxy", long_b1, 2.0 / 204.0},
      // ...but a block found is extended over the ignored characters on both sides.
      {U"xyx", long_b2, 6.0 / 203.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(sequence_ratio(c.a, c.b), c.ratio, 1e-12) << common::to_utf8(c.a);
    EXPECT_NEAR(cached_sequence_ratio(c.a, c.b), c.ratio, 1e-12);
  }
  EXPECT_DOUBLE_EQ(sequence_ratio_length_bound(U"ab", U"abcdef"), 0.5);
  EXPECT_DOUBLE_EQ(sequence_ratio_char_bound(U"ab", U"ba"), 1.0);
}

TEST_F(LexicalTest, ThresholdedRatioRejectsByBoundsWithoutStoring) {
  // Length bound 2·2/8 = 0.5 < 0.6: rejected, nothing computed or stored.
  const auto [passes, ratio] = thresholded_sequence_ratio(U"ab", U"abcdef", 0.6);
  EXPECT_FALSE(passes);
  EXPECT_FALSE(ratio.has_value());
  EXPECT_EQ(lexical_cache::sizes().sequence, 0u);
  // Char bound: "ab" vs "ba" has bound 1.0 but ratio 0.5: computed, stored, failing.
  const auto [p2, r2] = thresholded_sequence_ratio(U"ab", U"ba", 0.6);
  EXPECT_FALSE(p2);
  ASSERT_TRUE(r2.has_value());
  EXPECT_DOUBLE_EQ(*r2, 0.5);
  EXPECT_EQ(lexical_cache::sizes().sequence, 1u);
  // A cached ratio answers again; a minimum of 0 always passes.
  EXPECT_TRUE(thresholded_sequence_ratio(U"ab", U"ba", 0.5).first);
  EXPECT_TRUE(thresholded_sequence_ratio(U"zz", U"qq", 0.0).first);
  EXPECT_TRUE(thresholded_sequence_ratio(std::string("мама"), std::string("мама"), 0.99).first);
}

TEST_F(LexicalTest, RatioCacheIsEmptiedWhenFull) {
  for (std::size_t i = 0; i < kSequenceRatioCacheCapacity; ++i) {
    cached_sequence_ratio(std::to_string(i), std::string("x"));
  }
  EXPECT_EQ(lexical_cache::sizes().sequence, kSequenceRatioCacheCapacity);
  cached_sequence_ratio(std::string("0"), std::string("x"));  // a hit stores nothing
  EXPECT_EQ(lexical_cache::sizes().sequence, kSequenceRatioCacheCapacity);
  cached_sequence_ratio(std::string("new"), std::string("x"));
  EXPECT_EQ(lexical_cache::sizes().sequence, 1u);
  // Keys are ordered pairs and do not collide on concatenation.
  EXPECT_DOUBLE_EQ(cached_sequence_ratio(std::string("ab"), std::string("c")), 0.0);
  EXPECT_DOUBLE_EQ(cached_sequence_ratio(std::string("a"), std::string("bc")), 0.0);
  EXPECT_DOUBLE_EQ(cached_sequence_ratio(std::string("c"), std::string("ab")), 0.0);
  EXPECT_DOUBLE_EQ(cached_sequence_ratio(std::string("a"), std::string("ab")), 2.0 / 3.0);
}

TEST_F(LexicalTest, FuzzyPartialRatioFindsTheBestWindow) {
  // Contained: 1.0 without any sequence ratio computed.
  EXPECT_DOUBLE_EQ(fuzzy_partial_ratio({"мы", "пошли"}, {"вчера", "мы", "пошли", "домой"}), 1.0);
  EXPECT_EQ(lexical_cache::sizes().sequence, 0u);
  EXPECT_EQ(lexical_cache::sizes().fuzzy, 1u);
  EXPECT_DOUBLE_EQ(fuzzy_partial_ratio({}, {"a"}), 0.0);

  // "abcd" against a long text that holds "abce" near its end: the window beats the full ratio.
  const TokenList s = {"abcd"};
  const TokenList l = {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "abce"};
  const double full = sequence_ratio(U"abcd", to_u32("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz abce"));
  const double fuzzy = fuzzy_partial_ratio(l, s);  // order does not matter: the shorter side is found
  EXPECT_GT(fuzzy, full);
  // The last window (start 41 of 42, step 1) is "abce": 2·3 / (4 + 4).
  EXPECT_NEAR(fuzzy, 0.75, 1e-12);
  EXPECT_DOUBLE_EQ(fuzzy_partial_ratio(s, l), fuzzy);
  EXPECT_DOUBLE_EQ(fuzzy_partial_ratio_text("abcd", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz abce"), fuzzy);
}

TEST_F(LexicalTest, HybridPartialScoreSkipsExpensiveMeasuresBelowReach) {
  const auto [low, low_details] = hybrid_partial_score({"мы"}, {"вы", "там"}, 0.2);
  EXPECT_NEAR(low, 0.08, 1e-12);
  EXPECT_EQ(low_details["fuzzyPartial"], 0.0);
  EXPECT_EQ(low_details["charJaccard"], 0.0);
  EXPECT_EQ(lexical_cache::sizes().fuzzy, 0u);

  // Contained short side: containTok 1, fuzzy 1, trigram 3/|union|.
  const TokenList a = {"мы", "пошли", "домой", "вчера"};
  const TokenList b = {"мы", "пошли"};
  const auto [score, details] = hybrid_partial_score(a, b, 0.5);
  const double jac = char_jaccard(b, a);
  EXPECT_NEAR(score, 0.4 * 0.5 + 0.25 + 0.2 + 0.15 * jac, 1e-12);
  EXPECT_EQ(details["shortLen"], 2);
  EXPECT_EQ(details["longLen"], 4);
  EXPECT_EQ(details["fuzzyPartial"], 1.0);

  const auto [none, none_details] = hybrid_partial_score({}, {"a"}, "bad");
  EXPECT_EQ(none, 0.0);
  EXPECT_EQ(none_details["reason"], "empty_tokens");
  EXPECT_EQ(none_details["semantic"], 0.0);

  const std::vector<std::pair<long long, double>> thresholds = {
      {0, 0.52}, {3, 0.52}, {4, 0.56}, {8, 0.56}, {9, 0.6}};
  for (const auto& [len, t] : thresholds) EXPECT_DOUBLE_EQ(partial_threshold_for_len(len), t) << len;
}

TEST_F(LexicalTest, PrefixLikeTokensAndChains) {
  EXPECT_TRUE(is_prefix_like_token("при", "привет"));
  EXPECT_TRUE(is_prefix_like_token("Дом", "дом!"));
  EXPECT_FALSE(is_prefix_like_token("п", "привет"));  // shorter than 2 characters
  EXPECT_TRUE(is_prefix_like_token("п", "привет", 1));
  EXPECT_TRUE(is_prefix_like_token("говорил", "говорит"));  // 6 of 7 common
  EXPECT_FALSE(is_prefix_like_token("говорил", "гора"));    // 2 of 4 common
  EXPECT_FALSE(is_prefix_like_token("", "a"));

  const auto stats = prefix_chain_stats({"при", "как"}, {"привет", "как", "дела"});
  EXPECT_EQ(stats.matches, 2);
  EXPECT_DOUBLE_EQ(stats.ratio, 1.0);
  EXPECT_EQ(stats.first_prefix_chars, 3);
  const auto broken = prefix_chain_stats({"мы", "вы", "мы"}, {"мы", "там", "мы"});
  EXPECT_EQ(broken.matches, 1);  // counting stops at the first mismatch
  EXPECT_NEAR(broken.ratio, 1.0 / 3.0, 1e-12);
  EXPECT_EQ(prefix_chain_stats({}, {"a"}).to_json().dump(),
            R"({"matches":0,"ratio":0.0,"firstPrefixChars":0})");
}

TEST_F(LexicalTest, IntraRepeatCandidatesFindWindowAndImmediateRepeats) {
  // «я думаю что я думаю что мы пойдём»: the run «я думаю что» is said twice.
  const Phrase p = phrase_of(timed_words({"я", "думаю", "что", "я", "думаю", "что", "мы", "пойдём"}));
  const auto candidates = collect_intra_repeat_candidates(p, Json::object());
  ASSERT_FALSE(candidates.empty());
  const auto& best = *std::max_element(candidates.begin(), candidates.end(),
                                       [](const auto& x, const auto& y) { return x.score < y.score; });
  EXPECT_EQ(best.mode, "window_repeat");
  EXPECT_EQ(best.token_count, 3);
  EXPECT_EQ(best.first_word_idx, 0);
  EXPECT_EQ(best.second_word_idx, 3);
  EXPECT_DOUBLE_EQ(best.start, 0.0);
  EXPECT_NEAR(best.end, 0.9, 1e-9);
  EXPECT_NEAR(best.score, 0.65 + 0.35 + 0.15, 1e-9);

  // An immediate stammer «мы мы» inside a phrase.
  const Phrase stammer = phrase_of(timed_words({"вот", "мы", "мы", "пошли", "домой", "быстро"}));
  const auto imm = collect_intra_repeat_candidates(stammer, Json::object());
  ASSERT_EQ(imm.size(), 1u);
  EXPECT_EQ(imm[0].mode, "immediate_repeat");
  EXPECT_EQ(imm[0].first_word_idx, 1);
  EXPECT_NEAR(imm[0].score, 1.0, 1e-12);
  EXPECT_TRUE(
      collect_intra_repeat_candidates(stammer, {{"retakeIntraRepeatImmediateEnabled", false}}).empty());
  EXPECT_TRUE(collect_intra_repeat_candidates(p, {{"retakeIntraRepeatEnabled", false}}).empty());
  // Where no run of the minimum two tokens fits twice, the immediate check is skipped as well:
  // a stammer on the last two words is not found, with two more words after it it is.
  EXPECT_TRUE(collect_intra_repeat_candidates(
                  phrase_of(timed_words({"вот", "мы", "пошли", "домой", "домой"})), Json::object())
                  .empty());
  EXPECT_EQ(collect_intra_repeat_candidates(
                phrase_of(timed_words({"вот", "мы", "пошли", "домой", "домой", "быстро", "сейчас"})),
                Json::object())
                .size(),
            1u);

  // A repeat 25 tokens later is beyond the gap of 20; a configured gap of 0 still means 20.
  // Fillers "qaa", "qbb", ... share no prefix of two characters.
  auto filler = [](int i) {
    std::string token(3, static_cast<char>('a' + i));
    token[0] = 'q';
    return token;
  };
  std::vector<std::string> texts = {"один", "два"};
  for (int i = 0; i < 25; ++i) texts.push_back(filler(i));
  texts.insert(texts.end(), {"один", "два"});
  std::vector<std::string> near_texts = {"один", "два"};
  for (int i = 0; i < 4; ++i) near_texts.push_back(filler(i));
  near_texts.insert(near_texts.end(), {"один", "два"});
  Json near_words = timed_words(near_texts);
  const Phrase near = phrase_of(near_words);
  for (const Json& opts : {Json::object(), Json{{"retakeIntraRepeatMaxGapTokens", 0}}}) {
    const auto found = collect_intra_repeat_candidates(near, opts);
    ASSERT_EQ(found.size(), 1u) << opts.dump();
    EXPECT_EQ(found[0].repeat_gap_tokens, 4);
  }
  EXPECT_TRUE(collect_intra_repeat_candidates(phrase_of(timed_words(texts)), Json::object()).empty());
  // A cut longer than the maximum duration is no candidate.
  EXPECT_TRUE(collect_intra_repeat_candidates(near, {{"retakeIntraRepeatMaxDurSec", 1.0}}).empty());
}

TEST_F(LexicalTest, IntraRepeatIndexSelectsNonOverlappingRanges) {
  std::vector<Phrase> phrases = {
      phrase_of(
          timed_words({"мы", "мы", "пошли", "домой", "сейчас", "я", "думаю", "что", "я", "думаю", "что"})),
      phrase_of(timed_words({"совсем", "другая", "фраза", "тут"}, 5.0)),
      phrase_of(timed_words({"я", "думаю", "что", "я", "думаю", "что"}, 10.0)),
  };
  const auto [index, stats] = collect_intra_repeat_index(phrases, {false, false, true}, Json::object());
  ASSERT_EQ(index.size(), 2u);  // the removed phrase is not checked
  const auto& first = index.at(0);
  // Best first: the three-word repeat [1.5, 2.4]; its two-word variants overlap it and are
  // passed over, so the stammer [0.0, 0.3] is second; at most two per phrase.
  ASSERT_EQ(first.ranges.size(), 2u);
  EXPECT_EQ(first.ranges[0].token_count, 3);
  EXPECT_NEAR(first.ranges[0].start, 1.5, 1e-9);
  EXPECT_EQ(first.ranges[1].mode, "immediate_repeat");
  EXPECT_NEAR(first.ranges[1].end, 0.3, 1e-9);
  EXPECT_EQ(first.candidates_count, 4);
  EXPECT_DOUBLE_EQ(first.penalty_signal, 1.0);
  EXPECT_EQ(index.at(1).candidates_count, 0);
  EXPECT_EQ(index.at(1).penalty_signal, 0.0);
  EXPECT_EQ(stats["phrasesChecked"], 2);
  EXPECT_EQ(stats["phrasesWithRanges"], 1);
  EXPECT_EQ(stats["rangesTotal"], 2);
  EXPECT_EQ(stats["avgPenalty"], 0.5);
  EXPECT_EQ(stats["samples"].size(), 1u);
  EXPECT_EQ(first.to_json()["ranges"][0].size(), 7u);

  const auto [off_index, off_stats] =
      collect_intra_repeat_index(phrases, {false, false, false}, {{"retakeIntraRepeatEnabled", false}});
  EXPECT_TRUE(off_index.empty());
  EXPECT_EQ(off_stats["enabled"], false);
  EXPECT_EQ(off_stats["phrasesChecked"], 0);
}

}  // namespace
}  // namespace sonotrim::cleaner
