#include "cleaner/lexical.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cleaner/lexical_internal.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

using lexical_detail::char_slot;
using lexical_detail::fuzzy_cache;
using lexical_detail::HashedText;
using lexical_detail::kCharSlots;
using lexical_detail::kNoSlot;
using lexical_detail::PairProbe;
using lexical_detail::PairRatioCache;
using lexical_detail::ratio_of;
using lexical_detail::sequence_cache;

// ---- bounded caches -------------------------------------------------------------------------

namespace lexical_detail {

PairRatioCache& sequence_cache() {
  static PairRatioCache cache(kSequenceRatioCacheCapacity);
  return cache;
}

PairRatioCache& fuzzy_cache() {
  static PairRatioCache cache(kFuzzyPartialCacheCapacity);
  return cache;
}

}  // namespace lexical_detail

namespace {

// ---- longest matching blocks ----------------------------------------------------------------

// Working memory of the block matcher, kept per thread so that repeated ratios allocate nothing.
struct MatcherScratch {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint8_t kAbsent = 0xFE;  // code of a character that b lacks
  static constexpr std::uint8_t kPad = 0xFF;     // code past the end of a searched range
  // One cell of the sparse rows: the run length, valid only when its stamp is the previous
  // row's stamp, so rows never need clearing.
  struct Cell {
    std::uint32_t stamp;
    std::uint32_t length;
  };
  struct Span {
    std::size_t alo, ahi, blo, bhi;
  };

  MatcherScratch() {
    first.fill(kNone);
    slot_code.fill(kAbsent);
  }

  // Sparse search (long second texts): positions of each character of b, chained ascending.
  std::array<std::uint32_t, kCharSlots> first;  // kNone between uses
  std::array<std::uint32_t, kCharSlots> last;
  std::vector<std::pair<char32_t, std::uint32_t>> wide;
  std::vector<std::pair<char32_t, std::uint32_t>> last_wide;
  std::vector<std::uint32_t> next;
  std::vector<Cell> row_x;
  std::vector<Cell> row_y;
  std::uint32_t stamp = 0;
  // Dense search (short second texts): small codes of the characters, and byte rows.
  std::array<std::uint8_t, kCharSlots> slot_code;  // kAbsent between uses
  std::vector<std::pair<char32_t, std::uint8_t>> wide_code;
  std::vector<std::uint8_t> a_code;
  std::vector<std::uint8_t> b_code;
  struct alignas(16) Block {
    std::uint8_t lane[16];
  };
  std::vector<Block> range;
  std::vector<Block> dense_x;
  std::vector<Block> dense_y;

  std::vector<Span> todo;
};

MatcherScratch& matcher_scratch() {
  thread_local MatcherScratch scratch;
  return scratch;
}

// Finds the matching blocks of a against b recursively and returns their total length. Blocks
// are the longest common runs (earliest in a, then earliest in b); in a second text of 200
// characters or more, characters occurring more than len/100 + 1 times are left out of the search
// and only picked up when a block found is extended at its ends.
//
// A second text under 200 characters has no such characters and fewer than 200 distinct ones,
// so the search runs over every cell with one-byte codes and one-byte run lengths, a row at a
// time (branch-free, vectorised). Longer second texts visit only the matching cells, through
// position chains.
class BlockMatcher {
 public:
  static constexpr std::size_t kDenseLimit = 200;

  BlockMatcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), s_(matcher_scratch()), dense_(b.size() < kDenseLimit) {
    if (dense_) {
      build_codes();
    } else {
      build_chains();
    }
  }

  // Puts the character tables back to empty for the next matcher.
  ~BlockMatcher() {
    for (char32_t c : b_) {
      if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
        s_.first[slot] = kNone;
        s_.slot_code[slot] = MatcherScratch::kAbsent;
      }
    }
  }

  BlockMatcher(const BlockMatcher&) = delete;
  BlockMatcher& operator=(const BlockMatcher&) = delete;

  std::size_t matched_total() {
    std::size_t total = 0;
    auto& todo = s_.todo;
    todo.clear();
    todo.push_back({0, a_.size(), 0, b_.size()});
    while (!todo.empty()) {
      const MatcherScratch::Span s = todo.back();
      todo.pop_back();
      std::size_t i = 0, j = 0;
      const std::size_t k = dense_ ? longest_match_dense(s.alo, s.ahi, s.blo, s.bhi, i, j)
                                   : longest_match(s.alo, s.ahi, s.blo, s.bhi, i, j);
      if (k == 0) continue;
      total += k;
      if (s.alo < i && s.blo < j) todo.push_back({s.alo, i, s.blo, j});
      if (i + k < s.ahi && j + k < s.bhi) todo.push_back({i + k, s.ahi, j + k, s.bhi});
    }
    return total;
  }

 private:
  static constexpr std::uint32_t kNone = MatcherScratch::kNone;
  static constexpr std::size_t kLanes = 16;  // dense rows are padded to whole 16-byte blocks
  using Cell = MatcherScratch::Cell;

  void build_codes() {
    std::uint8_t next_code = 0;
    s_.wide_code.clear();
    s_.b_code.resize(b_.size());
    for (std::size_t j = 0; j < b_.size(); ++j) {
      const char32_t c = b_[j];
      std::uint8_t code;
      if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
        if (s_.slot_code[slot] == MatcherScratch::kAbsent) s_.slot_code[slot] = next_code++;
        code = s_.slot_code[slot];
      } else {
        auto it = std::find_if(s_.wide_code.begin(), s_.wide_code.end(),
                               [c](const auto& e) { return e.first == c; });
        if (it == s_.wide_code.end()) {
          s_.wide_code.push_back({c, next_code++});
          code = s_.wide_code.back().second;
        } else {
          code = it->second;
        }
      }
      s_.b_code[j] = code;
    }
    s_.a_code.resize(a_.size());
    for (std::size_t i = 0; i < a_.size(); ++i) {
      const char32_t c = a_[i];
      std::uint8_t code = MatcherScratch::kAbsent;
      if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
        code = s_.slot_code[slot];
      } else {
        for (const auto& [ch, cd] : s_.wide_code) {
          if (ch == c) code = cd;
        }
      }
      s_.a_code[i] = code;
    }
    const std::size_t blocks = b_.size() / kLanes + 1;
    if (s_.range.size() < blocks) {
      s_.range.resize(blocks);
      s_.dense_x.resize(blocks);
      s_.dense_y.resize(blocks);
    }
  }

  void build_chains() {
    // Chain the positions of each character of b, ascending: first_of(c), then next[j].
    s_.next.assign(b_.size(), kNone);
    s_.wide.clear();
    s_.last_wide.clear();
    for (std::size_t j = 0; j < b_.size(); ++j) {
      const char32_t c = b_[j];
      const auto pos = static_cast<std::uint32_t>(j);
      if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
        if (s_.first[slot] == kNone) {
          s_.first[slot] = pos;
        } else {
          s_.next[s_.last[slot]] = pos;
        }
        s_.last[slot] = pos;
        continue;
      }
      auto it = std::find_if(s_.wide.begin(), s_.wide.end(), [c](const auto& e) { return e.first == c; });
      if (it == s_.wide.end()) {
        s_.wide.push_back({c, pos});
        s_.last_wide.push_back({c, pos});
      } else {
        auto lw = std::find_if(s_.last_wide.begin(), s_.last_wide.end(),
                               [c](const auto& e) { return e.first == c; });
        s_.next[lw->second] = pos;
        lw->second = pos;
      }
    }
    drop_frequent();
    if (s_.row_x.size() < b_.size() + 1) {
      s_.row_x.resize(b_.size() + 1, Cell{0, 0});
      s_.row_y.resize(b_.size() + 1, Cell{0, 0});
    }
  }

  std::uint32_t first_of(char32_t c) const {
    if (const std::size_t slot = char_slot(c); slot != kNoSlot) return s_.first[slot];
    for (const auto& [ch, pos] : s_.wide) {
      if (ch == c) return pos;
    }
    return kNone;
  }

  // Characters occurring more than len/100 + 1 times are not searched.
  void drop_frequent() {
    const std::size_t limit = b_.size() / 100 + 1;
    auto chain_length = [&](std::uint32_t j) {
      std::size_t n = 0;
      for (; j != kNone; j = s_.next[j]) ++n;
      return n;
    };
    for (auto& f : s_.first) {
      if (f != kNone && chain_length(f) > limit) f = kNone;
    }
    for (auto& [ch, pos] : s_.wide) {
      if (pos != kNone && chain_length(pos) > limit) pos = kNone;
    }
  }

  // Grows the block found over equal characters at both ends, inside the searched range.
  std::size_t extend(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t& best_i,
                     std::size_t& best_j, std::size_t best) const {
    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
      --best_i;
      --best_j;
      ++best;
    }
    while (best_i + best < ahi && best_j + best < bhi && a_[best_i + best] == b_[best_j + best]) ++best;
    return best;
  }

  // One dense row: out[t] = in[t - 1] + 1 where the range holds the code, else 0 (in[-1] counts
  // as 0). Returns the row maximum when it exceeds `best`, else 0. The shift by one cell is done
  // in registers, so each load reads exactly what one store of the previous row wrote.
  static std::size_t dense_row(std::uint8_t code, const std::uint8_t* range, const std::uint8_t* in,
                               std::uint8_t* out, std::size_t padded, std::size_t best) {
#if defined(__SSE2__)
    const __m128i code_v = _mm_set1_epi8(static_cast<char>(code));
    const __m128i one = _mm_set1_epi8(1);
    __m128i top = _mm_setzero_si128();
    __m128i carry = _mm_setzero_si128();
    for (std::size_t t = 0; t < padded; t += kLanes) {
      const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(range + t));
      const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(in + t));
      const __m128i before = _mm_or_si128(_mm_slli_si128(p, 1), _mm_srli_si128(carry, 15));
      carry = p;
      const __m128i run = _mm_and_si128(_mm_add_epi8(before, one), _mm_cmpeq_epi8(r, code_v));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + t), run);
      top = _mm_max_epu8(top, run);
    }
    // Lanes at or below best compare equal to max(lane, best); any other lane beats it.
    const __m128i best_v = _mm_set1_epi8(static_cast<char>(best));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, best_v), best_v)) == 0xFFFF) return 0;
    top = _mm_max_epu8(top, _mm_srli_si128(top, 8));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 4));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 2));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 1));
    return static_cast<std::size_t>(_mm_cvtsi128_si32(top) & 0xFF);
#else
    std::uint8_t top = 0;
    std::uint8_t before = 0;
    for (std::size_t t = 0; t < padded; ++t) {
      const auto equal = static_cast<std::uint8_t>(0u - static_cast<unsigned>(range[t] == code));
      const auto run = static_cast<std::uint8_t>((before + 1u) & equal);
      before = in[t];
      out[t] = run;
      top = run > top ? run : top;
    }
    return top > best ? top : 0;
#endif
  }

  // Longest common run inside a[alo:ahi] × b[blo:bhi] over all cells. Cell t of a row holds the
  // length of the run ending at (i, blo + t); the searched part of b is copied into padded
  // blocks whose tail never matches, so every row is whole 16-byte blocks. The first
  // row maximum that beats the best so far (earliest row, then earliest column) wins.
  std::size_t longest_match_dense(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                                  std::size_t& best_i, std::size_t& best_j) {
    best_i = alo;
    best_j = blo;
    std::size_t best = 0;
    const std::size_t width = bhi - blo;
    const std::size_t padded = (width + kLanes - 1) / kLanes * kLanes;
    std::uint8_t* const range = s_.range.data()->lane;
    std::copy(s_.b_code.begin() + static_cast<std::ptrdiff_t>(blo),
              s_.b_code.begin() + static_cast<std::ptrdiff_t>(bhi), range);
    std::fill(range + width, range + padded, MatcherScratch::kPad);
    std::uint8_t* prev = s_.dense_x.data()->lane;
    std::uint8_t* cur = s_.dense_y.data()->lane;
    std::fill(prev, prev + padded, std::uint8_t{0});
    for (std::size_t i = alo; i < ahi; ++i) {
      const std::size_t row_best = dense_row(s_.a_code[i], range, prev, cur, padded, best);
      if (row_best > best) {
        std::size_t t = 0;
        while (cur[t] != row_best) ++t;
        best = row_best;
        best_i = i + 1 - best;
        best_j = blo + t + 1 - best;
      }
      std::swap(prev, cur);
    }
    return extend(alo, ahi, blo, bhi, best_i, best_j, best);
  }

  // Longest common run inside a[alo:ahi] × b[blo:bhi] over the matching cells only. In the row
  // of a[i], cell j + 1 holds the length of the run ending at (i, j); only the positions where b
  // holds a[i] are visited, rows in order, so the first maximum found wins. Each row gets a fresh
  // stamp, and a cell of the previous row counts only when it carries that row's stamp.
  std::size_t longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi,
                            std::size_t& best_i, std::size_t& best_j) {
    best_i = alo;
    best_j = blo;
    std::size_t best = 0;
    if (s_.stamp > 0xFFFFFFFFu - static_cast<std::uint32_t>(ahi - alo) - 2) {
      std::fill(s_.row_x.begin(), s_.row_x.end(), Cell{0, 0});
      std::fill(s_.row_y.begin(), s_.row_y.end(), Cell{0, 0});
      s_.stamp = 0;
    }
    Cell* prev = s_.row_x.data();
    Cell* cur = s_.row_y.data();
    std::uint32_t prev_stamp = ++s_.stamp;  // no cell carries it: the row before alo is empty
    for (std::size_t i = alo; i < ahi; ++i) {
      const std::uint32_t cur_stamp = ++s_.stamp;
      for (std::uint32_t j = first_of(a_[i]); j != kNone && j < bhi; j = s_.next[j]) {
        if (j < blo) continue;
        const Cell before = prev[j];
        const std::size_t k = before.stamp == prev_stamp ? before.length + 1 : 1;
        cur[j + 1] = Cell{cur_stamp, static_cast<std::uint32_t>(k)};
        if (k > best) {
          best = k;
          best_i = i + 1 - k;
          best_j = j + 1 - k;
        }
      }
      std::swap(prev, cur);
      prev_stamp = cur_stamp;
    }
    return extend(alo, ahi, blo, bhi, best_i, best_j, best);
  }

  std::u32string_view a_;
  std::u32string_view b_;
  MatcherScratch& s_;
  bool dense_;
};

double computed_ratio(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return ratio_of(0, a.size() + b.size());
  BlockMatcher matcher(a, b);
  return ratio_of(matcher.matched_total(), a.size() + b.size());
}

bool rejected_by_bounds(std::u32string_view a, std::u32string_view b, double min_ratio) {
  return sequence_ratio_length_bound(a, b) + 1e-12 < min_ratio ||
         sequence_ratio_char_bound(a, b) + 1e-12 < min_ratio;
}

}  // namespace

// ---- sequence ratio -------------------------------------------------------------------------

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return computed_ratio(a, b);
}

double sequence_ratio_length_bound(std::u32string_view a, std::u32string_view b) {
  return ratio_of(std::min(a.size(), b.size()), a.size() + b.size());
}

double sequence_ratio_char_bound(std::u32string_view a, std::u32string_view b) {
  // ASCII and Cyrillic characters are counted in a table (zero between calls); any others by
  // sorting.
  thread_local std::array<std::uint32_t, kCharSlots> counts{};
  std::u32string rest_a, rest_b;
  for (char32_t c : a) {
    if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
      ++counts[slot];
    } else {
      rest_a.push_back(c);
    }
  }
  std::size_t common = 0;
  for (char32_t c : b) {
    if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
      if (counts[slot] > 0) {
        --counts[slot];
        ++common;
      }
    } else {
      rest_b.push_back(c);
    }
  }
  for (char32_t c : a) {
    if (const std::size_t slot = char_slot(c); slot != kNoSlot) counts[slot] = 0;
  }
  if (!rest_a.empty() && !rest_b.empty()) {
    std::sort(rest_a.begin(), rest_a.end());
    std::sort(rest_b.begin(), rest_b.end());
    for (std::size_t i = 0, j = 0; i < rest_a.size() && j < rest_b.size();) {
      if (rest_a[i] == rest_b[j]) {
        ++common;
        ++i;
        ++j;
      } else if (rest_a[i] < rest_b[j]) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  return ratio_of(common, a.size() + b.size());
}

namespace lexical_detail {

double cached_ratio(const PairProbe& probe) {
  auto& cache = sequence_cache();
  if (auto hit = cache.find(probe)) return *hit;
  const double ratio = computed_ratio(probe.a, probe.b);
  cache.store_new(probe, ratio);
  return ratio;
}

std::optional<double> passing_ratio(const HashedText& a, std::u32string_view b, double min_ratio,
                                    std::optional<double> char_bound) {
  if (char_bound) {
    if (sequence_ratio_length_bound(a.text, b) + 1e-12 < min_ratio || *char_bound + 1e-12 < min_ratio)
      return std::nullopt;
  } else if (rejected_by_bounds(a.text, b, min_ratio)) {
    return std::nullopt;
  }
  const double ratio = cached_ratio(PairProbe(a, b));
  if (ratio + 1e-12 >= min_ratio) return ratio;
  return std::nullopt;
}

}  // namespace lexical_detail

using lexical_detail::cached_ratio;

double cached_sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return cached_ratio(PairProbe(HashedText(a), b));
}

double cached_sequence_ratio(std::string_view a, std::string_view b) {
  return cached_sequence_ratio(common::to_u32(a), common::to_u32(b));
}

std::pair<bool, std::optional<double>> thresholded_sequence_ratio(std::u32string_view a,
                                                                  std::u32string_view b, double min_ratio) {
  const PairProbe probe(HashedText(a), b);
  if (min_ratio <= 0.0) return {true, cached_ratio(probe)};
  auto& cache = sequence_cache();
  if (auto hit = cache.find(probe)) return {*hit + 1e-12 >= min_ratio, *hit};
  if (rejected_by_bounds(a, b, min_ratio)) return {false, std::nullopt};
  const double ratio = computed_ratio(a, b);
  cache.store_new(probe, ratio);
  return {ratio + 1e-12 >= min_ratio, ratio};
}

std::pair<bool, std::optional<double>> thresholded_sequence_ratio(std::string_view a, std::string_view b,
                                                                  double min_ratio) {
  return thresholded_sequence_ratio(common::to_u32(a), common::to_u32(b), min_ratio);
}

}  // namespace sonotrim::cleaner

namespace sonotrim::cleaner::lexical_cache {

LexicalCacheSizes sizes() {
  return {sequence_cache().size(), fuzzy_cache().size()};
}

void reset_for_tests() {
  sequence_cache().clear();
  fuzzy_cache().clear();
}

}  // namespace sonotrim::cleaner::lexical_cache
