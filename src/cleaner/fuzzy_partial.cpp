/*
 * Scores how alike two token lists or texts are, through common runs, n-gram overlap, character
 * trigrams, a sliding partial ratio and prefix chains. Inputs are joined with blanks or normalized
 * and compared as code points, so lengths are in characters and not bytes. hybrid_partial_score
 * blends a given semantic value with token containment, the partial ratio and the trigram measure,
 * and skips the last two when they cannot lift the score to the threshold. Thread-local buffers,
 * tables and a result cache spare repeated work between calls.
 */
#include "cleaner/lexical.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cleaner/lexical_internal.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// The tokens joined with single blanks, as code points (joined in a reused buffer first).
std::u32string join_u32(const TokenList& tokens) {
  thread_local std::string joined;
  joined.clear();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += tokens[i];
  }
  return common::to_u32(joined);
}

}  // namespace

using lexical_detail::cached_ratio;
using lexical_detail::char_slot;
using lexical_detail::fuzzy_cache;
using lexical_detail::HashedText;
using lexical_detail::kCharSlots;
using lexical_detail::kNoSlot;
using lexical_detail::normalized_u32;
using lexical_detail::PairProbe;
using lexical_detail::passing_ratio;
using lexical_detail::prefix_like_normalized;
using lexical_detail::ratio_of;

// ---- longest common run --------------------------------------------------------------------

std::size_t longest_common_run(const TokenList& a_tokens, const TokenList& b_tokens) {
  const TokenList& shorter = a_tokens.size() <= b_tokens.size() ? a_tokens : b_tokens;
  const TokenList& longer = a_tokens.size() <= b_tokens.size() ? b_tokens : a_tokens;
  // row[j] is the length of the common run that ends at longer[j - 1] and the current token.
  // row[0] stays 0, so a match on the first token starts a run of 1. For x y z against w x y the
  // best run is 2.
  std::vector<std::size_t> row(longer.size() + 1, 0);
  std::size_t best = 0;
  for (const auto& token : shorter) {
    // Walk right to left so row[j] still holds the previous row's value for j.
    for (std::size_t j = longer.size(); j >= 1; --j) {
      if (longer[j - 1] == token) {
        row[j] = row[j - 1] + 1;
        best = std::max(best, row[j]);
      } else {
        row[j] = 0;
      }
    }
  }
  return best;
}

// ---- n-grams and trigrams -------------------------------------------------------------------

TokenSet ngram_set(const TokenList& tokens, long long n) {
  // n is tested for zero and negative values before the cast, which would otherwise turn a
  // negative n into a huge width.
  if (n <= 0 || tokens.size() < static_cast<std::size_t>(n)) return TokenSet();
  const auto width = static_cast<std::size_t>(n);
  std::vector<std::string> grams;
  grams.reserve(tokens.size() - width + 1);
  for (std::size_t i = 0; i + width <= tokens.size(); ++i) {
    // The exact byte length of the joined text: the token bytes plus width - 1 blanks.
    std::size_t size = width - 1;
    for (std::size_t k = 0; k < width; ++k) size += tokens[i + k].size();
    std::string gram;
    gram.reserve(size);
    gram += tokens[i];
    for (std::size_t k = 1; k < width; ++k) {
      gram += ' ';
      gram += tokens[i + k];
    }
    grams.push_back(std::move(gram));
  }
  return TokenSet(std::move(grams));
}

namespace {

// An n-gram of a token list by its first position, with a hash of its tokens.
struct GramRef {
  std::uint64_t hash;
  std::size_t pos;
};

// Orders n-grams by hash, then by their tokens, so equal n-grams sort together.
int compare_grams(const TokenList& x, const GramRef& gx, const TokenList& y, const GramRef& gy,
                  std::size_t n) {
  // The hash settles most comparisons cheaply. Equal hashes still go on to the tokens, so a
  // collision cannot make two different n-grams count as one. Both sides must be hashed with the
  // same n.
  if (gx.hash != gy.hash) return gx.hash < gy.hash ? -1 : 1;
  for (std::size_t k = 0; k < n; ++k) {
    const int c = x[gx.pos + k].compare(y[gy.pos + k]);
    if (c != 0) return c;
  }
  return 0;
}

// The distinct n-grams of the tokens, in compare_grams order.
void distinct_grams(const TokenList& tokens, std::size_t n, std::vector<GramRef>& out) {
  out.clear();
  // Each token is hashed once per call and reused by the up to n n-grams that contain it.
  thread_local std::vector<std::uint64_t> token_hashes;
  token_hashes.clear();
  for (const auto& t : tokens) token_hashes.push_back(std::hash<std::string_view>()(t));
  for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t k = 0; k < n; ++k) {
      // Mixing after each token makes the hash depend on token order, so "a b" and "b a" normally
      // land apart.
      h = (h ^ token_hashes[i + k]) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    }
    out.push_back({h, i});
  }
  std::sort(out.begin(), out.end(),
            [&](const GramRef& p, const GramRef& q) { return compare_grams(tokens, p, tokens, q, n) < 0; });
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const GramRef& p, const GramRef& q) {
                          return compare_grams(tokens, p, tokens, q, n) == 0;
                        }),
            out.end());
}

// A blank inside a token makes joined texts ambiguous: "a b" followed by "c" joins to the same
// text as "a" followed by "b c".
bool any_blank_inside(const TokenList& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [](const std::string& t) { return t.find(' ') != std::string::npos; });
}

}  // namespace

// Shared distinct n-grams divided by the smaller count of distinct n-grams. For n = 2, a b c d
// gives three bigrams and b c d gives two, both shared, so the ratio is 2 / 2 = 1.0. The length
// check guarantees at least one n-gram on each side, hence a nonzero divisor.
double ngram_overlap_ratio(const TokenList& tokens_a, const TokenList& tokens_b, long long n) {
  if (n <= 0 || tokens_a.size() < static_cast<std::size_t>(n) ||
      tokens_b.size() < static_cast<std::size_t>(n))
    return 0.0;
  // Without blanks inside tokens, two n-grams join to the same text exactly when their tokens
  // are equal, so the n-grams are compared as token runs instead of building the joined texts.
  if (any_blank_inside(tokens_a) || any_blank_inside(tokens_b)) {
    const TokenSet a = ngram_set(tokens_a, n);
    const TokenSet b = ngram_set(tokens_b, n);
    return static_cast<double>(a.intersection_size(b)) / static_cast<double>(std::min(a.size(), b.size()));
  }
  const auto width = static_cast<std::size_t>(n);
  thread_local std::vector<GramRef> grams_a, grams_b;
  distinct_grams(tokens_a, width, grams_a);
  distinct_grams(tokens_b, width, grams_b);
  std::size_t common = 0;
  // A merge over two lists sorted by the same order; it would miss matches if either were unsorted
  // or sorted with another n.
  for (std::size_t i = 0, j = 0; i < grams_a.size() && j < grams_b.size();) {
    const int c = compare_grams(tokens_a, grams_a[i], tokens_b, grams_b[j], width);
    if (c == 0) {
      ++common;
      ++i;
      ++j;
    } else if (c < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(std::min(grams_a.size(), grams_b.size()));
}

namespace {

// Character trigrams packed into one integer each (21 bits per code point), sorted and unique.
void trigram_codes(std::u32string_view text, std::vector<std::uint64_t>& out) {
  out.clear();
  if (text.empty()) return;
  // Code points fit in 21 bits, so three of them fill bits 0 to 62 and leave bit 63 free for the
  // marker used by short texts.
  auto pack = [](char32_t a, char32_t b, char32_t c) {
    return (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 21) | c;
  };
  if (text.size() < 3) {
    // The whole text is its only member; a marker bit keeps it apart from real trigrams.
    std::uint64_t code = 1ULL << 63;
    // The first character goes to bit 21 and the second to bit 0, the same layout as the last two
    // places of a trigram.
    for (std::size_t i = 0; i < text.size(); ++i)
      code |= static_cast<std::uint64_t>(text[i]) << (21 * (1 - i));
    // Bit 62 separates a one-character text from a two-character text whose second code point is
    // zero; without it both would give the same code.
    code |= text.size() == 1 ? (1ULL << 62) : 0;
    out.push_back(code);
    return;
  }
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(pack(text[i], text[i + 1], text[i + 2]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Shared trigrams divided by the trigrams in the union. "abcd" has abc and bcd, "bcde" has bcd and
// cde, so the result is 1 / (2 + 2 - 1) = 0.333. An empty text gives 0, even against another empty
// text.
double char_jaccard_u32(std::u32string_view text_a, std::u32string_view text_b) {
  thread_local std::vector<std::uint64_t> a, b;
  trigram_codes(text_a, a);
  trigram_codes(text_b, b);
  if (a.empty() || b.empty()) return 0.0;
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++common;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

}  // namespace

double char_jaccard(const TokenList& tokens_a, const TokenList& tokens_b) {
  return char_jaccard_u32(join_u32(tokens_a), join_u32(tokens_b));
}

// ---- fuzzy partial ratio --------------------------------------------------------------------

namespace {

// The character bound of a fixed text against a window sliding along another text, kept up to
// date as the window moves instead of recounted for every window. Only for texts whose
// characters all have table slots.
class SlidingCharBound {
 public:
  static bool applies(std::u32string_view s, std::u32string_view l) {
    auto in_table = [](char32_t c) { return char_slot(c) != kNoSlot; };
    return std::all_of(s.begin(), s.end(), in_table) && std::all_of(l.begin(), l.end(), in_table);
  }

  // The counts go into tables shared by the thread, so two of these objects must not be alive on
  // one thread at the same time.
  SlidingCharBound(std::u32string_view s, std::u32string_view l) : s_(s), l_(l), tables_(tables()) {
    for (char32_t c : s_) ++tables_.need[char_slot(c)];
  }
  // Clears just the slots this object touched, which is cheaper than wiping both tables.
  // Characters that already left the window were counted down by remove(), so the current window
  // is all that remains in `have`.
  ~SlidingCharBound() {
    for (char32_t c : s_) tables_.need[char_slot(c)] = 0;
    for (std::size_t j = begin_; j < end_; ++j) tables_.have[char_slot(l_[j])] = 0;
  }
  SlidingCharBound(const SlidingCharBound&) = delete;
  SlidingCharBound& operator=(const SlidingCharBound&) = delete;

  // The bound of s against l[begin:end]; windows only move forward.
  double bound(std::size_t begin, std::size_t end) {
    // When the new window starts at or past the old end, the old one is emptied and both ends
    // jump, so the characters between them are not added and removed for nothing.
    if (begin >= end_) {
      while (begin_ < end_) remove(l_[begin_++]);
      begin_ = end_ = begin;
    }
    while (begin_ < begin) remove(l_[begin_++]);
    while (end_ < end) add(l_[end_++]);
    // common_ is the number of characters shared when order is ignored, which no ordered match can
    // exceed. For "aab" against "abb" it is 2: one a and one b.
    return ratio_of(common_, s_.size() + (end - begin));
  }

 private:
  struct Tables {
    std::array<std::uint32_t, kCharSlots> need{};  // zero between uses
    std::array<std::uint32_t, kCharSlots> have{};
  };
  static Tables& tables() {
    thread_local Tables t;
    return t;
  }
  void add(char32_t c) {
    const std::size_t slot = char_slot(c);
    // Tested before the increment: the character counts as shared just while the window holds
    // fewer of its kind than s needs.
    if (tables_.have[slot] < tables_.need[slot]) ++common_;
    ++tables_.have[slot];
  }
  void remove(char32_t c) {
    const std::size_t slot = char_slot(c);
    --tables_.have[slot];
    // Tested after the decrement, the mirror of add(). With a need of 2, going from 3 to 2 leaves
    // common_ alone, and going from 2 to 1 lowers it.
    if (tables_.have[slot] < tables_.need[slot]) --common_;
  }

  std::u32string_view s_;
  std::u32string_view l_;
  Tables& tables_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t common_ = 0;
};

// The best ratio of the shorter text against the whole longer text or against windows of it. A
// shorter text found inside the longer one scores 1.0 at once. On equal lengths text_a takes the
// role of the shorter one.
double fuzzy_partial_u32(std::u32string_view text_a, std::u32string_view text_b) {
  const bool a_shorter = text_a.size() <= text_b.size();
  const std::u32string_view s = a_shorter ? text_a : text_b;
  const std::u32string_view l = a_shorter ? text_b : text_a;
  const HashedText hashed_s(s);
  // The same ordered pair keys both caches.
  const PairProbe key(hashed_s, l);
  auto& cache = fuzzy_cache();
  if (auto hit = cache.find(key)) return *hit;
  if (l.find(s) != std::u32string_view::npos) {
    cache.store_new(key, 1.0);
    return 1.0;
  }
  const double full = cached_ratio(key);
  // Windows are up to 30 characters longer than s and start a third of its length apart. With 12
  // and 50 characters the window is 42, the step 4 and the limit 39, so starts run 0, 4, ... 36;
  // late windows are cut off at the end of the text.
  const std::size_t window = std::min(l.size(), s.size() + 30);
  const std::size_t step = std::max<std::size_t>(1, s.size() / 3);
  const std::size_t limit = std::max<std::size_t>(1, l.size() >= s.size() ? l.size() - s.size() + 1 : 0);
  // Windows only matter where they beat the full ratio (the result is the larger of the two),
  // so the scan starts from it and the bounds can reject windows that cannot.
  double best = full;
  std::optional<SlidingCharBound> char_bound;
  if (SlidingCharBound::applies(s, l)) char_bound.emplace(s, l);
  for (std::size_t start = 0; start < limit; start += step) {
    const std::size_t begin = std::min(start, l.size());
    const auto part = l.substr(begin, window);
    const std::optional<double> bound =
        char_bound ? std::optional<double>(char_bound->bound(begin, begin + part.size())) : std::nullopt;
    // The tiny margin asks for a real improvement, so a window that merely ties with the best so
    // far can be rejected early.
    if (const auto r = passing_ratio(hashed_s, part, best + 1e-12, bound); r && *r > best) best = *r;
    // A ratio this close to 1 cannot be improved noticeably, so the remaining windows are skipped.
    if (best >= 0.999999999999) break;
  }
  const double result = std::max(full, best);
  cache.store_new(key, result);
  return result;
}

// Appends a member to a details object under construction; its keys are distinct, so the
// lookup that operator[] does is not needed.
void put(Json::object_t& details, const char* key, Json value) {
  details.Json::object_t::Container::emplace_back(key, std::move(value));
}

Json::object_t& details_object(Json& details, std::size_t members) {
  auto& object = details.get_ref<Json::object_t&>();
  // Room for the members is reserved once, before put() appends them one by one.
  object.reserve(members);
  return object;
}

}  // namespace

double fuzzy_partial_ratio(const TokenList& tokens_a, const TokenList& tokens_b) {
  if (tokens_a.empty() || tokens_b.empty()) return 0.0;
  return fuzzy_partial_u32(join_u32(tokens_a), join_u32(tokens_b));
}

double fuzzy_partial_ratio_text(std::string_view text_a, std::string_view text_b) {
  if (text_a.empty() || text_b.empty()) return 0.0;
  return fuzzy_partial_u32(common::to_u32(text_a), common::to_u32(text_b));
}

// ---- hybrid partial score -------------------------------------------------------------------

double partial_threshold_for_len(long long short_len) {
  // Shorter phrases pass at a lower score. The borders are inclusive: 3 tokens use 0.52, 4 to 8
  // use 0.56, and 9 or more use 0.6.
  if (short_len <= 3) return 0.52;
  if (short_len <= 8) return 0.56;
  return 0.6;
}

std::pair<double, Json> hybrid_partial_score(const TokenList& tokens_a, const TokenList& tokens_b,
                                             const Json& semantic_sim, const TokenSet* a_set,
                                             const TokenSet* b_set) {
  const double sem = common::to_float(semantic_sim, 0.0);
  Json details = Json::object();
  if (tokens_a.empty() || tokens_b.empty()) {
    // With no tokens on a side the score is 0, whatever the semantic value. These details carry a
    // reason and no partialScore, so readers must not count on that key.
    auto& d = details_object(details, 7);
    put(d, "reason", "empty_tokens");
    put(d, "containTok", 0.0);
    put(d, "fuzzyPartial", 0.0);
    put(d, "charJaccard", 0.0);
    put(d, "semantic", round_to(sem, 3));
    put(d, "shortLen", 0);
    put(d, "longLen", 0);
    return {0.0, details};
  }
  const bool a_short = tokens_a.size() <= tokens_b.size();
  const TokenList& short_tokens = a_short ? tokens_a : tokens_b;
  const TokenList& long_tokens = a_short ? tokens_b : tokens_a;
  const TokenSet* short_given = a_short ? a_set : b_set;
  const TokenSet* long_given = a_short ? b_set : a_set;
  const TokenSet own_short = short_given ? TokenSet() : TokenSet::of(short_tokens);
  const TokenSet own_long = long_given ? TokenSet() : TokenSet::of(long_tokens);
  const TokenSet& short_set = short_given ? *short_given : own_short;
  const TokenSet& long_set = long_given ? *long_given : own_long;

  // The share of the shorter list's distinct tokens that the longer list also has; the floor of 1
  // guards the division.
  const double contain_tok = static_cast<double>(short_set.intersection_size(long_set)) /
                             static_cast<double>(std::max<std::size_t>(1, short_set.size()));
  const double threshold = partial_threshold_for_len(static_cast<long long>(short_tokens.size()));
  const double base = 0.4 * sem + 0.25 * contain_tok;
  double fuzzy = 0.0, jaccard = 0.0, score = base;
  // 0.35 is the most the two text measures can add (0.2 + 0.15). With semantic 0 and two of three
  // tokens contained, 0.167 + 0.35 = 0.517 is below 0.52, so both are skipped. The score is then
  // the base alone and both measures read 0, so a score below the threshold may be incomplete.
  if (!(base + 0.35 + 1e-12 < threshold)) {
    // Both measures read the blank-joined texts; join them once.
    const std::u32string short_text = join_u32(short_tokens);
    const std::u32string long_text = join_u32(long_tokens);
    fuzzy = fuzzy_partial_u32(short_text, long_text);
    jaccard = char_jaccard_u32(short_text, long_text);
    score = 0.4 * sem + 0.25 * contain_tok + 0.2 * fuzzy + 0.15 * jaccard;
  }
  auto& d = details_object(details, 7);
  put(d, "containTok", round_to(contain_tok, 3));
  put(d, "fuzzyPartial", round_to(fuzzy, 3));
  put(d, "charJaccard", round_to(jaccard, 3));
  put(d, "semantic", round_to(sem, 3));
  put(d, "partialScore", round_to(score, 3));
  put(d, "shortLen", static_cast<long long>(short_tokens.size()));
  put(d, "longLen", static_cast<long long>(long_tokens.size()));
  return {score, details};
}

// ---- prefixes -------------------------------------------------------------------------------

namespace lexical_detail {

// Equal texts match even when shorter than min_chars. Otherwise the whole shorter text must lead
// the other, or the shared start must cover 75% of it. With min_chars 4, "walked" and "walker"
// share 5 of 6 characters, 0.83, and match; with min_chars 2, "cat" and "car" share 2 of 3 and do
// not.
bool prefix_like_normalized(std::u32string_view a, std::u32string_view b, long long min_chars) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::size_t need = static_cast<std::size_t>(std::max<long long>(1, min_chars));
  const std::u32string_view shorter = a.size() <= b.size() ? a : b;
  const std::u32string_view other = a.size() <= b.size() ? b : a;
  if (shorter.size() >= need && other.substr(0, shorter.size()) == shorter) return true;
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  return common >= need && static_cast<double>(common) / static_cast<double>(shorter.size()) >= 0.75;
}

}  // namespace lexical_detail

// Counts code points, so a letter stored in several bytes counts once.
std::size_t common_prefix_len(std::string_view text_a, std::string_view text_b) {
  const std::u32string a = common::to_u32(text_a);
  const std::u32string b = common::to_u32(text_b);
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

bool is_prefix_like_token(std::string_view token_a, std::string_view token_b, long long min_chars) {
  return prefix_like_normalized(normalized_u32(token_a), normalized_u32(token_b), min_chars);
}

Json PrefixChainStats::to_json() const {
  return Json{{"matches", matches}, {"ratio", ratio}, {"firstPrefixChars", first_prefix_chars}};
}

// Pairs tokens by position from the front and stops at the first pair that is not prefix-like. The
// ratio divides by the size of tokens_short, and the lists are not swapped here, so the caller
// must pass the shorter one first. Three matches out of four short tokens give 0.75.
PrefixChainStats prefix_chain_stats(const TokenList& tokens_short, const TokenList& tokens_long,
                                    long long min_chars) {
  PrefixChainStats stats;
  if (tokens_short.empty() || tokens_long.empty()) return stats;
  const std::size_t limit = std::min(tokens_short.size(), tokens_long.size());
  std::size_t matches = 0;
  while (matches < limit && is_prefix_like_token(tokens_short[matches], tokens_long[matches], min_chars)) {
    ++matches;
  }
  stats.matches = static_cast<long long>(matches);
  stats.ratio =
      static_cast<double>(matches) / static_cast<double>(std::max<std::size_t>(1, tokens_short.size()));
  // Measured on the normalized first tokens even when they did not count as a match, so it can be
  // nonzero with zero matches.
  stats.first_prefix_chars = static_cast<long long>(
      common_prefix_len(normalize_token(tokens_short.front()), normalize_token(tokens_long.front())));
  return stats;
}

}  // namespace sonotrim::cleaner
