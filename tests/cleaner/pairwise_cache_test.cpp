/*
 * Checks that the cached, unstored, batched and id-based ways of measuring a pair of phrases agree
 * with one another or with the plain lexical functions. PairwiseFeatureCache answers single pairs
 * and keeps results in stores of limited size; PairLexicalIndex is built on top of a cache and
 * answers many pairs over a list of positions. The tests feed both from phrases built out of short
 * texts, compare the results mostly with exact equality, and also cover eviction, option identity
 * and indices out of range. The last suite checks that candidate selection loses no pair that
 * meets a rule.
 */
#include "cleaner/pairwise_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "cleaner/lexical.hpp"
#include "cleaner/semantic_phrases.hpp"

namespace sonotrim::cleaner {
namespace {

// Spreads the tokens evenly over the span, without pauses: four words from 0.0 to 2.0 get 0.5 s
// each, the second running from 0.5 to 1.0. The text needs at least one token, because the step
// divides by their number.
Json built_phrase(const std::string& text, double start, double end) {
  Json words = Json::array();
  const auto parts = tokenize_text(text);
  const double step = (end - start) / static_cast<double>(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    words.push_back(Json{{"word", parts[i]}, {"start", start + step * i}, {"end", start + step * (i + 1)}});
  }
  return Json{{"text", text}, {"start", start}, {"end", end}, {"words", words}};
}

// Positions 0 .. count - 1: an index over every phrase.
std::vector<std::size_t> every_position(std::size_t count) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  return all;
}

// The default partial thresholds and looser ones (one-token openings, a lower containment).
std::vector<Json> partial_option_variants() {
  // The empty object leaves each threshold at its default, and the second entry lets more pairs
  // pass the partial test, so both outcomes of that test get exercised.
  return {Json::object(), Json{{"retakePartialPrefixMinTokens", 1},
                               {"retakePartialSharedRatioMin", 0.9},
                               {"retakePartialContainmentMin", 0.3}}};
}

// Three phrases with pauses of 0.5 s and 2.0 s between them. The first two vectors have length 1,
// so their cosine is simply the dot product, 1.0 x 0.6 + 0.0 x 0.8 = 0.6; the third phrase has no
// vector.
class PairwiseCacheTest : public ::testing::Test {
 protected:
  PairwiseCacheTest()
      : phrases_(prepare_phrases_for_grouping(
            Json::array({built_phrase("мы идем домой сейчас", 0.0, 2.0),
                         built_phrase("мы идем домой", 2.5, 4.0), built_phrase("совсем другое", 6.0, 7.0)}))),
        vectors_({{1.0, 0.0}, {0.6, 0.8}, {}}) {}

  std::vector<Phrase> phrases_;
  PairwiseFeatureCache::Vectors vectors_;
};

TEST_F(PairwiseCacheTest, FeaturesMatchTheirDirectMeasures) {
  const Json options = {{"retakeLexicalOverlapMinShort", 0.3}};
  PairwiseFeatureCache cache(phrases_, vectors_, options);
  ASSERT_EQ(cache.phrase_count(), 3u);

  // The direct call uses the morph tokens while the cache call names no token kind, so equality
  // also pins down that the cache measures morph tokens by default.
  const auto direct = lexical_gate_stats(phrases_[0].morph_tokens, phrases_[1].morph_tokens, options,
                                         &phrases_[0].morph_tokens_set, &phrases_[1].morph_tokens_set);
  EXPECT_EQ(cache.lexical_gate_stats(0, 1), direct);
  EXPECT_EQ(cache.lexical_gate_stats(0, 1), direct);  // the stored entry
  // The arguments are deliberately the other way round from the gate check above; the direct call
  // swaps its phrases in the same way.
  EXPECT_EQ(cache.partial_candidate(1, 0, false),
            is_partial_candidate(phrases_[1].tokens, phrases_[0].tokens, options, &phrases_[1].tokens_set,
                                 &phrases_[0].tokens_set));
  // Bigrams of "мы идем домой" all occur in the longer phrase.
  EXPECT_DOUBLE_EQ(cache.ngram_overlap(0, 1, 2, false), 1.0);
  EXPECT_DOUBLE_EQ(cache.ngram_overlap(0, 2, 2, false), 0.0);
  EXPECT_EQ(cache.ngram_set(1, 2, false).size(), 2u);

  ASSERT_TRUE(cache.cosine(0, 1).has_value());
  EXPECT_NEAR(*cache.cosine(0, 1), 0.6, 1e-12);
  EXPECT_FALSE(cache.cosine(0, 2).has_value());   // trivial text: no vector
  EXPECT_FALSE(cache.cosine(0, 17).has_value());  // outside the vector list

  // The gap is the second phrase's start minus the first one's end: 2.5 - 2.0 = 0.5. In the other
  // order it is 0.0 - 4.0 = -4.0, which is raised to 0.
  EXPECT_DOUBLE_EQ(cache.gap_sec(0, 1), 0.5);
  EXPECT_DOUBLE_EQ(cache.gap_sec(1, 0), 0.0);  // directional, never negative
  EXPECT_DOUBLE_EQ(cache.gap_sec(1, 2), 2.0);

  // Indices outside the phrase list read as an empty phrase.
  EXPECT_TRUE(cache.tokens(-1).empty());
  EXPECT_TRUE(cache.tokenset(99).empty());
  EXPECT_DOUBLE_EQ(cache.gap_sec(99, 0), 0.0);
}

TEST_F(PairwiseCacheTest, TokenSetIsTakenAsStored) {
  // Empties the stored set but leaves the tokens alone. The cache does not rebuild the set from
  // them, so whoever changes a phrase's tokens has to update the set as well.
  phrases_[2].tokens_set = TokenSet();
  PairwiseFeatureCache cache(phrases_, vectors_, Json::object());
  EXPECT_FALSE(cache.tokens(2, false).empty());
  EXPECT_TRUE(cache.tokenset(2, false).empty());
}

TEST_F(PairwiseCacheTest, PairLimitBoundsEveryStore) {
  // The null entry stands for an option map without the key. Text that is not a number falls back
  // to 20000, a negative number becomes 0, a fraction loses its decimals and a numeric string is
  // accepted.
  const std::pair<Json, std::size_t> limits[] = {
      {Json(), 20000}, {Json("lots"), 20000}, {Json(-5), 0}, {Json(3.7), 3}, {Json("12"), 12}};
  for (const auto& [raw, want] : limits) {
    const Json options = raw.is_null() ? Json::object() : Json{{"retakePairwiseCacheMaxPairs", raw}};
    EXPECT_EQ(PairwiseFeatureCache(phrases_, vectors_, options).pair_limit(), want) << raw.dump();
  }

  // A limit of 0 turns storing off but not measuring: the repeated gap is still right, and the
  // four stores remain empty.
  const Json no_pairs = {{"retakePairwiseCacheMaxPairs", 0}};
  PairwiseFeatureCache none(phrases_, vectors_, no_pairs);
  EXPECT_DOUBLE_EQ(none.gap_sec(0, 1), 0.5);
  EXPECT_DOUBLE_EQ(none.gap_sec(0, 1), 0.5);
  none.cosine(0, 1);
  none.lexical_gate_stats(0, 1);
  none.ngram_overlap(0, 1, 2);
  const auto empty = none.sizes();
  EXPECT_EQ(empty.gap + empty.cosine + empty.lexical_gate + empty.ngram_overlap, 0u);

  // The limit holds for each store separately. Two different gaps and two cosine calls leave one
  // entry in each, not one entry in total.
  const Json one_pair = {{"retakePairwiseCacheMaxPairs", 1}};
  PairwiseFeatureCache one(phrases_, vectors_, one_pair);
  one.gap_sec(0, 1);
  one.gap_sec(1, 2);
  one.cosine(0, 1);
  one.cosine(1, 0);
  EXPECT_EQ(one.sizes().gap, 1u);
  EXPECT_EQ(one.sizes().cosine, 1u);
  EXPECT_DOUBLE_EQ(one.gap_sec(0, 1), 0.5);  // evicted, computed again
}

TEST_F(PairwiseCacheTest, OptionMapsAreKeyedByIdentity) {
  const Json own = Json::object();
  const Json copy_a = {{"retakeLexicalOverlapMinLong", 0.2}};
  // Equal content in a different object. The three entries expected below are one for the cache's
  // own map, asked for twice, and one for each copy; callers therefore reuse stored results only
  // by passing the same object again.
  const Json copy_b = copy_a;
  PairwiseFeatureCache cache(phrases_, vectors_, own);
  cache.lexical_gate_stats(0, 1);
  cache.lexical_gate_stats(0, 1, true, &own);  // the cache's own map: same entry
  cache.lexical_gate_stats(0, 1, true, &copy_a);
  cache.lexical_gate_stats(0, 1, true, &copy_b);
  EXPECT_EQ(cache.sizes().lexical_gate, 3u);
}

TEST(PairwiseCacheBatchTest, BatchedCosinesEqualTheSingleOnesExactly) {
  // Random vectors of many magnitudes (sums in another order would differ in the last bits), a
  // zero vector, an empty one and one of another size; batches of 0 to 11 partners.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_int_distribution<int> scale(-8, 8);
  PairwiseFeatureCache::Vectors vectors;
  for (int k = 0; k < 12; ++k) {
    // 97 is not a multiple of 2, 4 or 8, so summing in blocks of those sizes leaves a remainder
    // that has to be handled too.
    semantic_embed::EmbeddingVector v(97);
    // The factor ranges from 2^-8 to 2^8. Terms of such different size round differently when
    // added in another order, which is what makes the exact comparison below a sharp one.
    for (double& x : v) x = std::ldexp(value(rng), scale(rng));
    vectors.push_back(std::move(v));
  }
  // Positions 0 to 11 are the random vectors; the zero vector lands at 12, the empty one at 13 and
  // the short one at 14. The list of first phrases below relies on these positions.
  vectors.push_back(semantic_embed::EmbeddingVector(97, 0.0));
  vectors.push_back({});
  vectors.push_back({1.0, 2.0});
  const std::vector<Phrase> phrases;
  PairwiseFeatureCache cache(phrases, vectors, Json::object());
  const auto count = static_cast<long long>(vectors.size());
  // Reused for all calls, so the batch call has to size it itself: after eleven results for one
  // phrase, the next phrase starts with an empty batch and must leave it empty.
  std::vector<std::optional<double>> out;
  for (long long a : {0LL, 3LL, 12LL, 13LL, 14LL, -1LL}) {
    for (std::size_t size = 0; size <= 11; ++size) {
      std::vector<long long> others;
      // Steps through -1 to 15 in a scattered order: 0, 5, 10, 15, 3, 8, 13, 1, 6, 11, -1. The
      // full batch thus mixes ordinary vectors with the empty one at 13 and an index beyond each
      // end, and for phrases 0 and 3 it includes the phrase itself.
      for (std::size_t k = 0; k < size; ++k)
        others.push_back(static_cast<long long>((k * 5 + 1) % (count + 2)) - 1);
      cache.cosines_unstored(a, others, out);
      ASSERT_EQ(out.size(), others.size());
      for (std::size_t k = 0; k < size; ++k) {
        const std::optional<double> single = cache.cosine_unstored(a, others[k]);
        ASSERT_EQ(out[k].has_value(), single.has_value()) << a << " " << others[k];
        if (single) {
          EXPECT_EQ(*out[k], *single) << a << " " << others[k];  // bit for bit
        }
      }
    }
  }
}

// With room for two, the lookup of {0, 1} makes {0, 2} the oldest entry, so inserting {0, 3}
// pushes out {0, 2}. If lookups did not refresh an entry, {0, 1} would be lost instead.
TEST(LruStoreTest, EvictsTheLeastRecentlyUsedEntry) {
  LruStore<std::tuple<long long, long long>, int, PairKeyHash> store(2);
  store.insert({0, 1}, 1);
  store.insert({0, 2}, 2);
  ASSERT_NE(store.find({0, 1}), nullptr);  // now the most recent
  store.insert({0, 3}, 3);
  EXPECT_EQ(store.find({0, 2}), nullptr);
  ASSERT_NE(store.find({0, 1}), nullptr);
  EXPECT_EQ(*store.find({0, 1}), 1);
  EXPECT_EQ(*store.find({0, 3}), 3);
  EXPECT_EQ(store.size(), 2u);
}

// The id-based measures must equal the lexical ones on every kind of pair the shortcuts treat
// separately: disjoint, one shared token, repeated neighbours, a shared prefix, a common run and
// shared tokens out of order; with the default and with looser partial thresholds.
TEST(PairLexicalIndexTest, MeasuresEqualTheLexicalOnes) {
  const std::vector<std::string> texts = {"мы идем домой сейчас",
                                          "мы идем домой",
                                          "совсем другое дело",
                                          "дело дело было вечером",
                                          "вечером дело дело шло",
                                          "было тихо и темно вокруг нас всех",
                                          "темно вокруг нас",
                                          "нас всех вокруг темно было тихо",
                                          "мы",
                                          "ну ну ну"};
  Json built = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i)
    built.push_back(built_phrase(texts[i], 3.0 * static_cast<double>(i), 3.0 * static_cast<double>(i) + 2.0));
  const auto phrases = prepare_phrases_for_grouping(built);
  // Empty vectors are enough, because only word-based measures are compared here.
  const PairwiseFeatureCache::Vectors vectors(phrases.size());
  const std::vector<std::size_t> all = every_position(phrases.size());

  for (const Json& options : partial_option_variants()) {
    for (bool morph : {true, false}) {
      PairwiseFeatureCache cache(phrases, vectors, options);
      // Only bigrams and trigrams are indexed. Asking for length 4 further down must still give
      // the cache's value.
      const PairLexicalIndex index(cache, all, morph, {2, 3});
      for (std::size_t a = 0; a < phrases.size(); ++a) {
        // Runs over both orders of a pair and over a phrase paired with itself, so no shortcut may
        // assume that a comes before b.
        for (std::size_t b = 0; b < phrases.size(); ++b) {
          SCOPED_TRACE(texts[a] + " | " + texts[b] + (morph ? " (morph)" : ""));
          const auto ia = static_cast<long long>(a);
          const auto ib = static_cast<long long>(b);
          const auto gate = index.gate(a, b);
          const Json stats = cache.lexical_gate_stats(ia, ib, morph).second;
          EXPECT_EQ(gate.overlap, stats["overlap"].get<long long>());
          EXPECT_EQ(gate.overlap_ratio, stats["overlapRatio"].get<double>());
          EXPECT_EQ(gate.length_ratio, stats["lengthRatio"].get<double>());
          EXPECT_EQ(index.partial_candidate(a, b), cache.partial_candidate(ia, ib, morph));
          EXPECT_EQ(index.ngram_overlap(a, b, 2), cache.ngram_overlap(ia, ib, 2, morph));
          EXPECT_EQ(index.ngram_overlap(a, b, 3), cache.ngram_overlap(ia, ib, 3, morph));
          EXPECT_EQ(index.ngram_overlap(a, b, 4), cache.ngram_overlap(ia, ib, 4, morph));  // not indexed
          // A third route to the same three numbers, which bypasses the store and the Json record.
          const GateValues direct = cache.gate_values_unstored(ia, ib, morph);
          EXPECT_EQ(direct.overlap, stats["overlap"].get<long long>());
          EXPECT_EQ(direct.overlap_ratio, stats["overlapRatio"].get<double>());
          EXPECT_EQ(direct.length_ratio, stats["lengthRatio"].get<double>());
        }
        // The n-gram overlaps of one phrase's later partners, worked out together.
        std::vector<PairLexicalIndex::Partner> later;
        // The shared count is given as 0 even for pairs that do share tokens, so the batched
        // overlaps must come out right without relying on it. For the last phrase the list is
        // empty, and so must the result be.
        for (std::size_t b = a + 1; b < phrases.size(); ++b) later.push_back({b, 0});
        for (long long n : {2LL, 3LL, 4LL}) {
          std::vector<double> overlaps;
          // A new index for each length, so the batch cannot draw on anything the index above has
          // already worked out.
          PairLexicalIndex(cache, all, morph, {2, 3}).ngram_overlaps(a, later, n, overlaps);
          ASSERT_EQ(overlaps.size(), later.size());
          for (std::size_t k = 0; k < later.size(); ++k)
            EXPECT_EQ(overlaps[k], index.ngram_overlap(a, later[k].position, n)) << texts[a] << " " << n;
        }
      }
    }
  }
}

// The candidates must hold every pair that meets a rule: random phrases (repeated neighbours,
// shared openings, common runs, shared tokens out of order), 1 to 3 s apart; with the default and
// with looser partial thresholds. Over the small vocabulary most phrases share tokens, and the
// index counts them through its postings; over the large one it probes the rarest tokens.
class PairLexicalIndexCandidates : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PairLexicalIndexCandidates, HoldEveryPairThatMeetsARule) {
  std::vector<std::string> words = {"и",      "в",      "не",     "мы",    "дело", "дом",  "река",
                                    "гора",   "лес",    "поле",   "город", "море", "небо", "луг",
                                    "дорога", "машина", "собака", "кошка", "сад",  "окно"};
  // Adds nothing for 20, the size of the list above; for 400 it appends 380 made-up words, which
  // makes chance matches between phrases rare.
  for (std::size_t k = 0; words.size() < GetParam(); ++k) words.push_back("слово" + std::to_string(k) + "ка");
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(1, 9);
  Json built = Json::array();
  double t = 0.0;
  std::vector<std::string> previous;
  for (int i = 0; i < 120; ++i) {
    std::vector<std::string> text;
    if (!previous.empty() && i % 5 == 0) {
      text = previous;  // a retake with one word changed
      // The new word may happen to equal the old one, so some retakes are exact repeats.
      text[pick(rng) % text.size()] = words[pick(rng)];
    } else {
      for (int k = length(rng); k > 0; --k)
        text.push_back(words[pick(rng) % (i % 3 == 0 ? 6 : words.size())]);
    }
    std::string joined;
    for (const auto& w : text) joined += (joined.empty() ? "" : " ") + w;
    built.push_back(built_phrase(joined, t, t + 1.0));
    // Phrases last 1 s, so the pauses cycle through 0, 1 and 2 s. Neighbours therefore always fall
    // within the 2.0 s closeness rule below, some of them exactly on its limit.
    t += 1.0 + static_cast<double>(i % 3);
    previous = text;
  }
  const auto phrases = prepare_phrases_for_grouping(built);
  const PairwiseFeatureCache::Vectors vectors(phrases.size());
  const std::vector<std::size_t> all = every_position(phrases.size());

  for (const Json& options : partial_option_variants()) {
    for (bool morph : {true, false}) {
      PairwiseFeatureCache cache(phrases, vectors, options);
      PairLexicalIndex index(cache, all, morph, {2, 3});
      PairLexicalIndex::CandidateRules rules;
      // Two shared tokens of four pass, 2 / 4 = 0.5, while two of five do not, 0.4. The count is
      // tested first, so an empty phrase never leads to a division by zero.
      rules.overlap_passes = [](long long shared, long long shorter) {
        return shared >= 2 && static_cast<double>(shared) / static_cast<double>(shorter) >= 0.45;
      };
      rules.partial_test = true;
      // These minimums and the 2.0 s gap are repeated in the condition that computes meets, and
      // the two places have to change together.
      rules.ngram_min = {{2, 0.72}, {3, 0.62}};
      rules.near_gap_sec = 2.0;
      // The rules are handed over once, before the loop asks for the candidates of one phrase at a
      // time.
      index.select_candidates(rules);
      std::size_t pairs = 0, selected = 0;
      std::vector<PairLexicalIndex::Partner> partners;
      for (std::size_t a = 0; a < phrases.size(); ++a) {
        index.candidates_after(a, partners);
        std::set<std::size_t> chosen;
        for (const auto& p : partners) {
          // The count that comes with a candidate has to be exact whichever rule selected the
          // pair, including pairs chosen only for being close in time.
          EXPECT_EQ(p.shared, index.shared_tokens(a, p.position, 1000));
          chosen.insert(p.position);
        }
        // Pairs with a phrase that has no tokens are left out of both the check and the totals.
        if (cache.tokens(static_cast<long long>(a), morph).empty()) continue;
        for (std::size_t b = a + 1; b < phrases.size(); ++b) {
          if (cache.tokens(static_cast<long long>(b), morph).empty()) continue;
          ++pairs;
          selected += chosen.count(b);
          const auto gate = index.gate(a, b);
          // Works the rules out again for each pair, independently of the selection, as the
          // reference to compare it with.
          const bool meets =
              rules.overlap_passes(gate.overlap,
                                   std::min(cache.tokens(static_cast<long long>(a), morph).size(),
                                            cache.tokens(static_cast<long long>(b), morph).size())) ||
              index.partial_candidate(a, b) || index.ngram_overlap(a, b, 2) >= 0.72 ||
              index.ngram_overlap(a, b, 3) >= 0.62 || phrases[b].start - phrases[a].end <= 2.0;
          // The check runs in one direction only: a candidate that meets no rule is allowed, a
          // pair that meets one and is not a candidate is an error. The bound after the loops
          // keeps the selection from passing by simply returning everything.
          if (meets) {
            EXPECT_EQ(chosen.count(b), 1u) << phrases[a].text << " | " << phrases[b].text;
          }
        }
      }
      // The rules narrow the pairs down (the fixture has far pairs that meet none of them).
      EXPECT_LT(selected, pairs / 2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, PairLexicalIndexCandidates, ::testing::Values(20, 400));

}  // namespace
}  // namespace sonotrim::cleaner
