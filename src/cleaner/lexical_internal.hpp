#pragma once
// Helpers shared by the files that implement lexical.hpp: the direct character table, normalised
// code points, the stem length, the prefix-like test, text hashes, the bounded pair-ratio caches
// and the cached sequence ratio. Private to the cleaner.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleaner/lexical.hpp"

namespace sonotrim::cleaner::lexical_detail {

// Lower-cased word characters of the token as code points (the code points of normalize_token).
std::u32string normalized_u32(std::string_view token);
// Length of the word once the first suffix that leaves at least 3 characters is cut; words of
// 3 characters or fewer, and words that no suffix fits, keep their length.
std::size_t stemmed_length(std::u32string_view word);
// Prefix-like test on two tokens that are already normalised.
bool prefix_like_normalized(std::u32string_view a, std::u32string_view b, long long min_chars);

// Slots of a small direct table: ASCII and the Cyrillic block; other characters have none.
inline constexpr std::size_t kCharSlots = 0x80 + 0x100;
inline constexpr std::size_t kNoSlot = kCharSlots;
inline std::size_t char_slot(char32_t c) {
  // Selects instead of branches: texts mix blanks and letters from both ranges.
  const std::size_t cyrillic = static_cast<std::size_t>(c) - 0x400;
  std::size_t slot = cyrillic < 0x100 ? 0x80 + cyrillic : kNoSlot;
  slot = c < 0x80 ? static_cast<std::size_t>(c) : slot;
  return slot;
}

inline double ratio_of(std::size_t matches, std::size_t total_length) {
  if (total_length == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total_length);
}

// 64-bit hash of a text, two code points per step.
inline std::uint64_t text_hash(std::u32string_view text) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;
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
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A text with its hash, so that a text compared against many others is hashed once.
struct HashedText {
  std::u32string_view text;
  std::uint64_t hash;
  explicit HashedText(std::u32string_view t) : text(t), hash(text_hash(t)) {}
};

// An ordered pair of texts with the hash of the pair.
struct PairProbe {
  std::u32string_view a;
  std::u32string_view b;
  std::uint64_t hash;
  PairProbe(const HashedText& first, std::u32string_view second) : PairProbe(first, HashedText(second)) {}
  PairProbe(const HashedText& first, const HashedText& second)
      : a(first.text), b(second.text), hash(combine(first.hash, second.hash, first.text.size())) {}

  // The first text's length takes part, so (a, b) and (a', b') with a + b == a' + b' differ.
  static std::uint64_t combine(std::uint64_t ha, std::uint64_t hb, std::size_t a_len) {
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
  explicit PairRatioCache(std::size_t capacity) : capacity_(capacity) {
    std::size_t slots = 1;
    while (slots < 2 * capacity_ + 2) slots <<= 1;
    mask_ = slots - 1;
  }

  std::optional<double> find(const PairProbe& probe) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = probe.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return std::nullopt;
      if (slot.hash == probe.hash && holds(slot, probe)) return slot.value;
    }
  }
  // Stores a pair that find() has just missed.
  void store_new(const PairProbe& probe, double value) {
    if (count_ >= capacity_) clear();
    if (slots_.empty()) slots_.assign(mask_ + 1, Slot{});
    std::size_t i = probe.hash & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    Slot& slot = slots_[i];
    slot.used = true;
    slot.hash = probe.hash;
    slot.offset = texts_.size();
    slot.a_len = static_cast<std::uint32_t>(probe.a.size());
    slot.b_len = static_cast<std::uint32_t>(probe.b.size());
    slot.value = value;
    texts_.append(probe.a);
    texts_.append(probe.b);
    ++count_;
  }
  std::size_t size() const { return count_; }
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

// The two process-wide caches (sizes and reset in lexical_cache).
PairRatioCache& sequence_cache();
PairRatioCache& fuzzy_cache();

// The sequence ratio of the probe's pair through the sequence ratio cache.
double cached_ratio(const PairProbe& probe);
// The thresholded ratio for callers that only use a passing ratio: the ratio when it passes,
// none otherwise. The bounds come before the cache lookup here: a pair they reject fails whether
// cached or not, and nothing is stored either way, so the cache ends up exactly as with the
// thresholded ratio.
// A given char_bound stands for the character bound of the pair, already known to the caller.
std::optional<double> passing_ratio(const HashedText& a, std::u32string_view b, double min_ratio,
                                    std::optional<double> char_bound = std::nullopt);

}  // namespace sonotrim::cleaner::lexical_detail
