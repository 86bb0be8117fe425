#pragma once
// Pair features that the later cleaner passes ask for again and again (lexical gate, partial
// candidate test, n-gram overlap, cosine similarity, time gap), computed once per ordered pair
// and kept in bounded least-recently-used stores; per-phrase n-gram sets are kept without bound.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "cleaner/lexical.hpp"
#include "common/json.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {

inline constexpr long long kDefaultPairwiseCacheMaxPairs = 20000;

// overlap, overlapRatio and lengthRatio of the lexical gate, rounded as there.
struct GateValues {
  long long overlap = 0;
  double overlap_ratio = 0.0;
  double length_ratio = 0.0;
};
// The gate values of two phrases of `count_a` and `count_b` tokens (both > 0) that share
// `shared` distinct tokens.
GateValues gate_values(long long shared, long long count_a, long long count_b);

// A map of at most `limit` entries that evicts the least recently used one. A limit of 0 keeps
// nothing.
template <typename Key, typename Value, typename Hash>
class LruStore {
 public:
  explicit LruStore(std::size_t limit = 0) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return index_.size(); }

  // The stored value (moved to the recently used end), or null.
  const Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return &it->second->second;
  }

  // Stores the value at the recently used end, evicting the oldest entry past the limit.
  void insert(const Key& key, Value value) {
    if (limit_ == 0) return;
    order_.emplace_back(key, std::move(value));
    index_[key] = std::prev(order_.end());
    if (index_.size() > limit_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }

 private:
  using Entry = std::pair<Key, Value>;
  std::size_t limit_;
  std::list<Entry> order_;
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

// Hash of a tuple of integral and pointer members.
struct PairKeyHash {
  template <typename... T>
  std::size_t operator()(const std::tuple<T...>& key) const {
    std::size_t seed = 0x9e3779b97f4a7c15ULL;
    std::apply([&](const auto&... part) { ((seed = mix(seed, as_word(part))), ...); }, key);
    return seed;
  }

 private:
  template <typename V>
  static std::size_t as_word(const V& value) {
    if constexpr (std::is_pointer_v<V>) {
      return reinterpret_cast<std::size_t>(value);
    } else {
      return static_cast<std::size_t>(value);
    }
  }
  static std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};

// One per cleaner run. It keeps pointers to the phrase list, the vector list and the option map
// it was built over; they must outlive it and must not change while it is used (the cleaner only
// flags phrases as removed, it never edits their tokens, times or vectors).
class PairwiseFeatureCache {
 public:
  using Vectors = std::vector<semantic_embed::EmbeddingVector>;

  // The pair limit comes from `retakePairwiseCacheMaxPairs` (20000; unreadable gives 20000,
  // negative gives 0).
  PairwiseFeatureCache(const std::vector<Phrase>& phrases, const Vectors& vectors, const Json& options);

  std::size_t pair_limit() const { return pair_limit_; }
  std::size_t phrase_count() const { return phrases_->size(); }
  // The phrase at the index, or null outside the list.
  const Phrase* phrase(long long idx) const { return phrase_at(idx); }
  const Json& options() const { return *options_; }

  // The phrase's `morphTokens` (use_morph) or `tokens`; empty for an index outside the list.
  const TokenList& tokens(long long idx, bool use_morph = true) const;
  // The phrase's `morphTokensSet` or `tokensSet` as stored (not rebuilt from the tokens).
  const TokenSet& tokenset(long long idx, bool use_morph = true) const;
  // Space-joined n-grams of tokens(idx, use_morph); stored without bound.
  const TokenSet& ngram_set(long long idx, long long n, bool use_morph = true);

  // |A ∩ B| / min(|A|, |B|) of the two n-gram sets; 0.0 when either is empty.
  double ngram_overlap(long long a, long long b, long long n, bool use_morph = true);
  // `lexical_gate_stats` of the two phrases with the given options (the cache's own when null).
  // Entries are keyed by the identity of the option map.
  std::pair<bool, Json> lexical_gate_stats(long long a, long long b, bool use_morph = true,
                                           const Json* options = nullptr);
  // The values of lexical_gate_stats, neither looked up nor stored (zeros when either phrase has
  // no tokens): for a loop that reads only them.
  GateValues gate_values_unstored(long long a, long long b, bool use_morph) const;
  // `is_partial_candidate` of the two phrases, keyed like the lexical gate.
  bool partial_candidate(long long a, long long b, bool use_morph = true, const Json* options = nullptr);
  // Cosine similarity of the two vectors; none when either is empty or missing.
  std::optional<double> cosine(long long a, long long b);
  // The same value, neither looked up nor stored: for a loop that asks once per pair.
  std::optional<double> cosine_unstored(long long a, long long b) const;
  // cosine_unstored(a, b) for every b of `others`, into `out`. The dot products of up to eight pairs are
  // summed side by side (each still in element order) and the squared norms once per vector, so
  // every value is the one cosine_unstored gives, in a fraction of the time.
  void cosines_unstored(long long a, const std::vector<long long>& others,
                        std::vector<std::optional<double>>& out);
  // max(0, start of b - end of a): directional, never negative.
  double gap_sec(long long a, long long b);

  struct StoreSizes {
    std::size_t ngram_sets = 0;
    std::size_t lexical_gate = 0;
    std::size_t partial = 0;
    std::size_t ngram_overlap = 0;
    std::size_t cosine = 0;
    std::size_t gap = 0;
  };
  StoreSizes sizes() const;

 private:
  using GateKey = std::tuple<long long, long long, bool, const Json*>;
  using NgramKey = std::tuple<long long, long long, long long, bool>;
  using PairKey = std::tuple<long long, long long>;

  // Gate thresholds read once per option map (lookups in the map are linear).
  struct GateSettings {
    LexicalGateSettings gate;
    PartialMatchSettings partial;
  };
  const Phrase* phrase_at(long long idx) const;
  const GateSettings& settings_for(const Json* options);

  const std::vector<Phrase>* phrases_;
  const Vectors* vectors_;
  const Json* options_;
  std::size_t pair_limit_;
  std::vector<double> squared_norms_;  // per vector, filled on the first batch of cosines
  std::map<std::tuple<long long, long long, bool>, TokenSet> ngram_sets_;
  std::map<const Json*, GateSettings> gate_settings_;
  LruStore<GateKey, std::pair<bool, Json>, PairKeyHash> gate_store_;
  LruStore<GateKey, bool, PairKeyHash> partial_store_;
  LruStore<NgramKey, double, PairKeyHash> ngram_store_;
  LruStore<PairKey, std::optional<double>, PairKeyHash> cosine_store_;
  LruStore<PairKey, double, PairKeyHash> gap_store_;
};

// Token and n-gram sets of some phrases as sorted interned ids, so that the all-pairs loops count
// shared members without comparing strings and without passing every pair through the bounded
// stores (those loops visit far more pairs than the stores hold). The measures equal the cache's.
class PairLexicalIndex {
 public:
  // Indexes `indices` (phrase positions) with the given n-gram sizes.
  PairLexicalIndex(PairwiseFeatureCache& cache, const std::vector<std::size_t>& indices, bool use_morph,
                   const std::vector<long long>& ngram_sizes);

  // Distinct tokens the two phrases share, counted up to `cap`.
  long long shared_tokens(std::size_t a, std::size_t b, long long cap) const;
  // True when some token of the phrase equals the one before it.
  bool adjacent_repeat(std::size_t idx) const { return adjacent_repeat_[idx]; }

  // The lexical gate's values of two phrases; both must have tokens.
  using GateValues = cleaner::GateValues;
  GateValues gate(std::size_t a, std::size_t b) const;
  // The same for a pair whose count of shared tokens is known (Partner::shared).
  GateValues gate(std::size_t a, std::size_t b, long long shared) const;
  // `is_partial_candidate` with the cache's options (the same tests in the same terms), with the
  // shared tokens counted through the ids.
  bool partial_candidate(std::size_t a, std::size_t b) const;
  // The same for a pair whose shared token count (gate().overlap) is known.
  bool partial_candidate(std::size_t a, std::size_t b, long long shared) const;
  // The n-gram overlap (from the cache for a size that is not indexed).
  double ngram_overlap(std::size_t a, std::size_t b, long long n) const;

  // A phrase that shares tokens with another: its position in the indexed list and the number of
  // distinct tokens shared.
  struct Partner {
    std::size_t position = 0;
    long long shared = 0;
  };
  // ngram_overlap(phrase at `position`, phrase at p.position, n) for each of `partners` (all after
  // `position`), into `out`; n must be an indexed size.
  void ngram_overlaps(std::size_t position, const std::vector<Partner>& partners, long long n,
                      std::vector<double>& out);
  // The phrases after `position` in the indexed list that share at least one token with the
  // phrase at `position`, in ascending position. The pairs left out share nothing, so the
  // all-pairs loops visit only the pairs that the token postings bring together.
  void partners_after(std::size_t position, std::vector<Partner>& out);

  // What a pair needs before a loop has anything to do with it beyond counting it. A pair that
  // meets none of the rules is left out of the candidates.
  struct CandidateRules {
    // The overlap gate: true when `shared` distinct tokens pass it for a shorter phrase of
    // `shorter` tokens (must not decrease as `shared` grows); empty for no overlap gate.
    std::function<bool(long long shared, long long shorter)> overlap_passes;
    // The partial-take test (partial_candidate).
    bool partial_test = false;
    // The n-gram overlap of this size reaches this ratio (indexed sizes only).
    std::vector<std::pair<long long, double>> ngram_min;
    // The later phrase starts at most this many seconds after the earlier one ends (< 0: none).
    double near_gap_sec = -1.0;
  };
  // Selects the candidate pairs for the rules: every pair that meets one of them, and a few that
  // do not. Pairs that can meet a rule only by chance are found through the postings of each
  // phrase's rarest tokens (or n-grams): a pair sharing at least t of the k distinct tokens of
  // its shorter phrase shares one of the k - t + 1 rarest.
  void select_candidates(const CandidateRules& rules);
  // The selected candidates after `position`, in ascending position, with their shared tokens.
  void candidates_after(std::size_t position, std::vector<Partner>& out);

 private:
  using Ids = std::vector<std::uint32_t>;
  // The fewest distinct shared tokens with which a pair whose shorter phrase (by token count) is
  // the one at `idx` can pass the overlap gate or the partial test; 0 when none is needed.
  long long fewest_shared_for(std::size_t idx, const CandidateRules& rules);
  // The steps of select_candidates; each adds the pairs one rule can bring and returns false when
  // the rule cannot be narrowed (then every pair is a candidate).
  bool add_candidates_by_rule(const CandidateRules& rules);
  // True when each usable phrase's stored token set is the set of its token list, which the
  // token bounds assume.
  bool token_sets_match_lists() const;
  // Pairs whose later phrase starts at most `near_gap_sec` after the earlier one ends; needs the
  // times of every phrase, with starts that do not decrease.
  bool add_near_pairs(double near_gap_sec);
  // Pairs whose token lists open with the same `prefix_min` tokens (the partial test's opening).
  void add_shared_openings();
  // Pairs sharing enough distinct tokens to pass the overlap gate or the partial test.
  bool add_shared_token_pairs(const CandidateRules& rules);
  // Pairs whose n-grams of `size` overlap by at least `min_ratio`.
  bool add_shared_ngram_pairs(long long size, double min_ratio);
  // True when the phrase at `p` is indexed and has tokens.
  bool usable(std::size_t p) const;
  std::size_t length_at(std::size_t p) const { return token_seq_[indices_[p]].size(); }
  // `shared`: the pair's distinct shared tokens when the rule counted them exactly.
  void add_candidate(std::size_t p, std::size_t q, std::uint32_t shared = kSharedUnknown);
  // The other positions holding one of the `take` members of `ids` with the shortest postings,
  // each once (into hits_scratch_).
  void rarest_partners(std::size_t position, const Ids& ids, const std::vector<Ids>& postings,
                       std::size_t take);
  // Counts, in shared_scratch_, the members of `ids` (tokens or n-grams, with their `postings`)
  // that each other position holds (only the positions after `position` when `after_only`),
  // listing the positions met in touched_scratch_.
  void count_shared(std::size_t position, const Ids& ids, const std::vector<Ids>& postings, bool after_only);
  // Zeroes the counts of the positions met and forgets them.
  void clear_counts();
  // How many postings entries reading all of `ids` visits.
  static std::size_t postings_reach(const Ids& ids, const std::vector<Ids>& postings);
  // Puts the `take` members of `ids` with the shortest postings first in rank_scratch_; returns
  // `take`, at most the size of `ids`.
  std::size_t rank_rarest(const Ids& ids, const std::vector<Ids>& postings, std::size_t take);
  // True when reading all the postings of `ids` visits at most four times the entries of its
  // `take` rarest: the rarest reach most phrases anyway (a small vocabulary), so counting every
  // phrase's shared members costs less than probing the rarest and comparing the sets.
  bool counting_is_cheaper(const Ids& ids, const std::vector<Ids>& postings, std::size_t take);
  // True when `comparisons` set comparisons would cost more than counting through the postings
  // of `ids`.
  static bool counting_beats_comparing(std::size_t comparisons, const Ids& ids,
                                       const std::vector<Ids>& postings);
  // The fewest distinct tokens in any run of `length` consecutive tokens of the phrase.
  long long fewest_distinct_in_run(std::size_t idx, std::size_t length);

  PairwiseFeatureCache& cache_;
  bool use_morph_;
  PartialMatchSettings partial_;
  std::vector<long long> ngram_sizes_;
  std::vector<std::size_t> indices_;
  std::vector<Ids> postings_;   // per token id, the positions in `indices_` holding it
  std::vector<Ids> token_seq_;  // per phrase, the ids of its token list in order
  std::vector<std::uint32_t> shared_scratch_;
  std::vector<std::uint32_t> touched_scratch_;
  std::vector<Ids> token_ids_;
  std::vector<std::uint64_t> token_masks_;
  std::vector<bool> adjacent_repeat_;
  std::vector<std::vector<Ids>> ngram_ids_;       // per size, per phrase
  std::vector<std::vector<Ids>> ngram_postings_;  // per size, per n-gram id, the positions holding it
  bool all_candidates_ = false;                   // the rules cannot be narrowed: every pair
  // A later candidate position and the distinct tokens the pair shares (when counted).
  static constexpr std::uint32_t kSharedUnknown = std::numeric_limits<std::uint32_t>::max();
  struct Candidate {
    std::uint32_t position = 0;
    std::uint32_t shared = kSharedUnknown;
  };
  std::vector<std::vector<Candidate>> candidates_;  // per position, its later candidates
  std::vector<std::uint32_t> probe_mark_;           // per position, 1 + the last position that probed it
  std::vector<std::uint32_t> hits_scratch_;
  std::vector<std::uint32_t> run_counts_;
  std::vector<std::pair<std::size_t, std::uint32_t>> rank_scratch_;
};

}  // namespace sonotrim::cleaner
