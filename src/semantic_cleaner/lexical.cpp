/*
 * Measures how alike two stretches of transcribed speech are by spelling, and uses that to drop
 * immediate repeats, gate pairs of phrases and find repeats inside a single phrase. Tokens are
 * lower-cased and reduced to word characters; the character measures join them with blanks into
 * UTF-32 text, and set, n-gram and prefix measures work on the tokens. The costly measure is the
 * matching-block ratio: callers try cheap upper bounds, look in a bounded cache, and only then run
 * the block matcher. The two caches are process-wide statics keyed by ordered text pairs, while
 * the matcher's and counters' working buffers belong to the thread and must be back in their empty
 * state before the next use. Most scoring functions return a verdict or score together with a JSON
 * record of the numbers behind it.
 */
#include "semantic_cleaner/lexical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "semantic_cleaner/settings.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// The word pattern: A-Z, a-z, 0-9 and the Cyrillic block; everything else separates words.
bool is_word_char(char32_t c) {
  // Letters outside these ranges count as separators, so "café" yields the run "caf" and the
  // accented letter is lost.
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         (c >= 0x0400 && c <= 0x04FF);
}

// Word runs of an already lower-cased text.
std::vector<std::u32string> word_runs(std::u32string_view text) {
  std::vector<std::u32string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    const std::size_t b = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    // Separators at the end of the text leave i equal to b, and this test keeps them from adding
    // an empty run.
    if (i > b) runs.emplace_back(text.substr(b, i - b));
  }
  return runs;
}

// Drops the other characters without splitting the token: "кое-как" becomes the single word
// "коекак", whereas word_runs gives two runs for it. A token made only of punctuation comes out
// empty, and callers read that as no word at all.
std::u32string normalized_u32(std::string_view token) {
  std::u32string out;
  for (char32_t c : common::to_u32(common::lower(token))) {
    if (is_word_char(c)) out.push_back(c);
  }
  return out;
}

// Prefix-like test on two tokens that are already normalised.
bool prefix_like_normalized(std::u32string_view a, std::u32string_view b, long long min_chars) {
  if (a.empty() || b.empty()) return false;
  // Equal tokens pass before min_chars is looked at, so two identical one-letter words are alike
  // even when min_chars is 2.
  if (a == b) return true;
  const std::size_t need = static_cast<std::size_t>(std::max<long long>(1, min_chars));
  const std::u32string_view shorter = a.size() <= b.size() ? a : b;
  const std::u32string_view other = a.size() <= b.size() ? b : a;
  // First way to pass: the whole shorter token, if it has at least `need` characters, opens the
  // other one.
  if (shorter.size() >= need && other.substr(0, shorter.size()) == shorter) return true;
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // Second way to pass: the tokens part before the shorter one ends, but the shared start covers
  // three quarters of it. "сказала" and "сказали" share 6 of 7 characters, 0.857, and pass; 5 of 7
  // would give 0.714 and fail.
  return common >= need && static_cast<double>(common) / static_cast<double>(shorter.size()) >= 0.75;
}

// Entries are lower-case words without punctuation, so a token has to be normalised before it is
// looked up here. The set is built on the first call and shared from then on.
const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> kStopWords = {
      "и",   "а",     "но",    "или", "в",  "во",  "на",  "по", "к",   "ко",  "с",   "со",
      "о",   "об",    "обо",   "от",  "до", "за",  "из",  "у",  "для", "при", "про", "без",
      "под", "перед", "между", "ли",  "же", "уже", "еще", "бы", "то",  "вот", "это"};
  return kStopWords;
}

// The order of this list is part of the result, because stemmed_length takes the first ending that
// fits. One-letter endings stand before the two-letter ones, so "новая" loses only "я" and becomes
// "нова". Moving entries changes the stems and with them the token overlaps and scores built on
// stemmed tokens.
const std::vector<std::u32string>& stem_suffixes() {
  static const std::vector<std::u32string> kSuffixes = {
      U"ами", U"ями", U"ого", U"его", U"ому", U"ему", U"ыми", U"ими", U"ать", U"ять", U"еть",
      U"ить", U"оть", U"уть", U"а",   U"я",   U"о",   U"е",   U"ы",   U"и",   U"у",   U"ю",
      U"ой",  U"ей",  U"ам",  U"ям",  U"ах",  U"ях",  U"ом",  U"ем",  U"ый",  U"ий",  U"ая",
      U"яя",  U"ое",  U"ее",  U"ую",  U"юю",  U"ых",  U"их",  U"ым",  U"им",  U"ть",  U"ся"};
  return kSuffixes;
}

// Length of the word once the first suffix that leaves at least 3 characters is cut; words of
// 3 characters or fewer, and words that no suffix fits, keep their length.
std::size_t stemmed_length(std::u32string_view word) {
  if (word.size() <= 3) return word.size();
  for (const auto& suffix : stem_suffixes()) {
    // The size comparison has to come first, as the unsigned subtraction would wrap for a suffix
    // longer than the word. An ending that would leave under 3 characters is passed over and the
    // search goes on: "знать" cannot lose "ать", which leaves 2, but later loses "ть" and becomes
    // "зна".
    if (word.size() > suffix.size() && word.size() - suffix.size() >= 3 &&
        word.substr(word.size() - suffix.size()) == suffix) {
      return word.size() - suffix.size();
    }
  }
  return word.size();
}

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

// Slots of a small direct table: ASCII and the Cyrillic block; other characters have none.
constexpr std::size_t kCharSlots = 0x80 + 0x100;
// One past the last valid slot, so it must be tested for before a slot is used as an array index.
constexpr std::size_t kNoSlot = kCharSlots;
// For c below 0x400 the subtraction wraps to a huge value, so one comparison checks both ends of
// the Cyrillic block. U+0430 gives 0x30 and slot 0xB0; 'A' first gets kNoSlot and is then set to
// 65 by the ASCII line; U+00E9 fits neither range and keeps kNoSlot.
inline std::size_t char_slot(char32_t c) {
  // Selects instead of branches: texts mix blanks and letters from both ranges.
  const std::size_t cyrillic = static_cast<std::size_t>(c) - 0x400;
  std::size_t slot = cyrillic < 0x100 ? 0x80 + cyrillic : kNoSlot;
  slot = c < 0x80 ? static_cast<std::size_t>(c) : slot;
  return slot;
}

// Minimum lengths are meant in characters, and a Cyrillic letter takes two bytes in UTF-8, so the
// byte size of the string would not do.
std::size_t u32_length(std::string_view text) {
  return common::char_length(text);
}

// ---- bounded caches -------------------------------------------------------------------------

// 64-bit hash of a text, two code points per step.
std::uint64_t text_hash(std::u32string_view text) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;
  // The length goes into the seed because an odd last character is hashed alone: without it, a
  // one-character text and the same text followed by a zero character would hash alike.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (text.size() * 0xc4ceb9fe1a85ec53ULL);
  std::size_t i = 0;
  for (; i + 2 <= text.size(); i += 2) {
    const std::uint64_t word =
        static_cast<std::uint64_t>(text[i]) | (static_cast<std::uint64_t>(text[i + 1]) << 32);
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  }
  if (i < text.size()) {
    h = (h ^ static_cast<std::uint64_t>(text[i])) * kMul;
    h ^= h >> 32;
  }
  // The final mixing carries high bits down into the low ones, which matter most here because the
  // cache takes its table index from the low bits.
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A text with its hash, so that a text compared against many others is hashed once.
struct HashedText {
  // Only a view: the characters belong to the caller and have to outlive this object and the
  // probes built from it.
  std::u32string_view text;
  std::uint64_t hash;
  explicit HashedText(std::u32string_view t) : text(t), hash(text_hash(t)) {}
};

// An ordered pair of texts with the hash of the pair.
struct PairProbe {
  // Both members are views. They need to stay valid only for the find and store calls, since
  // store_new copies the characters into the cache's own buffer.
  std::u32string_view a;
  std::u32string_view b;
  std::uint64_t hash;
  PairProbe(const HashedText& first, std::u32string_view second) : PairProbe(first, HashedText(second)) {}
  PairProbe(const HashedText& first, const HashedText& second)
      : a(first.text), b(second.text), hash(combine(first.hash, second.hash, first.text.size())) {}

  // The first text's length takes part, so (a, b) and (a', b') with a + b == a' + b' differ.
  static std::uint64_t combine(std::uint64_t ha, std::uint64_t hb, std::size_t a_len) {
    // Only the first hash is multiplied, so (a, b) and (b, a) hash differently. They must stay
    // separate keys because the ratio can depend on the order: the matcher leaves frequent
    // characters of the second text out of its search.
    std::uint64_t h = ha * 0x9e3779b97f4a7c15ULL + hb;
    h ^= (a_len + 1) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
    return h;
  }
};

// Maps an ordered pair of texts to a ratio; emptied wholesale when a store finds it full. An
// open-addressing table (linear probing, at most half full) whose keys live back to back in one
// text buffer, so a store allocates nothing once the buffers have grown.
class PairRatioCache {
 public:
  // The slot count is a power of two, so `& mask_` can stand in for a modulo, and it exceeds twice
  // the capacity. A capacity of 4 asks for at least 10 slots and gets 16 with mask 15. As at most
  // 4 of them are used, a free slot exists at all times, and both probe loops rely on that to end.
  // The table itself is allocated by the first store.
  explicit PairRatioCache(std::size_t capacity) : capacity_(capacity) {
    std::size_t slots = 1;
    while (slots < 2 * capacity_ + 2) slots <<= 1;
    mask_ = slots - 1;
  }

  std::optional<double> find(const PairProbe& probe) const {
    if (slots_.empty()) return std::nullopt;
    // The loop has no end test of its own: it stops at the first unused slot. Entries are not
    // removed one by one, only all together, so a free slot proves that the pair is not stored
    // further along.
    for (std::size_t i = probe.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return std::nullopt;
      // The hash is only a quick filter. The full texts are compared as well, so two pairs with
      // the same hash cannot be given each other's ratio.
      if (slot.hash == probe.hash && holds(slot, probe)) return slot.value;
    }
  }
  // Stores a pair that find() has just missed.
  void store_new(const PairProbe& probe, double value) {
    // Emptying comes before the search for a slot, which would otherwise give a position in the
    // old contents. There is no check for a duplicate: storing a pair that is already present
    // would take a second slot and be counted twice.
    if (count_ >= capacity_) clear();
    if (slots_.empty()) slots_.assign(mask_ + 1, Slot{});
    std::size_t i = probe.hash & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    Slot& slot = slots_[i];
    slot.used = true;
    slot.hash = probe.hash;
    // An offset and not a pointer, because appending may move the buffer. It has to be read before
    // the two appends below, while size() is still the place where the first text will start.
    slot.offset = texts_.size();
    slot.a_len = static_cast<std::uint32_t>(probe.a.size());
    slot.b_len = static_cast<std::uint32_t>(probe.b.size());
    slot.value = value;
    texts_.append(probe.a);
    texts_.append(probe.b);
    ++count_;
  }
  std::size_t size() const { return count_; }
  // Keeps the slot table allocated and only resets its entries, so refilling after a wholesale
  // clear does not have to build the table again.
  void clear() {
    if (count_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Slot{});
    texts_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t offset = 0;  // of the first text in texts_; the second follows it
    std::uint32_t a_len = 0;
    std::uint32_t b_len = 0;
    double value = 0.0;
    bool used = false;
  };

  bool holds(const Slot& slot, const PairProbe& probe) const {
    // The lengths have to agree before the characters are compared, since the stored texts carry
    // no separator: ("ab", "c") and ("a", "bc") both lie in the buffer as "abc".
    if (slot.a_len != probe.a.size() || slot.b_len != probe.b.size()) return false;
    const std::u32string_view stored(texts_.data() + slot.offset, slot.a_len + slot.b_len);
    return stored.substr(0, slot.a_len) == probe.a && stored.substr(slot.a_len) == probe.b;
  }

  std::size_t capacity_;
  std::size_t mask_ = 0;
  std::vector<Slot> slots_;
  std::u32string texts_;
  std::size_t count_ = 0;
};

// Holds plain matching-block ratios, for whole texts as well as for the windows that the fuzzy
// scan tries.
PairRatioCache& sequence_cache() {
  static PairRatioCache cache(kSequenceRatioCacheCapacity);
  return cache;
}

// Kept apart from the sequence cache because the same ordered pair is a key in both, with a
// different value in each.
PairRatioCache& fuzzy_cache() {
  static PairRatioCache cache(kFuzzyPartialCacheCapacity);
  return cache;
}

// ---- longest matching blocks ----------------------------------------------------------------

// Working memory of the block matcher, kept per thread so that repeated ratios allocate nothing.
struct MatcherScratch {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Real codes have to stay below this value. They do, because codes are handed out only for
  // second texts under 200 characters, which gives 0 to 198 at most.
  static constexpr std::uint8_t kAbsent = 0xFE;  // code of a character that b lacks
  // Must differ from kAbsent: a character of a that b lacks would otherwise match the padding and
  // start runs outside the searched range.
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

  // The full fill happens once per thread. After that each matcher resets only the slots its own
  // text touched, which is cheaper than clearing 384 entries for every short text.
  MatcherScratch() {
    first.fill(kNone);
    slot_code.fill(kAbsent);
  }

  // Sparse search (long second texts): positions of each character of b, chained ascending.
  std::array<std::uint32_t, kCharSlots> first;  // kNone between uses
  // Not reset between matchers: an entry is read only after `first` has been set for the same slot
  // in the current build, so old values do no harm.
  std::array<std::uint32_t, kCharSlots> last;
  // Characters without a table slot, searched one by one; last_wide gets its entry at the same
  // moment, so a character found here is found there too.
  std::vector<std::pair<char32_t, std::uint32_t>> wide;
  std::vector<std::pair<char32_t, std::uint32_t>> last_wide;
  // next[j] is the next position in b of the character at j, or kNone at the end of the chain.
  std::vector<std::uint32_t> next;
  std::vector<Cell> row_x;
  std::vector<Cell> row_y;
  // Goes on counting from one matcher to the next on the thread, which is what makes cells left by
  // earlier searches recognisably old.
  std::uint32_t stamp = 0;
  // Dense search (short second texts): small codes of the characters, and byte rows.
  std::array<std::uint8_t, kCharSlots> slot_code;  // kAbsent between uses
  std::vector<std::pair<char32_t, std::uint8_t>> wide_code;
  std::vector<std::uint8_t> a_code;
  std::vector<std::uint8_t> b_code;
  // The aligned SSE2 loads and stores need addresses that are multiples of 16, which a plain byte
  // vector would not promise.
  struct alignas(16) Block {
    std::uint8_t lane[16];
  };
  std::vector<Block> range;
  std::vector<Block> dense_x;
  std::vector<Block> dense_y;

  // Regions still to be searched; an explicit stack, so long texts cannot exhaust the call stack.
  std::vector<Span> todo;
};

// One scratch serves the whole thread, so only one BlockMatcher may be alive on a thread at a
// time: a second would write its characters into the first one's tables and rows.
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
  // Both byte formats hang on this limit: at most 199 distinct codes stay below kAbsent, and a run
  // of at most 199 fits in one lane. It also decides results, not just speed, because only the
  // sparse search drops frequent characters.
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
    // Walking b is enough because only its characters were entered in the tables; those of a are
    // merely looked up. The text behind b therefore has to be readable until the matcher is
    // destroyed.
    for (char32_t c : b_) {
      if (const std::size_t slot = char_slot(c); slot != kNoSlot) {
        s_.first[slot] = kNone;
        s_.slot_code[slot] = MatcherScratch::kAbsent;
      }
    }
  }

  BlockMatcher(const BlockMatcher&) = delete;
  BlockMatcher& operator=(const BlockMatcher&) = delete;

  // Each block found splits its region into the part before it in both texts and the part after it
  // in both, so blocks cannot cross. For "abxcd" and "abcd" the first block is "ab"; the
  // right-hand rest "xcd" against "cd" gives "cd"; the total is 4. The order in which regions are
  // taken from the stack does not affect the sum.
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
      // A side is searched only if it is non-empty in both texts, as an empty range cannot hold a
      // match.
      if (s.alo < i && s.blo < j) todo.push_back({s.alo, i, s.blo, j});
      if (i + k < s.ahi && j + k < s.bhi) todo.push_back({i + k, s.ahi, j + k, s.bhi});
    }
    return total;
  }

 private:
  static constexpr std::uint32_t kNone = MatcherScratch::kNone;
  static constexpr std::size_t kLanes = 16;  // dense rows are padded to whole 16-byte blocks
  using Cell = MatcherScratch::Cell;

  // Codes are numbered by first appearance in b, so "abca" becomes 0, 1, 2, 0. The characters of a
  // are then translated with the same table, and those that b lacks get kAbsent.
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
        // Slots that b did not touch still hold kAbsent, so a plain lookup also covers characters
        // missing from b.
        code = s_.slot_code[slot];
      } else {
        for (const auto& [ch, cd] : s_.wide_code) {
          if (ch == c) code = cd;
        }
      }
      s_.a_code[i] = code;
    }
    // Enough whole blocks for the widest range that can be asked for: 199 characters give 13
    // blocks, or 208 lanes. The three buffers grow together, so testing one of them speaks for
    // all.
    const std::size_t blocks = b_.size() / kLanes + 1;
    if (s_.range.size() < blocks) {
      s_.range.resize(blocks);
      s_.dense_x.resize(blocks);
      s_.dense_y.resize(blocks);
    }
  }

  // Builds the chains in one pass by remembering the last position of each character. If a
  // character stands at 0, 5 and 9, then first is 0, next[0] is 5, next[5] is 9 and next[9] stays
  // kNone. The ascending order matters later: the search stops at the end of its range and prefers
  // the earliest match.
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
    // Has to wait until the chains are complete, because it counts occurrences by walking them.
    drop_frequent();
    // One cell more than b has characters, since the cell for position j is stored at j + 1. New
    // cells carry stamp 0, which no row uses, so they read as empty.
    if (s_.row_x.size() < b_.size() + 1) {
      s_.row_x.resize(b_.size() + 1, Cell{0, 0});
      s_.row_y.resize(b_.size() + 1, Cell{0, 0});
    }
  }

  // Gives kNone for a character that b lacks and equally for one that drop_frequent took out, so
  // the search treats both as having no positions.
  std::uint32_t first_of(char32_t c) const {
    if (const std::size_t slot = char_slot(c); slot != kNoSlot) return s_.first[slot];
    for (const auto& [ch, pos] : s_.wide) {
      if (ch == c) return pos;
    }
    return kNone;
  }

  // Characters occurring more than len/100 + 1 times are not searched.
  void drop_frequent() {
    // With 250 characters the limit is 250 / 100 + 1 = 3: a character occurring 3 times is still
    // searched, one occurring 4 times is not.
    const std::size_t limit = b_.size() / 100 + 1;
    auto chain_length = [&](std::uint32_t j) {
      std::size_t n = 0;
      for (; j != kNone; j = s_.next[j]) ++n;
      return n;
    };
    for (auto& f : s_.first) {
      // Only the entry point is removed. The links in `next` stay, but nothing reaches them any
      // more.
      if (f != kNone && chain_length(f) > limit) f = kNone;
    }
    for (auto& [ch, pos] : s_.wide) {
      if (pos != kNone && chain_length(pos) > limit) pos = kNone;
    }
  }

  // Grows the block found over equal characters at both ends, inside the searched range.
  std::size_t extend(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t& best_i,
                     std::size_t& best_j, std::size_t best) const {
    // Texts are compared directly here, so characters dropped from the search count again next to
    // a block. If the search found nothing, best is 0 at (alo, blo), and equal characters at the
    // very start of both ranges can still form a block. After a dense search the run is already as
    // long as it can be and this changes nothing.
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
      // Moves each lane up by one, so lane t sees the run that ended one column earlier in the
      // previous row. Lane 0 takes its value from lane 15 of the block before, kept in carry, and
      // so runs continue across block borders.
      const __m128i before = _mm_or_si128(_mm_slli_si128(p, 1), _mm_srli_si128(carry, 15));
      carry = p;
      // The comparison gives 0xFF for a match and 0 otherwise, so the AND keeps the lengthened run
      // or sets it to zero. Adding one cannot overflow a byte, as runs stay below 200.
      const __m128i run = _mm_and_si128(_mm_add_epi8(before, one), _mm_cmpeq_epi8(r, code_v));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + t), run);
      top = _mm_max_epu8(top, run);
    }
    // Lanes at or below best compare equal to max(lane, best); any other lane beats it.
    const __m128i best_v = _mm_set1_epi8(static_cast<char>(best));
    // A mask of 0xFFFF means that no lane beats best, so the folding below is skipped for rows
    // that bring no improvement.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, best_v), best_v)) == 0xFFFF) return 0;
    // Folds the upper half onto the lower half four times, from 16 lanes to 8, 4, 2 and 1, until
    // lane 0 holds the largest value of all.
    top = _mm_max_epu8(top, _mm_srli_si128(top, 8));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 4));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 2));
    top = _mm_max_epu8(top, _mm_srli_si128(top, 1));
    return static_cast<std::size_t>(_mm_cvtsi128_si32(top) & 0xFF);
#else
    std::uint8_t top = 0;
    std::uint8_t before = 0;
    for (std::size_t t = 0; t < padded; ++t) {
      // Turns the comparison into 0xFF or 0, the same mask that the vector branch gets, so both
      // branches write the same rows.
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
    // Rounds up to whole blocks: a width of 20 becomes 32, and the 12 extra lanes are filled with
    // kPad below.
    const std::size_t padded = (width + kLanes - 1) / kLanes * kLanes;
    std::uint8_t* const range = s_.range.data()->lane;
    std::copy(s_.b_code.begin() + static_cast<std::ptrdiff_t>(blo),
              s_.b_code.begin() + static_cast<std::ptrdiff_t>(bhi), range);
    std::fill(range + width, range + padded, MatcherScratch::kPad);
    std::uint8_t* prev = s_.dense_x.data()->lane;
    std::uint8_t* cur = s_.dense_y.data()->lane;
    // The row before alo counts as empty, so no run can enter from outside the region. The other
    // row needs no clearing because dense_row writes each of its padded lanes before it is read.
    std::fill(prev, prev + padded, std::uint8_t{0});
    for (std::size_t i = alo; i < ahi; ++i) {
      const std::size_t row_best = dense_row(s_.a_code[i], range, prev, cur, padded, best);
      if (row_best > best) {
        std::size_t t = 0;
        while (cur[t] != row_best) ++t;
        best = row_best;
        // Converts the end of a run into its start. A run of 3 that ends at i = 7 starts at 7 + 1
        // - 3 = 5; with blo = 10 and t = 4 it starts in b at 10 + 4 + 1 - 3 = 12.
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
    // The search uses one stamp per row and one before the first. If the counter could run out on
    // the way, the cells are wiped and counting starts again; otherwise a wrapped stamp might
    // equal that of a leftover cell and revive an old run.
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
        // The chains cover the whole of b, so positions left of the region are passed over here,
        // while the loop condition ends the walk at bhi.
        if (j < blo) continue;
        // Cell j of the previous row describes the run ending at (i - 1, j - 1). For j equal to
        // blo, that cell was not written in this search, so its stamp is an old one and the run
        // starts at 1, as it should at the region's edge.
        const Cell before = prev[j];
        const std::size_t k = before.stamp == prev_stamp ? before.length + 1 : 1;
        cur[j + 1] = Cell{cur_stamp, static_cast<std::uint32_t>(k)};
        // Strictly greater, so of several runs with the same length the one met first is kept.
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

// Twice the matched characters over the length of both texts: 4 matches in texts of 5 and 4
// characters give 8 / 9, or 0.889. Two empty texts count as identical, which also avoids dividing
// by zero.
double ratio_of(std::size_t matches, std::size_t total_length) {
  if (total_length == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total_length);
}

double computed_ratio(std::u32string_view a, std::u32string_view b) {
  // With one side empty there is nothing to match: the result is 0.0 if the other side has text
  // and 1.0 if both are empty.
  if (a.empty() || b.empty()) return ratio_of(0, a.size() + b.size());
  BlockMatcher matcher(a, b);
  return ratio_of(matcher.matched_total(), a.size() + b.size());
}

// ---- option reads -----------------------------------------------------------------------------

struct IntraRepeatSettings {
  bool use_morph = true;
  long long min_tokens = 2;
  long long max_tokens = 18;
  double token_sim_min = 0.75;
  double char_sim_min = 0.86;
  long long max_gap = 20;
  double min_dur = 0.25;
  double max_dur = 4.0;
  bool immediate = true;
  double immediate_max_word = 0.8;
};

// Each upper limit is raised to its lower one, which must therefore be read first. A minimum of 5
// tokens with a maximum of 3 ends up as 5 and 5 rather than as an empty range.
IntraRepeatSettings read_intra_repeat_settings(const Json& options) {
  IntraRepeatSettings s;
  s.use_morph = setting_flag(options, "retakeIntraRepeatUseMorph", true);
  s.min_tokens = std::max<long long>(1, setting_int(options, "retakeIntraRepeatMinTokens", 2));
  s.max_tokens = std::max(s.min_tokens, setting_int(options, "retakeIntraRepeatMaxTokens", 18));
  s.token_sim_min = clamp01(setting_float(options, "retakeIntraRepeatTokenSimMin", 0.75));
  s.char_sim_min = clamp01(setting_float(options, "retakeIntraRepeatCharSimMin", 0.86));
  s.max_gap = std::max<long long>(0, setting_int(options, "retakeIntraRepeatMaxGapTokens", 20));
  s.min_dur = std::max(0.0, setting_float(options, "retakeIntraRepeatMinDurSec", 0.25));
  s.max_dur = std::max(s.min_dur, setting_float(options, "retakeIntraRepeatMaxDurSec", 4.0));
  s.immediate = setting_flag(options, "retakeIntraRepeatImmediateEnabled", true);
  s.immediate_max_word = std::max(0.0, setting_float(options, "retakeIntraRepeatImmediateMaxWordSec", 0.8));
  return s;
}

}  // namespace

// ---- readers and tokens ---------------------------------------------------------------------

double _to_float(const Json& value, double fallback) {
  return common::to_float(value, fallback);
}

long long _to_int(const Json& value, long long fallback) {
  return common::to_int(value, fallback);
}

std::string _normalize_token(std::string_view token) {
  return common::to_utf8(normalized_u32(token));
}

// Looks at a single byte once trailing white space is gone. That works for UTF-8 because the last
// byte of a multi-byte character cannot equal an ASCII mark. A closing quote after the mark, or
// the one-character ellipsis, makes the answer false.
bool _has_terminal_punct(std::string_view token) {
  const std::string trimmed = common::rtrim(token);
  if (trimmed.empty()) return false;
  const char last = trimmed.back();
  return last == '.' || last == '!' || last == '?';
}

std::string _stem_ru(std::string_view token) {
  if (token.empty()) return "";
  const std::u32string word = common::to_u32(token);
  const std::size_t kept = stemmed_length(word);
  if (kept == word.size()) return std::string(token);
  return common::to_utf8(std::u32string_view(word).substr(0, kept));
}

// Splits at each non-word character, so "кое-как" gives two tokens here although _normalize_token
// turns it into one. With use_morph the tokens are stems and should be compared only with other
// stemmed tokens.
TokenList _tokenize_text(std::string_view text, bool use_morph) {
  TokenList out;
  if (text.empty()) return out;
  for (const auto& run : word_runs(common::to_u32(common::lower(text)))) {
    std::string token = common::to_utf8(run);
    out.push_back(use_morph ? _stem_ru(token) : std::move(token));
  }
  return out;
}

bool _is_ru_stopword(std::string_view token) {
  return stop_words().count(_normalize_token(token)) > 0;
}

TokenSet _informative_token_set(const TokenList& tokens, long long min_chars) {
  const std::size_t min_len = static_cast<std::size_t>(std::max<long long>(1, min_chars));
  std::vector<std::string> kept;
  for (const auto& token : tokens) {
    std::string norm = _normalize_token(token);
    // Since min_len is at least 1, this also drops tokens that normalise to nothing.
    if (u32_length(norm) < min_len || stop_words().count(norm)) continue;
    kept.push_back(std::move(norm));
  }
  return TokenSet(std::move(kept));
}

// Takes a phrase to be cut off when its last word is very short or a stop word and no end mark
// follows: a phrase ending in "на" qualifies, one ending in "на." does not. A last entry without
// word characters gives no verdict and returns false.
bool _is_fragment_like_tail(const Phrase& phrase, long long min_chars) {
  if (!phrase.words.is_array() || phrase.words.empty()) return false;
  const std::string last = word_text(phrase.words.back());
  const std::string norm = _normalize_token(last);
  if (norm.empty() || _has_terminal_punct(last)) return false;
  if (u32_length(norm) < static_cast<std::size_t>(std::max<long long>(1, min_chars))) return true;
  return stop_words().count(norm) > 0;
}

// ---- immediate-repeat clean -----------------------------------------------------------------

LexicalCleanResult _lexical_clean(const Json& words, double max_gap_sec) {
  LexicalCleanResult result;
  if (!words.is_array() || words.empty()) return result;
  const std::size_t n = words.size();
  std::vector<std::string> norms(n);
  // Each word is compared once as the current and once as the next one, so the normalised forms
  // are prepared up front.
  for (std::size_t i = 0; i < n; ++i) norms[i] = _normalize_token(word_text(words[i]));
  // Each word is checked only against its direct successor, and the earlier of the two goes. In
  // "да да да" with small gaps, the first two are dropped and the last one stays.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Json& word = words[i];
    const double end = _to_float(common::member(word, "end"), 0.0);
    const double next_start = _to_float(common::member(words[i + 1], "start"), 0.0);
    // Words whose times overlap would give a negative gap; it counts as no gap.
    const double gap = std::max(0.0, next_start - end);
    const std::string& cur = norms[i];
    const std::string& next = norms[i + 1];
    const bool repeat = !cur.empty() && cur == next;
    // A stop word or a word under three letters is a word of its own ("не нести", "с собой",
    // "в вагон"), never the cut-off start of the next word.
    const bool fragment = !cur.empty() && !next.empty() && next.size() > cur.size() &&
                          common::starts_with(next, cur) && common::char_length(cur) >= 3 &&
                          !_is_ru_stopword(cur);
    // The comparison is strict and the gap is at least 0, so a max_gap_sec of 0 switches the
    // removal off altogether.
    if (gap < max_gap_sec && (repeat || fragment)) {
      const auto s = common::read_fraction(common::member(word, "start"));
      const auto e = common::read_fraction(common::member(word, "end"));
      // A range and a record need usable times with the end after the start. Without them the word
      // is still left out of `kept`, so `removed` can be shorter than the number of words dropped.
      if (s && e && *e > *s) {
        result.removed_ranges.push_back({*s, *e});
        Json record = Json::object();
        record["word"] = word_text(word);
        record["start"] = *s;
        record["end"] = *e;
        record["reason"] = repeat ? "lexical_repeat" : "lexical_fragment";
        result.removed.push_back(std::move(record));
      }
      continue;
    }
    result.kept.push_back(word);
  }
  // The last word has no successor to repeat it, so it is kept, and non-empty input gives at least
  // one kept word.
  result.kept.push_back(words[n - 1]);
  return result;
}

// ---- gates ----------------------------------------------------------------------------------

LexicalGateSettings LexicalGateSettings::from(const Json& options) {
  LexicalGateSettings s;
  s.min_shared = setting_int_exact(options, "retakeLexicalMinSharedTokens", 0);
  s.short_max = setting_int_exact(options, "retakeLexicalShortMaxWords", 5);
  s.overlap_short = setting_float_exact(options, "retakeLexicalOverlapMinShort", 0.3);
  s.overlap_long = setting_float_exact(options, "retakeLexicalOverlapMinLong", 0.2);
  s.length_min = setting_float_exact(options, "retakeLexicalMinLengthRatio", 0.2);
  // Falls back to the length_min read just above, so that line has to run first: setting only the
  // general ratio moves the one for short texts too.
  s.length_min_short = setting_float_exact(options, "retakeLexicalMinLengthRatioShort", s.length_min);
  return s;
}

PartialMatchSettings PartialMatchSettings::from(const Json& options) {
  PartialMatchSettings s;
  // At least 1, because comparing a prefix of zero tokens would succeed for any two lists.
  s.prefix_min = std::max<long long>(1, setting_int(options, "retakePartialPrefixMinTokens", 2));
  s.shared_min = setting_float(options, "retakePartialSharedRatioMin", 0.4);
  s.containment_min = setting_float(options, "retakePartialContainmentMin", 0.55);
  s.short_shared_min = setting_float(options, "retakePartialShortSharedRatioMin", 0.3);
  return s;
}

std::pair<bool, Json> _lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                          const Json& options, const TokenSet* a_set, const TokenSet* b_set) {
  return _lexical_gate_stats(a_tokens, b_tokens, LexicalGateSettings::from(options), a_set, b_set);
}

std::pair<bool, Json> _lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                          const LexicalGateSettings& settings, const TokenSet* a_set,
                                          const TokenSet* b_set) {
  Json details = Json::object();
  const auto a_count = static_cast<long long>(a_tokens.size());
  const auto b_count = static_cast<long long>(b_tokens.size());
  // Returns early because the ratios below divide by the list lengths. This record has no
  // lengthRatioReq member, so readers should not count on finding it.
  if (a_tokens.empty() || b_tokens.empty()) {
    details["overlap"] = 0;
    details["overlapRatio"] = 0.0;
    details["lengthRatio"] = 0.0;
    details["aCount"] = a_count;
    details["bCount"] = b_count;
    return {false, details};
  }
  // Ready-made sets spare the caller from rebuilding them for each pair, but they must come from
  // exactly these token lists. The local sets are named objects because the references below may
  // point at them until the function returns.
  const TokenSet own_a = a_set ? TokenSet() : TokenSet::of(a_tokens);
  const TokenSet own_b = b_set ? TokenSet() : TokenSet::of(b_tokens);
  const TokenSet& sa = a_set ? *a_set : own_a;
  const TokenSet& sb = b_set ? *b_set : own_b;
  const auto overlap = static_cast<long long>(sa.intersection_size(sb));
  const auto min_len = std::min(a_count, b_count);
  const auto max_len = std::max(a_count, b_count);
  // Distinct shared tokens are divided by a length that counts repeats, so repeated words pull the
  // ratio down: "да да" against "да нет ну" shares 1 distinct token over a shorter length of 2,
  // which is 0.5.
  const double overlap_ratio = static_cast<double>(overlap) / static_cast<double>(min_len);
  const double length_ratio = static_cast<double>(min_len) / static_cast<double>(max_len);

  const long long min_shared = settings.min_shared;
  const long long short_max = settings.short_max;
  const double overlap_short = settings.overlap_short;
  const double overlap_long = settings.overlap_long;
  const double length_min = settings.length_min;
  const double length_min_short = settings.length_min_short;
  const bool is_short = min_len <= short_max;
  const double overlap_req = is_short ? overlap_short : overlap_long;
  const double length_req = is_short ? length_min_short : length_min;
  // The three conditions use the unrounded ratios; rounding is for the record only. With the
  // defaults, 4 tokens against 10 with 2 shared pass: 4 is within the short limit of 5, the length
  // ratio 0.4 reaches 0.2 and the overlap 0.5 reaches 0.3.
  const bool passes = overlap >= min_shared && length_ratio >= length_req && overlap_ratio >= overlap_req;

  details["overlap"] = overlap;
  details["overlapRatio"] = round_to(overlap_ratio, 3);
  details["lengthRatio"] = round_to(length_ratio, 3);
  details["lengthRatioReq"] = round_to(length_req, 3);
  details["aCount"] = a_count;
  details["bCount"] = b_count;
  return {passes, details};
}

std::size_t _longest_common_run(const TokenList& a_tokens, const TokenList& b_tokens) {
  const TokenList& shorter = a_tokens.size() <= b_tokens.size() ? a_tokens : b_tokens;
  const TokenList& longer = a_tokens.size() <= b_tokens.size() ? b_tokens : a_tokens;
  // One row is reused for all tokens of the shorter list. row[0] stays 0 as the border, so a match
  // in the first column starts a run of 1.
  std::vector<std::size_t> row(longer.size() + 1, 0);
  std::size_t best = 0;
  for (const auto& token : shorter) {
    // Walk right to left so row[j] still holds the previous row's value for j.
    for (std::size_t j = longer.size(); j >= 1; --j) {
      if (longer[j - 1] == token) {
        // Extends the run that ended one token earlier in both lists. For "x y" against "x y z",
        // token x sets row[1] to 1 and token y then sets row[2] to 2, which becomes the best.
        row[j] = row[j - 1] + 1;
        best = std::max(best, row[j]);
      } else {
        row[j] = 0;
      }
    }
  }
  return best;
}

std::pair<bool, Json> _partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                 const Json& options, const TokenSet* a_set,
                                                 const TokenSet* b_set) {
  return _partial_match_diagnostics(a_tokens, b_tokens, PartialMatchSettings::from(options), a_set, b_set);
}

std::pair<bool, Json> _partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                 const PartialMatchSettings& settings, const TokenSet* a_set,
                                                 const TokenSet* b_set) {
  Json details = Json::object();
  if (a_tokens.empty() || b_tokens.empty()) {
    details["reason"] = "empty_tokens";
    return {false, details};
  }
  const long long prefix_min = settings.prefix_min;
  const double shared_min = settings.shared_min;
  const double containment_min = settings.containment_min;
  const double short_shared_min = settings.short_shared_min;

  const bool a_shorter = a_tokens.size() <= b_tokens.size();
  const TokenList& shorter = a_shorter ? a_tokens : b_tokens;
  const TokenList& longer = a_shorter ? b_tokens : a_tokens;
  const auto min_len = static_cast<long long>(shorter.size());

  // The tests run in a fixed order and the first to pass is reported as the reason, so reordering
  // them changes the records. The size check guards std::equal: both lists must hold prefix_min
  // tokens, and the longer one does if the shorter one does.
  if (min_len >= prefix_min && std::equal(shorter.begin(), shorter.begin() + prefix_min, longer.begin())) {
    details["reason"] = "prefix";
    details["prefixMin"] = prefix_min;
    return {true, details};
  }

  const TokenSet own_a = a_set ? TokenSet() : TokenSet::of(a_tokens);
  const TokenSet own_b = b_set ? TokenSet() : TokenSet::of(b_tokens);
  const TokenSet& sa = a_set ? *a_set : own_a;
  const TokenSet& sb = b_set ? *b_set : own_b;
  const auto shared = static_cast<long long>(sa.intersection_size(sb));
  const double shared_ratio = static_cast<double>(shared) / static_cast<double>(min_len);
  // A single shared word is not enough even at a ratio of 1.0, otherwise any one-word phrase would
  // match every phrase containing that word.
  if (shared_ratio >= shared_min && shared >= 2) {
    details["reason"] = "shared_ratio";
    details["shared"] = shared;
    details["sharedRatio"] = round_to(shared_ratio, 3);
    details["sharedRatioMin"] = round_to(shared_min, 3);
    return {true, details};
  }

  // Unlike the shared ratio, this needs the common tokens to stand next to each other and in the
  // same order in both lists.
  const auto longest = static_cast<long long>(_longest_common_run(shorter, longer));
  const double containment = static_cast<double>(longest) / static_cast<double>(min_len);
  if (containment >= containment_min && longest >= 2) {
    details["reason"] = "containment";
    details["longestCommon"] = longest;
    details["containmentRatio"] = round_to(containment, 3);
    details["containmentMin"] = round_to(containment_min, 3);
    return {true, details};
  }

  // Gives phrases of up to 6 tokens a lower bar. With the defaults, 2 shared tokens out of 6 make
  // 0.333, which misses the 0.4 of the shared test but reaches the 0.3 used here.
  if (min_len <= 6 && shared >= 2 && shared_ratio >= short_shared_min) {
    details["reason"] = "short_bonus";
    details["shared"] = shared;
    details["sharedRatio"] = round_to(shared_ratio, 3);
    details["shortBonusMin"] = round_to(short_shared_min, 3);
    return {true, details};
  }

  details["reason"] = "below_partial_threshold";
  details["shared"] = shared;
  details["sharedRatio"] = round_to(shared_ratio, 3);
  details["sharedRatioMin"] = round_to(shared_min, 3);
  details["longestCommon"] = longest;
  details["containmentRatio"] = round_to(containment, 3);
  details["containmentMin"] = round_to(containment_min, 3);
  details["prefixMin"] = prefix_min;
  details["shortLen"] = min_len;
  return {false, details};
}

bool _is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens, const Json& options,
                           const TokenSet* a_set, const TokenSet* b_set) {
  return _partial_match_diagnostics(a_tokens, b_tokens, options, a_set, b_set).first;
}

bool _is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens,
                           const PartialMatchSettings& settings, const TokenSet* a_set,
                           const TokenSet* b_set) {
  return _partial_match_diagnostics(a_tokens, b_tokens, settings, a_set, b_set).first;
}

// ---- n-grams and trigrams -------------------------------------------------------------------

TokenSet _ngram_set(const TokenList& tokens, long long n) {
  // A list shorter than n has no n-gram, and stopping here keeps the unsigned subtraction in
  // reserve() from wrapping.
  if (n <= 0 || tokens.size() < static_cast<std::size_t>(n)) return TokenSet();
  const auto width = static_cast<std::size_t>(n);
  std::vector<std::string> grams;
  grams.reserve(tokens.size() - width + 1);
  for (std::size_t i = 0; i + width <= tokens.size(); ++i) {
    // Counts the n - 1 blanks and then the tokens, so each joined text is allocated once. The
    // tokens a, b, c with n = 2 give "a b" and "b c".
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
  // Unequal hashes settle most comparisons without touching the strings. Equal hashes are followed
  // by a comparison of the tokens, so a collision cannot merge two different n-grams.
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
  thread_local std::vector<std::uint64_t> token_hashes;
  token_hashes.clear();
  // Each token is hashed once, although it may take part in up to n n-grams.
  for (const auto& t : tokens) token_hashes.push_back(std::hash<std::string_view>()(t));
  for (std::size_t i = 0; i + n <= tokens.size(); ++i) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t k = 0; k < n; ++k) {
      h = (h ^ token_hashes[i + k]) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    }
    out.push_back({h, i});
  }
  // Sorting puts equal n-grams side by side, which unique() needs, and the merge in
  // _ngram_overlap_ratio relies on this same order in both lists.
  std::sort(out.begin(), out.end(),
            [&](const GramRef& p, const GramRef& q) { return compare_grams(tokens, p, tokens, q, n) < 0; });
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const GramRef& p, const GramRef& q) {
                          return compare_grams(tokens, p, tokens, q, n) == 0;
                        }),
            out.end());
}

// A blank inside a token makes the joined text ambiguous: the tokens "a b" and "c" join to the
// same text as "a" and "b c", though they differ as token runs.
bool any_blank_inside(const TokenList& tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [](const std::string& t) { return t.find(' ') != std::string::npos; });
}

}  // namespace

double _ngram_overlap_ratio(const TokenList& tokens_a, const TokenList& tokens_b, long long n) {
  // Besides rejecting a senseless n, this ensures that both sides have at least one n-gram, so the
  // divisions below cannot be by zero.
  if (n <= 0 || tokens_a.size() < static_cast<std::size_t>(n) ||
      tokens_b.size() < static_cast<std::size_t>(n))
    return 0.0;
  // Without blanks inside tokens, two n-grams join to the same text exactly when their tokens
  // are equal, so the n-grams are compared as token runs instead of building the joined texts.
  if (any_blank_inside(tokens_a) || any_blank_inside(tokens_b)) {
    const TokenSet a = _ngram_set(tokens_a, n);
    const TokenSet b = _ngram_set(tokens_b, n);
    return static_cast<double>(a.intersection_size(b)) / static_cast<double>(std::min(a.size(), b.size()));
  }
  const auto width = static_cast<std::size_t>(n);
  thread_local std::vector<GramRef> grams_a, grams_b;
  distinct_grams(tokens_a, width, grams_a);
  distinct_grams(tokens_b, width, grams_b);
  std::size_t common = 0;
  // Steps through both sorted lists at once, moving past the smaller entry, so each n-gram is
  // looked at only once. For "a b c" and "b c d e" with n = 2 there is 1 common pair; over the
  // smaller count of 2 that gives 0.5.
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
  auto pack = [](char32_t a, char32_t b, char32_t c) {
    // A code point needs at most 21 bits, so three of them fill bits 0 to 62 and leave bit 63 free
    // as the marker for short texts.
    return (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 21) | c;
  };
  if (text.size() < 3) {
    // The whole text is its only member; a marker bit keeps it apart from real trigrams.
    std::uint64_t code = 1ULL << 63;
    for (std::size_t i = 0; i < text.size(); ++i)
      code |= static_cast<std::uint64_t>(text[i]) << (21 * (1 - i));
    // Bit 62 keeps a one-character text apart from a two-character text whose second character is
    // zero, as both would otherwise give the same code.
    code |= text.size() == 1 ? (1ULL << 62) : 0;
    out.push_back(code);
    return;
  }
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(pack(text[i], text[i + 1], text[i + 2]));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

double char_jaccard_u32(std::u32string_view text_a, std::u32string_view text_b) {
  thread_local std::vector<std::uint64_t> a, b;
  trigram_codes(text_a, a);
  trigram_codes(text_b, b);
  // Without trigrams on one side the result is 0.0, even if both texts are empty; ratio_of, by
  // contrast, treats two empty texts as equal.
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
  // Common members over the union. "abcd" and "abce" have two trigrams each and share "abc", so
  // the result is 1 / (2 + 2 - 1) = 0.333.
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

}  // namespace

double _char_jaccard(const TokenList& tokens_a, const TokenList& tokens_b) {
  return char_jaccard_u32(join_u32(tokens_a), join_u32(tokens_b));
}

// ---- sequence ratio -------------------------------------------------------------------------

double _sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return computed_ratio(a, b);
}

// An upper limit for the sequence ratio, as no more characters can match than the shorter text
// has. Lengths of 10 and 30 cannot get past 20 / 40 = 0.5.
double _sequence_ratio_length_bound(std::u32string_view a, std::u32string_view b) {
  return ratio_of(std::min(a.size(), b.size()), a.size() + b.size());
}

// A tighter upper limit: matching blocks use each character at most once, so the characters common
// to both texts, order ignored, cannot be fewer than the matched ones. "abc" and "cba" get a bound
// of 1.0 although their true ratio is 0.333, so a high bound proves nothing and only a low one
// decides.
double _sequence_ratio_char_bound(std::u32string_view a, std::u32string_view b) {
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
        // Using up the count lets a character match only as often as a contains it.
        --counts[slot];
        ++common;
      }
    } else {
      rest_b.push_back(c);
    }
  }
  // Only characters of a raised a count, so walking a again brings the table back to zero for the
  // next call on this thread.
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

namespace {

// The computation between the lookup and the store does not touch the cache, so the miss that
// store_new requires still holds.
double cached_ratio(const PairProbe& probe) {
  auto& cache = sequence_cache();
  if (auto hit = cache.find(probe)) return *hit;
  const double ratio = computed_ratio(probe.a, probe.b);
  cache.store_new(probe, ratio);
  return ratio;
}

// The length bound comes first because it needs no pass over the texts. The tiny tolerance keeps
// rounding from rejecting a pair that lies exactly on the threshold.
bool rejected_by_bounds(std::u32string_view a, std::u32string_view b, double min_ratio) {
  return _sequence_ratio_length_bound(a, b) + 1e-12 < min_ratio ||
         _sequence_ratio_char_bound(a, b) + 1e-12 < min_ratio;
}

// The thresholded ratio for callers that only use a passing ratio: the ratio when it passes,
// none otherwise. The bounds come before the cache lookup here: a pair they reject fails whether
// cached or not, and nothing is stored either way, so the cache ends up exactly as with the
// thresholded ratio.
std::optional<double> passing_ratio(const HashedText& a, std::u32string_view b, double min_ratio,
                                    std::optional<double> char_bound = std::nullopt) {
  // A caller that already has the character bound for exactly these two texts hands it in, which
  // saves counting the characters again.
  if (char_bound) {
    if (_sequence_ratio_length_bound(a.text, b) + 1e-12 < min_ratio || *char_bound + 1e-12 < min_ratio)
      return std::nullopt;
  } else if (rejected_by_bounds(a.text, b, min_ratio)) {
    return std::nullopt;
  }
  const double ratio = cached_ratio(PairProbe(a, b));
  if (ratio + 1e-12 >= min_ratio) return ratio;
  return std::nullopt;
}

}  // namespace

double _cached_sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return cached_ratio(PairProbe(HashedText(a), b));
}

double _cached_sequence_ratio(std::string_view a, std::string_view b) {
  return _cached_sequence_ratio(common::to_u32(a), common::to_u32(b));
}

std::pair<bool, std::optional<double>> _thresholded_sequence_ratio(std::u32string_view a,
                                                                   std::u32string_view b, double min_ratio) {
  const PairProbe probe(HashedText(a), b);
  // A threshold of zero or less lets any pair through, so the ratio is computed in full and the
  // bounds are not consulted.
  if (min_ratio <= 0.0) return {true, cached_ratio(probe)};
  auto& cache = sequence_cache();
  // A cached ratio is returned even when it fails the threshold, whereas a pair rejected by the
  // bounds comes back without one. Whether a failing pair carries a number therefore depends on
  // what was computed before, and callers have to accept its absence.
  if (auto hit = cache.find(probe)) return {*hit + 1e-12 >= min_ratio, *hit};
  if (rejected_by_bounds(a, b, min_ratio)) return {false, std::nullopt};
  const double ratio = computed_ratio(a, b);
  cache.store_new(probe, ratio);
  return {ratio + 1e-12 >= min_ratio, ratio};
}

std::pair<bool, std::optional<double>> _thresholded_sequence_ratio(std::string_view a, std::string_view b,
                                                                   double min_ratio) {
  return _thresholded_sequence_ratio(common::to_u32(a), common::to_u32(b), min_ratio);
}

namespace {

// The character bound of a fixed text against a window sliding along another text, kept up to
// date as the window moves instead of recounted for every window. Only for texts whose
// characters all have table slots.
class SlidingCharBound {
 public:
  // Must hold for both texts before an object is built: the counting below indexes the tables by
  // slot without testing for kNoSlot, which lies outside the arrays.
  static bool applies(std::u32string_view s, std::u32string_view l) {
    auto in_table = [](char32_t c) { return char_slot(c) != kNoSlot; };
    return std::all_of(s.begin(), s.end(), in_table) && std::all_of(l.begin(), l.end(), in_table);
  }

  // The tables are shared by the whole thread and expected to be zero, so only one object may be
  // alive on a thread at a time.
  SlidingCharBound(std::u32string_view s, std::u32string_view l) : s_(s), l_(l), tables_(tables()) {
    for (char32_t c : s_) ++tables_.need[char_slot(c)];
  }
  // Undoes exactly what was counted: the needs of s, and the characters of l that are still inside
  // the window.
  ~SlidingCharBound() {
    for (char32_t c : s_) tables_.need[char_slot(c)] = 0;
    for (std::size_t j = begin_; j < end_; ++j) tables_.have[char_slot(l_[j])] = 0;
  }
  SlidingCharBound(const SlidingCharBound&) = delete;
  SlidingCharBound& operator=(const SlidingCharBound&) = delete;

  // The bound of s against l[begin:end]; windows only move forward.
  double bound(std::size_t begin, std::size_t end) {
    // The new window starts at or after the end of the old one. The old one is emptied and both
    // ends jump ahead, since going on step by step would remove characters that were never added.
    if (begin >= end_) {
      while (begin_ < end_) remove(l_[begin_++]);
      begin_ = end_ = begin;
    }
    while (begin_ < begin) remove(l_[begin_++]);
    while (end_ < end) add(l_[end_++]);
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
    // Compared before counting: the character adds to the common total only while the window has
    // fewer of it than s needs. With a need of 2, the first two arrivals count and a third does
    // not.
    if (tables_.have[slot] < tables_.need[slot]) ++common_;
    ++tables_.have[slot];
  }
  void remove(char32_t c) {
    const std::size_t slot = char_slot(c);
    // Here the count drops first, mirroring add(): going from 3 to 2 with a need of 2 loses
    // nothing, going from 2 to 1 lowers the common total.
    --tables_.have[slot];
    if (tables_.have[slot] < tables_.need[slot]) --common_;
  }

  std::u32string_view s_;
  std::u32string_view l_;
  Tables& tables_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t common_ = 0;
};

double fuzzy_partial_u32(std::u32string_view text_a, std::u32string_view text_b) {
  // Putting the shorter text first gives the same key and result whichever way round the caller
  // passes them; only for texts of equal length does the given order remain.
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
  // Windows are up to 30 characters longer than s, which leaves room for extra words in between,
  // and move on by a third of s. For lengths 12 and 60 the window is 42, the step 4 and the limit
  // 49, so the starts are 0, 4 and so on to 48; the last windows are cut short by the end of l.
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
    // The best ratio so far serves as the threshold, so it rises as the scan goes on and more
    // windows fail on the bounds alone, without running the matcher.
    if (const auto r = passing_ratio(hashed_s, part, best + 1e-12, bound); r && *r > best) best = *r;
    // A ratio cannot exceed 1, so no later window could improve on this.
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

// The reference points into `details`, which must already be an object and must not be reassigned
// while members are being added.
Json::object_t& details_object(Json& details, std::size_t members) {
  auto& object = details.get_ref<Json::object_t&>();
  object.reserve(members);
  return object;
}

}  // namespace

double _fuzzy_partial_ratio(const TokenList& tokens_a, const TokenList& tokens_b) {
  // An empty text would be found inside any other and score 1.0, so it is answered here.
  if (tokens_a.empty() || tokens_b.empty()) return 0.0;
  return fuzzy_partial_u32(join_u32(tokens_a), join_u32(tokens_b));
}

double _fuzzy_partial_ratio_text(std::string_view text_a, std::string_view text_b) {
  if (text_a.empty() || text_b.empty()) return 0.0;
  return fuzzy_partial_u32(common::to_u32(text_a), common::to_u32(text_b));
}

// ---- hybrid partial score -------------------------------------------------------------------

double _partial_threshold_for_len(long long short_len) {
  // The limit rises with the token count of the shorter side: 3 tokens need 0.52, 8 need 0.56 and
  // 9 or more need 0.6.
  if (short_len <= 3) return 0.52;
  if (short_len <= 8) return 0.56;
  return 0.6;
}

std::pair<double, Json> _hybrid_partial_score(const TokenList& tokens_a, const TokenList& tokens_b,
                                              const Json& semantic_sim, const TokenSet* a_set,
                                              const TokenSet* b_set) {
  const double sem = _to_float(semantic_sim, 0.0);
  Json details = Json::object();
  if (tokens_a.empty() || tokens_b.empty()) {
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
  // The given sets change places along with the token lists, so each set still belongs to its own
  // list.
  const TokenSet* short_given = a_short ? a_set : b_set;
  const TokenSet* long_given = a_short ? b_set : a_set;
  const TokenSet own_short = short_given ? TokenSet() : TokenSet::of(short_tokens);
  const TokenSet own_long = long_given ? TokenSet() : TokenSet::of(long_tokens);
  const TokenSet& short_set = short_given ? *short_given : own_short;
  const TokenSet& long_set = long_given ? *long_given : own_long;

  const double contain_tok = static_cast<double>(short_set.intersection_size(long_set)) /
                             static_cast<double>(std::max<std::size_t>(1, short_set.size()));
  const double threshold = _partial_threshold_for_len(static_cast<long long>(short_tokens.size()));
  const double base = 0.4 * sem + 0.25 * contain_tok;
  double fuzzy = 0.0, jaccard = 0.0, score = base;
  // 0.35 is the most that the two text measures can add, 0.2 and 0.15 at a value of 1 each. If
  // even that cannot reach the threshold, they are skipped. For 5 tokens with semantic 0.2 and
  // containment 0.4 the base is 0.18, and 0.53 stays under 0.56. The record then shows 0.0 for
  // both measures, meaning not measured, and the score is the base alone.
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

std::size_t _common_prefix_len(std::string_view text_a, std::string_view text_b) {
  const std::u32string a = common::to_u32(text_a);
  const std::u32string b = common::to_u32(text_b);
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

bool _is_prefix_like_token(std::string_view token_a, std::string_view token_b, long long min_chars) {
  return prefix_like_normalized(normalized_u32(token_a), normalized_u32(token_b), min_chars);
}

Json PrefixChainStats::to_json() const {
  return Json{{"matches", matches}, {"ratio", ratio}, {"firstPrefixChars", firstPrefixChars}};
}

PrefixChainStats _prefix_chain_stats(const TokenList& tokens_short, const TokenList& tokens_long,
                                     long long min_chars) {
  PrefixChainStats stats;
  if (tokens_short.empty() || tokens_long.empty()) return stats;
  const std::size_t limit = std::min(tokens_short.size(), tokens_long.size());
  std::size_t matches = 0;
  // Stops at the first pair that is not alike, so later agreement does not count. With 4 short
  // tokens of which the first three match, matches is 3 and ratio 0.75.
  while (matches < limit && _is_prefix_like_token(tokens_short[matches], tokens_long[matches], min_chars)) {
    ++matches;
  }
  stats.matches = static_cast<long long>(matches);
  stats.ratio =
      static_cast<double>(matches) / static_cast<double>(std::max<std::size_t>(1, tokens_short.size()));
  // Measured on the first tokens whatever the chain gave, so it can be above zero while matches is
  // 0.
  stats.firstPrefixChars = static_cast<long long>(
      _common_prefix_len(_normalize_token(tokens_short.front()), _normalize_token(tokens_long.front())));
  return stats;
}

// ---- repeats inside one phrase --------------------------------------------------------------

Json IntraRepeatCandidate::to_json() const {
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["score"] = score;
  out["tokenSim"] = tokenSim;
  out["charSim"] = charSim;
  out["tokenCount"] = tokenCount;
  out["firstWordIdx"] = firstWordIdx;
  out["secondWordIdx"] = secondWordIdx;
  out["repeatGapTokens"] = repeatGapTokens;
  out["mode"] = mode;
  return out;
}

// The ranges listed here leave out tokenSim, charSim and repeatGapTokens, which the candidate's
// own to_json does write.
Json IntraRepeatEntry::to_json() const {
  Json list = Json::array();
  for (const auto& c : ranges) {
    Json item = Json::object();
    item["start"] = c.start;
    item["end"] = c.end;
    item["score"] = c.score;
    item["tokenCount"] = c.tokenCount;
    item["mode"] = c.mode;
    item["firstWordIdx"] = c.firstWordIdx;
    item["secondWordIdx"] = c.secondWordIdx;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["penaltySignal"] = penaltySignal;
  out["ranges"] = std::move(list);
  out["candidatesCount"] = candidatesCount;
  return out;
}

std::vector<IntraRepeatCandidate> _collect_intra_repeat_candidates(const Phrase& phrase,
                                                                   const Json& options) {
  std::vector<IntraRepeatCandidate> out;
  if (!setting_flag(options, "retakeIntraRepeatEnabled", true)) return out;
  const IntraRepeatSettings cfg = read_intra_repeat_settings(options);

  struct Row {
    // Position in phrase.words. Words without word characters or without times get no row, so a
    // row number is not a word number and results must report this one.
    long long word_index;
    std::u32string token;  // normalised (and stemmed with use-morph)
    double start;
    double end;
  };
  std::vector<Row> rows;
  if (phrase.words.is_array()) {
    for (std::size_t w = 0; w < phrase.words.size(); ++w) {
      const Json& word = phrase.words[w];
      std::u32string token = normalized_u32(word_text(word));
      if (token.empty()) continue;
      const auto s = common::read_fraction(common::member(word, "start"));
      const auto e = common::read_fraction(common::member(word, "end"));
      if (!s || !e) continue;
      // A stem is the start of its word, so cutting the length is all that stemming needs here.
      if (cfg.use_morph) token.resize(stemmed_length(token));
      rows.push_back({static_cast<long long>(w), std::move(token), *s, *e});
    }
  }
  const auto row_count = static_cast<long long>(rows.size());
  // Too few usable words end the search for both kinds of repeat: with a minimum of 2 tokens, a
  // phrase needs at least 3 rows.
  if (row_count < std::max<long long>(2, cfg.min_tokens + 1)) return out;

  // Blank-joined token runs, built once per (position, count).
  std::map<std::pair<long long, long long>, std::u32string> joined;
  // Hands out references into the map. Adding entries to a std::map does not move existing ones,
  // so the run of the first position stays valid while the second is being built.
  auto joined_run = [&](long long pos, long long count) -> const std::u32string& {
    auto [it, fresh] = joined.try_emplace({pos, count});
    if (fresh) {
      for (long long k = 0; k < count; ++k) {
        if (k) it->second.push_back(U' ');
        it->second += rows[static_cast<std::size_t>(pos + k)].token;
      }
    }
    return it->second;
  };
  auto row = [&](long long i) -> const Row& { return rows[static_cast<std::size_t>(i)]; };

  // Prefix-like flags of the row pairs that the scan compares (rows x and x + d, d up to the
  // longest reach), summed along each diagonal from the end: similar_in(i, j, n) is the number of
  // k < n at which rows i + k and j + k are prefix-like.
  const auto reach = static_cast<std::size_t>(std::max<long long>(
      1, std::min(row_count - 1, std::min(cfg.max_tokens, row_count) + std::min(cfg.max_gap, row_count))));
  // One column more than there are rows, so each diagonal ends in a zero that the running sums can
  // start from.
  const auto stride = rows.size() + 1;
  std::vector<std::uint32_t> diagonal_sums((reach + 1) * stride, 0);
  for (std::size_t d = 1; d <= reach; ++d) {
    std::uint32_t* sums = &diagonal_sums[d * stride];
    for (std::size_t x = rows.size() - std::min(d, rows.size()); x-- > 0;) {
      // Suffix sums make each count a single subtraction. If the flags along a diagonal are 1, 0,
      // 1, the sums are 2, 1, 1, 0, and the first two pairs hold 2 - 1 = 1 match.
      sums[x] = sums[x + 1] + (prefix_like_normalized(rows[x].token, rows[x + d].token, 2) ? 1u : 0u);
    }
  }
  auto similar_in = [&](long long i, long long j, long long n) -> long long {
    // Needs j greater than i, a distance within reach, and n rows from j on; the loops below stay
    // inside these limits.
    const std::uint32_t* sums = &diagonal_sums[static_cast<std::size_t>(j - i) * stride];
    return static_cast<long long>(sums[static_cast<std::size_t>(i)] - sums[static_cast<std::size_t>(i + n)]);
  };

  for (long long i = 0; i + 1 < row_count; ++i) {
    // Two runs of n rows that do not overlap need 2n rows from i onwards, hence half of what is
    // left.
    const long long max_n = std::min(cfg.max_tokens, (row_count - i) / 2);
    if (max_n < cfg.min_tokens) continue;
    for (long long n = max_n; n >= cfg.min_tokens; --n) {
      // The second run must end inside the phrase and may start at most max_gap rows after the
      // first one ends.
      const long long j_last = std::min(row_count - n, i + n + cfg.max_gap);
      for (long long j = i + n; j <= j_last; ++j) {
        const long long similar = similar_in(i, j, n);
        const double token_sim = static_cast<double>(similar) / static_cast<double>(n);
        // The token test costs one subtraction, so it comes before the character ratio, which may
        // have to join texts and run the matcher.
        if (token_sim + 1e-6 < cfg.token_sim_min) continue;
        const auto char_sim = passing_ratio(HashedText(joined_run(i, n)), joined_run(j, n), cfg.char_sim_min);
        if (!char_sim || *char_sim + 1e-6 < cfg.char_sim_min) continue;
        const double cut_start = row(i).start;
        // The cut runs from the start of the first saying to the start of the second, so it takes
        // the words in between as well and leaves the later saying whole.
        const double cut_end = row(j).start;
        const double dur = cut_end - cut_start;
        if (cut_end <= cut_start || dur + 1e-6 < cfg.min_dur || dur - 1e-6 > cfg.max_dur) continue;
        IntraRepeatCandidate c;
        c.start = cut_start;
        c.end = cut_end;
        c.tokenSim = token_sim;
        c.charSim = *char_sim;
        // Longer repeats earn a bonus of n / 20, capped at 0.2 from 4 tokens on. A perfect repeat
        // of 3 tokens scores 0.65 + 0.35 + 0.15 = 1.15, so scores may exceed 1; the penalty signal
        // is limited later.
        c.score = 0.65 * token_sim + 0.35 * *char_sim + std::min(0.2, static_cast<double>(n) / 20.0);
        c.tokenCount = n;
        c.firstWordIdx = row(i).word_index;
        c.secondWordIdx = row(j).word_index;
        c.repeatGapTokens = std::max<long long>(0, j - (i + n));
        c.mode = "window_repeat";
        out.push_back(std::move(c));
      }
    }
    if (cfg.immediate && i + 1 < row_count) {
      const Row& a = row(i);
      const Row& b = row(i + 1);
      const double token_sim = similar_in(i, i + 1, 1) ? 1.0 : 0.0;
      if (token_sim + 1e-6 < cfg.token_sim_min) continue;
      const auto char_sim =
          passing_ratio(HashedText(joined_run(i, 1)), joined_run(i + 1, 1), cfg.char_sim_min);
      if (!char_sim || *char_sim + 1e-6 < cfg.char_sim_min) continue;
      // Only a briefly spoken first word qualifies; this limits the word itself, while the
      // duration below also includes the pause before the next word.
      if (a.end - a.start > cfg.immediate_max_word) continue;
      const double dur = std::max(0.0, b.start - a.start);
      if (dur + 1e-6 < cfg.min_dur || dur - 1e-6 > cfg.max_dur) continue;
      IntraRepeatCandidate c;
      c.start = a.start;
      c.end = b.start;
      c.tokenSim = token_sim;
      c.charSim = *char_sim;
      // There is no length bonus here, so a single repeated word scores 1.0 at most and ranks
      // below a perfect longer repeat.
      c.score = 0.6 * token_sim + 0.4 * *char_sim;
      c.tokenCount = 1;
      c.firstWordIdx = a.word_index;
      c.secondWordIdx = b.word_index;
      c.repeatGapTokens = 0;
      c.mode = "immediate_repeat";
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::pair<IntraRepeatIndex, Json> _collect_intra_repeat_index(const std::vector<Phrase>& phrases,
                                                              const std::vector<bool>& removed,
                                                              const Json& options) {
  IntraRepeatIndex index;
  const bool enabled = setting_flag(options, "retakeIntraRepeatEnabled", true);
  long long checked = 0, with_candidates = 0, with_ranges = 0, candidates_total = 0, ranges_total = 0;
  double penalty_sum = 0.0, penalty_max = 0.0;
  Json samples = Json::array();
  // Captures the counters by reference, so it reports their values at the time of the call; the
  // disabled case returns the same members with zero counts.
  auto stats = [&]() {
    Json s = Json::object();
    s["enabled"] = enabled;
    s["phrasesChecked"] = checked;
    s["phrasesWithCandidates"] = with_candidates;
    s["phrasesWithRanges"] = with_ranges;
    s["candidatesTotal"] = candidates_total;
    s["rangesTotal"] = ranges_total;
    s["avgPenalty"] = checked ? round_to(penalty_sum / static_cast<double>(checked), 4) : 0.0;
    s["maxPenalty"] = round_to(penalty_max, 4);
    s["samples"] = samples;
    return s;
  };
  if (!enabled) return {index, stats()};
  const auto max_ranges = static_cast<std::size_t>(
      std::max<long long>(1, setting_int(options, "retakeIntraRepeatMaxRangesPerPhrase", 2)));

  for (std::size_t p = 0; p < phrases.size(); ++p) {
    // A phrase without an entry in `removed` is treated like a removed one. Neither gets an index
    // entry, so a missing entry means not checked.
    if (p >= removed.size() || removed[p]) continue;
    ++checked;
    const Phrase& phrase = phrases[p];
    auto candidates = _collect_intra_repeat_candidates(phrase, options);
    IntraRepeatEntry entry;
    entry.candidatesCount = static_cast<long long>(candidates.size());
    if (candidates.empty()) {
      // A checked phrase without candidates still gets an entry with no ranges, and as it is
      // already counted in `checked` it lowers the average penalty.
      index.emplace(p, std::move(entry));
      continue;
    }
    ++with_candidates;
    candidates_total += static_cast<long long>(candidates.size());

    struct Keyed {
      double score;
      long long tokens;
      double start;
      std::size_t pos;
    };
    std::vector<Keyed> order;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      // Scores and starts are rounded to 4 places before sorting, so differences from
      // floating-point arithmetic cannot decide the order.
      order.push_back(
          {round_to(candidates[c].score, 4), candidates[c].tokenCount, round_to(candidates[c].start, 4), c});
    }
    // Best score first, then more tokens, then the earlier start; the stable sort leaves full ties
    // in the order in which they were found.
    std::stable_sort(order.begin(), order.end(), [](const Keyed& x, const Keyed& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.tokens != y.tokens) return x.tokens > y.tokens;
      return x.start < y.start;
    });
    double cut_total = 0.0, top_score = 0.0;
    for (const auto& k : order) {
      // Picks greedily: the best candidate goes in first, and each later one only if it overlaps
      // none already chosen, until max_ranges is reached. Ranges that merely touch, such as 1 to 2
      // and 2 to 3, do not overlap.
      if (entry.ranges.size() >= max_ranges) break;
      const auto& c = candidates[k.pos];
      if (!(c.end > c.start)) continue;
      const bool overlaps =
          std::any_of(entry.ranges.begin(), entry.ranges.end(),
                      [&](const IntraRepeatCandidate& s) { return c.start < s.end && s.start < c.end; });
      if (overlaps) continue;
      top_score = entry.ranges.empty() ? c.score : std::max(top_score, c.score);
      cut_total += c.end - c.start;
      entry.ranges.push_back(c);
    }
    if (!entry.ranges.empty()) {
      // The small lower limit avoids a division by zero for a phrase without a duration.
      const double dur = std::max(1e-6, phrase.duration);
      // The larger of the best score and the share of the phrase that would be cut, held to 1. A
      // top score of 0.9 with 1.5 of 6 seconds cut gives max(0.9, 0.25) = 0.9.
      entry.penaltySignal = std::min(1.0, std::max(top_score, cut_total / dur));
      ++with_ranges;
      ranges_total += static_cast<long long>(entry.ranges.size());
    }
    penalty_sum += entry.penaltySignal;
    penalty_max = std::max(penalty_max, entry.penaltySignal);
    // Samples come from the first 12 phrases that had candidates, not from the 12 with the highest
    // penalties.
    if (samples.size() < 12) {
      Json pairs = Json::array();
      for (const auto& r : entry.ranges)
        pairs.push_back(Json::array({round_to(r.start, 3), round_to(r.end, 3)}));
      Json sample = Json::object();
      sample["index"] = static_cast<long long>(p);
      sample["text"] = common::substr_chars(phrase.text, 0, 120);
      sample["penaltySignal"] = round_to(entry.penaltySignal, 3);
      sample["ranges"] = std::move(pairs);
      samples.push_back(std::move(sample));
    }
    index.emplace(p, std::move(entry));
  }
  return {index, stats()};
}

}  // namespace sonotrim::cleaner

namespace sonotrim::cleaner::lexical_cache {

LexicalCacheSizes sizes() {
  return {sequence_cache().size(), fuzzy_cache().size()};
}

// Clearing does not change any computed ratio, only how much has to be computed again. One visible
// difference is that _thresholded_sequence_ratio may then return a failing pair without the number
// it had before.
void reset_for_tests() {
  sequence_cache().clear();
  fuzzy_cache().clear();
}

}  // namespace sonotrim::cleaner::lexical_cache
