// The fast lexical measures against plain, obviously correct versions of the same definitions,
// over random inputs built to produce many ties, repeats and both ratio search modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cleaner/lexical.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

// Longest-matching-blocks total by the textbook method: a full table per block search over the
// sub-range, ties to the earliest cell in row order; in a second text of 200 characters or more,
// characters occurring more than len/100 + 1 times never start or continue a searched run, and
// the block found is then grown over equal characters at both ends.
class ReferenceMatcher {
 public:
  ReferenceMatcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b) {
    if (b.size() >= 200) {
      std::map<char32_t, std::size_t> counts;
      for (char32_t c : b) ++counts[c];
      for (const auto& [c, n] : counts) {
        if (n > b.size() / 100 + 1) frequent_.insert(c);
      }
    }
  }

  std::size_t matched(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
    std::size_t best = 0, bi = alo, bj = blo;
    std::vector<std::vector<std::size_t>> run(ahi - alo + 1, std::vector<std::size_t>(bhi - blo + 1, 0));
    for (std::size_t i = alo; i < ahi; ++i) {
      for (std::size_t j = blo; j < bhi; ++j) {
        if (a_[i] != b_[j] || frequent_.count(b_[j])) continue;
        const std::size_t k = run[i - alo][j - blo] + 1;
        run[i - alo + 1][j - blo + 1] = k;
        if (k > best) {
          best = k;
          bi = i + 1 - k;
          bj = j + 1 - k;
        }
      }
    }
    while (bi > alo && bj > blo && a_[bi - 1] == b_[bj - 1]) {
      --bi;
      --bj;
      ++best;
    }
    while (bi + best < ahi && bj + best < bhi && a_[bi + best] == b_[bj + best]) ++best;
    if (best == 0) return 0;
    return best + matched(alo, bi, blo, bj) + matched(bi + best, ahi, bj + best, bhi);
  }

 private:
  std::u32string_view a_;
  std::u32string_view b_;
  std::set<char32_t> frequent_;
};

double reference_ratio(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t m = ReferenceMatcher(a, b).matched(0, a.size(), 0, b.size());
  return 2.0 * static_cast<double>(m) / static_cast<double>(a.size() + b.size());
}

// The best window ratio of the shorter text along the longer one, every window computed.
double reference_fuzzy(std::u32string_view x, std::u32string_view y) {
  const std::u32string_view s = x.size() <= y.size() ? x : y;
  const std::u32string_view l = x.size() <= y.size() ? y : x;
  if (l.find(s) != std::u32string_view::npos) return 1.0;
  double best = reference_ratio(s, l);
  const std::size_t window = std::min(l.size(), s.size() + 30);
  const std::size_t step = std::max<std::size_t>(1, s.size() / 3);
  const std::size_t limit = std::max<std::size_t>(1, l.size() - s.size() + 1);
  for (std::size_t start = 0; start < limit; start += step) {
    best = std::max(best, reference_ratio(s, l.substr(std::min(start, l.size()), window)));
  }
  return best;
}

std::u32string random_text(std::mt19937& rng, std::u32string_view alphabet, std::size_t length) {
  std::u32string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
  return out;
}

class LexicalEquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override { lexical_cache::reset_for_tests(); }
  void TearDown() override { lexical_cache::reset_for_tests(); }
};

TEST_F(LexicalEquivalenceTest, SequenceRatioMatchesTheTextbookMethod) {
  std::mt19937 rng(41);
  // Small alphabets make many equal-length candidate blocks, so tie order matters; the blank,
  // an accented Latin letter and an emoji are outside the ASCII and Cyrillic tables.
  const std::vector<std::u32string> alphabets = {U"ab", U"абв ", U"abc xyzабвгд", U"aé😀 б"};
  // Second texts on both sides of 200 characters exercise both search modes and the frequent-
  // character rule; lengths around multiples of 16 exercise row padding.
  const std::vector<std::size_t> lengths = {0, 1, 2, 15, 16, 17, 33, 47, 64, 120, 199, 200, 230};
  for (int round = 0; round < 1200; ++round) {
    const auto& alphabet = alphabets[rng() % alphabets.size()];
    const std::size_t la = lengths[rng() % lengths.size()] / (1 + rng() % 3);
    const std::size_t lb = lengths[rng() % lengths.size()];
    const std::u32string a = random_text(rng, alphabet, la);
    const std::u32string b = random_text(rng, alphabet, lb);
    ASSERT_DOUBLE_EQ(sequence_ratio(a, b), reference_ratio(a, b))
        << common::to_utf8(a) << " | " << common::to_utf8(b);
  }
}

TEST_F(LexicalEquivalenceTest, FuzzyPartialRatioMatchesEveryWindowComputed) {
  std::mt19937 rng(7);
  const std::vector<std::u32string> alphabets = {U"ab ", U"абвгде ", U"aé😀 б"};
  for (int round = 0; round < 400; ++round) {
    const auto& alphabet = alphabets[rng() % alphabets.size()];
    const std::u32string s = random_text(rng, alphabet, 1 + rng() % 25);
    std::u32string l = random_text(rng, alphabet, rng() % 120);
    // Often plant a near copy of the short text somewhere in the long one, so a window wins.
    if (rng() % 2 && !s.empty()) {
      std::u32string planted = s;
      planted[rng() % planted.size()] = alphabet[rng() % alphabet.size()];
      l.insert(rng() % (l.size() + 1), planted);
    }
    const std::string su = common::to_utf8(s), lu = common::to_utf8(l);
    if (su.empty() || lu.empty()) continue;
    ASSERT_DOUBLE_EQ(fuzzy_partial_ratio_text(su, lu), reference_fuzzy(s, l)) << su << " | " << lu;
    // Swapped: the same texts unless both are equally long (the first text is then the short one).
    ASSERT_DOUBLE_EQ(fuzzy_partial_ratio_text(lu, su), reference_fuzzy(l, s));
  }
}

TEST_F(LexicalEquivalenceTest, FuzzyPartialStoresExactlyTheWindowsTheBoundsLetThrough) {
  // The scan starts from the full ratio; a window is computed and stored only when neither upper
  // bound rules it out against the best so far.
  std::mt19937 rng(3);
  for (int round = 0; round < 150; ++round) {
    lexical_cache::reset_for_tests();
    const std::u32string s = random_text(rng, U"абв г", 4 + rng() % 12);
    const std::u32string l = random_text(rng, U"абв гд", s.size() + 10 + rng() % 60);
    if (l.find(s) != std::u32string::npos) continue;
    std::set<std::u32string> stored = {l};
    double best = reference_ratio(s, l);
    const std::size_t window = std::min(l.size(), s.size() + 30);
    const std::size_t step = std::max<std::size_t>(1, s.size() / 3);
    for (std::size_t start = 0; start < l.size() - s.size() + 1; start += step) {
      const std::u32string part = l.substr(start, window);
      const double min_ratio = best + 1e-12;
      if (sequence_ratio_length_bound(s, part) + 1e-12 < min_ratio ||
          sequence_ratio_char_bound(s, part) + 1e-12 < min_ratio) {
        continue;
      }
      stored.insert(part);
      const double r = reference_ratio(s, part);
      if (r + 1e-12 >= min_ratio && r > best) best = r;
      if (best >= 0.999999999999) break;
    }
    EXPECT_DOUBLE_EQ(fuzzy_partial_ratio_text(common::to_utf8(s), common::to_utf8(l)), best);
    EXPECT_EQ(lexical_cache::sizes().sequence, stored.size())
        << common::to_utf8(s) << " | " << common::to_utf8(l);
    EXPECT_EQ(lexical_cache::sizes().fuzzy, 1u);
  }
}

TEST_F(LexicalEquivalenceTest, NgramOverlapMatchesTheJoinedNgramSets) {
  // Plain tokens (an empty one included), and tokens holding blanks, which make different token
  // runs that join to equal texts.
  const std::vector<std::vector<std::string>> vocabularies = {{"a", "", "аб"},
                                                              {"a", "b", "", "a b", "b a", "аб", "c"}};
  std::mt19937 rng(19);
  for (int round = 0; round < 3000; ++round) {
    const auto& vocabulary = vocabularies[round % 2];
    TokenList x, y;
    for (std::size_t i = 0, n = rng() % 9; i < n; ++i) x.push_back(vocabulary[rng() % vocabulary.size()]);
    for (std::size_t i = 0, n = rng() % 9; i < n; ++i) y.push_back(vocabulary[rng() % vocabulary.size()]);
    for (long long n = -1; n <= 4; ++n) {
      const TokenSet gx = ngram_set(x, n), gy = ngram_set(y, n);
      const double expected = gx.empty() || gy.empty()
                                  ? 0.0
                                  : static_cast<double>(gx.intersection_size(gy)) /
                                        static_cast<double>(std::min(gx.size(), gy.size()));
      ASSERT_DOUBLE_EQ(ngram_overlap_ratio(x, y, n), expected) << "round " << round << " n " << n;
    }
  }
}

}  // namespace
}  // namespace sonotrim::cleaner
