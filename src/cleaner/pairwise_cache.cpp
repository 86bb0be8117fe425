/*
 * Measures how alike two phrases are (shared tokens, n-grams, embedding cosine, time gap) and
 * narrows a list of phrases down to the pairs worth measuring. The cache answers by phrase index
 * and remembers results per pair; the index is built from the cache, turns tokens and n-grams into
 * integer ids, and keeps for each id a posting list of positions in its own phrase list. Candidate
 * selection fills the per-position partner lists, so it has to run before partners are read back;
 * the shared counts read back can then go to the gate and partial tests. The index methods share
 * scratch counters that must be all zero between calls, so one index cannot serve two threads at
 * once.
 */
#include "cleaner/pairwise_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "common/numbers.hpp"

#include "cleaner/lexical.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"

namespace sonotrim::cleaner {
namespace {

// The cache keeps the address of this object when it is given options that are not an object, so
// it must be a static that outlives every cache.
const Json& empty_options() {
  static const Json empty = Json::object();
  return empty;
}

// Callers receive token lists by reference; a static gives an index out of range something valid
// to refer to.
const TokenList& empty_tokens() {
  static const TokenList empty;
  return empty;
}

const TokenSet& empty_set() {
  static const TokenSet empty;
  return empty;
}

// A missing or unreadable limit falls back to the default, while a negative one becomes 0. The
// clamp must come before the cast, because -1 converted to size_t would be the largest possible
// limit.
std::size_t read_pair_limit(const Json& options) {
  const Json& raw = option_value(options, "retakePairwiseCacheMaxPairs");
  if (raw.is_null()) return static_cast<std::size_t>(kDefaultPairwiseCacheMaxPairs);
  const std::optional<long long> value = common::read_int(raw);
  if (!value) return static_cast<std::size_t>(kDefaultPairwiseCacheMaxPairs);
  return static_cast<std::size_t>(std::max<long long>(0, *value));
}

}  // namespace

namespace {

// round_to(num / den, 3), looked up for the small counts that phrases have.
double rounded_ratio(long long num, long long den) {
  // The table is indexed by den * 64 + num, so 2/3 sits at 3 * 64 + 2 = 194 and holds 0.667. The
  // row for den 0 is never filled, which makes 0/0 read as 0 instead of dividing by zero.
  constexpr long long kSide = 64;
  static const std::vector<double> table = [] {
    std::vector<double> out(static_cast<std::size_t>(kSide * kSide), 0.0);
    for (long long d = 1; d < kSide; ++d)
      for (long long n = 0; n <= d; ++n)
        out[static_cast<std::size_t>(d * kSide + n)] =
            common::round_to(static_cast<double>(n) / static_cast<double>(d), 3);
    return out;
  }();
  // A numerator above the denominator or a denominator of 64 and more lies outside the filled part
  // of the table and is divided directly.
  if (num >= 0 && num <= den && den < kSide) return table[static_cast<std::size_t>(den * kSide + num)];
  return common::round_to(static_cast<double>(num) / static_cast<double>(den), 3);
}

}  // namespace

// Callers pass distinct shared tokens as `shared` but full list lengths as the counts, so repeated
// tokens lower the first ratio. With 3 shared and counts 4 and 6 the ratios are 3/4 = 0.75 and 4/6
// = 0.667.
GateValues gate_values(long long shared, long long count_a, long long count_b) {
  const long long min_len = std::min(count_a, count_b);
  const long long max_len = std::max(count_a, count_b);
  return GateValues{shared, rounded_ratio(shared, min_len), rounded_ratio(min_len, max_len)};
}

// Phrases, vectors and an options object are held by pointer and must outlive the cache. Members
// initialise in declaration order, so options_ has to be declared before pair_limit_, and
// pair_limit_ before the stores that take it. The limit is handed to each store separately, not
// shared between them.
PairwiseFeatureCache::PairwiseFeatureCache(const std::vector<Phrase>& phrases, const Vectors& vectors,
                                           const Json& options)
    : phrases_(&phrases),
      vectors_(&vectors),
      options_(options.is_object() ? &options : &empty_options()),
      pair_limit_(read_pair_limit(*options_)),
      gate_store_(pair_limit_),
      partial_store_(pair_limit_),
      ngram_store_(pair_limit_),
      cosine_store_(pair_limit_),
      gap_store_(pair_limit_) {}

// The negative test comes before the cast to size_t. Callers turn the null result into an empty
// token list or a time of 0.0, so a bad index does not stop a comparison.
const Phrase* PairwiseFeatureCache::phrase_at(long long idx) const {
  if (idx < 0 || static_cast<std::size_t>(idx) >= phrases_->size()) return nullptr;
  return &(*phrases_)[static_cast<std::size_t>(idx)];
}

const TokenList& PairwiseFeatureCache::tokens(long long idx, bool use_morph) const {
  const Phrase* phrase = phrase_at(idx);
  return phrase ? phrase->tokens_for(use_morph) : empty_tokens();
}

const TokenSet& PairwiseFeatureCache::tokenset(long long idx, bool use_morph) const {
  const Phrase* phrase = phrase_at(idx);
  return phrase ? phrase->token_set_for(use_morph) : empty_set();
}

// Sets are kept per phrase, size and token kind, with no pair limit applied. ngram_overlap holds
// one returned reference while a second call may insert, so the container must keep references to
// its elements valid across insertions.
const TokenSet& PairwiseFeatureCache::ngram_set(long long idx, long long n, bool use_morph) {
  const auto key = std::make_tuple(idx, n, use_morph);
  auto it = ngram_sets_.find(key);
  if (it == ngram_sets_.end()) {
    it = ngram_sets_.emplace(key, cleaner::ngram_set(tokens(idx, use_morph), n)).first;
  }
  return it->second;
}

// The shared n-grams are divided by the size of the smaller set, so a short phrase wholly inside a
// long one scores 1. Sets of 4 and 10 with 3 in common give 0.75.
double PairwiseFeatureCache::ngram_overlap(long long a, long long b, long long n, bool use_morph) {
  const NgramKey key{a, b, n, use_morph};
  if (const double* hit = ngram_store_.find(key)) return *hit;
  const TokenSet& left = ngram_set(a, n, use_morph);
  const TokenSet& right = ngram_set(b, n, use_morph);
  double value = 0.0;
  // Phrases too short to have an n-gram of this size score 0, which also avoids a division by
  // zero. That 0 is stored like any other result.
  if (!left.empty() && !right.empty()) {
    value = static_cast<double>(left.intersection_size(right)) /
            static_cast<double>(std::min(left.size(), right.size()));
  }
  ngram_store_.insert(key, value);
  return value;
}

// Settings are parsed once per options address, not per content. An options object passed to this
// cache must therefore keep its values, and its address must not be reused for other options, as
// long as the cache lives.
const PairwiseFeatureCache::GateSettings& PairwiseFeatureCache::settings_for(const Json* options) {
  auto it = gate_settings_.find(options);
  if (it == gate_settings_.end()) {
    it = gate_settings_
             .emplace(options,
                      GateSettings{LexicalGateSettings::from(*options), PartialMatchSettings::from(*options)})
             .first;
  }
  return it->second;
}

// Reads and writes no store, so it suits callers that visit a pair once. Lengths come from the
// token lists and the shared count from the sets; if either list is empty the default GateValues
// is returned.
GateValues PairwiseFeatureCache::gate_values_unstored(long long a, long long b, bool use_morph) const {
  const TokenList& ta = tokens(a, use_morph);
  const TokenList& tb = tokens(b, use_morph);
  if (ta.empty() || tb.empty()) return GateValues{};
  return gate_values(static_cast<long long>(tokenset(a, use_morph).intersection_size(tokenset(b, use_morph))),
                     static_cast<long long>(ta.size()), static_cast<long long>(tb.size()));
}

std::pair<bool, Json> PairwiseFeatureCache::lexical_gate_stats(long long a, long long b, bool use_morph,
                                                               const Json* options) {
  // The null case is resolved before the key is built, so passing null and passing the cache's own
  // options reach the same entry.
  const Json* opts = options ? options : options_;
  const GateKey key{a, b, use_morph, opts};
  if (const auto* hit = gate_store_.find(key)) return *hit;
  auto value =
      cleaner::lexical_gate_stats(tokens(a, use_morph), tokens(b, use_morph), settings_for(opts).gate,
                                  &tokenset(a, use_morph), &tokenset(b, use_morph));
  gate_store_.insert(key, value);
  return value;
}

bool PairwiseFeatureCache::partial_candidate(long long a, long long b, bool use_morph, const Json* options) {
  const Json* opts = options ? options : options_;
  const GateKey key{a, b, use_morph, opts};
  // A null pointer means the pair has not been judged yet; a stored false is a hit too and is not
  // worked out again.
  if (const bool* hit = partial_store_.find(key)) return *hit;
  const bool value =
      is_partial_candidate(tokens(a, use_morph), tokens(b, use_morph), settings_for(opts).partial,
                           &tokenset(a, use_morph), &tokenset(b, use_morph));
  partial_store_.insert(key, value);
  return value;
}

std::optional<double> PairwiseFeatureCache::cosine(long long a, long long b) {
  const PairKey key{a, b};
  // The store holds the optional itself, so a pair without a usable vector is remembered as having
  // no cosine.
  if (const auto* hit = cosine_store_.find(key)) return *hit;
  const std::optional<double> value = cosine_unstored(a, b);
  cosine_store_.insert(key, value);
  return value;
}

// No value means that a vector is missing or empty. That differs from 0.0, which is a real
// similarity, and callers must keep the two apart.
std::optional<double> PairwiseFeatureCache::cosine_unstored(long long a, long long b) const {
  const auto in_range = [&](long long idx) {
    return idx >= 0 && static_cast<std::size_t>(idx) < vectors_->size();
  };
  if (!in_range(a) || !in_range(b)) return std::nullopt;
  const auto& left = (*vectors_)[static_cast<std::size_t>(a)];
  const auto& right = (*vectors_)[static_cast<std::size_t>(b)];
  if (left.empty() || right.empty()) return std::nullopt;
  return semantic_embed::cosine_similarity(left, right);
}

namespace {

// dot[j] = the sum over i of x[i] * rows[j][i] for each of the `Lanes` rows, every sum taken in
// element order; the sums run side by side, which is what makes them fast.
template <std::size_t Lanes>
void sum_products(const double* x, const double* const* rows, std::size_t dims, double* dot) {
  double sums[Lanes] = {};  // local, so that the sums stay in registers
  // Floating-point sums depend on the order of addition, so each row adds its products in the
  // order a plain loop would and gets the same total. Each of the `Lanes` row pointers must lead
  // to at least `dims` values.
  for (std::size_t i = 0; i < dims; ++i)
    for (std::size_t j = 0; j < Lanes; ++j) sums[j] += x[i] * rows[j][i];
  for (std::size_t j = 0; j < Lanes; ++j) dot[j] = sums[j];
}

}  // namespace

// Compares one phrase with many in a batch. out[k] belongs to others[k] and stays without a value
// where a vector is missing; if the vector of `a` is missing, that holds for all of them. The
// results do not enter the cosine store.
void PairwiseFeatureCache::cosines_unstored(long long a, const std::vector<long long>& others,
                                            std::vector<std::optional<double>>& out) {
  out.assign(others.size(), std::nullopt);
  const auto vector_at = [&](long long idx) -> const semantic_embed::EmbeddingVector* {
    if (idx < 0 || static_cast<std::size_t>(idx) >= vectors_->size()) return nullptr;
    const auto& v = (*vectors_)[static_cast<std::size_t>(idx)];
    return v.empty() ? nullptr : &v;
  };
  const semantic_embed::EmbeddingVector* left = vector_at(a);
  if (!left) return;
  // The squared lengths are summed on the first batch and reused while the number of vectors stays
  // the same. A vector changed in place would not be noticed, so the vectors must stay fixed once
  // this has run.
  if (squared_norms_.size() != vectors_->size()) {
    // Summed in element order, as cosine_similarity sums them.
    squared_norms_.assign(vectors_->size(), 0.0);
    for (std::size_t k = 0; k < vectors_->size(); ++k)
      for (double x : (*vectors_)[k]) squared_norms_[k] += x * x;
  }
  // Holds places in `others`, not vector indices, so that a result can be written back to its own
  // slot after the skipped entries have closed up.
  std::vector<std::size_t> ready;
  for (std::size_t k = 0; k < others.size(); ++k) {
    const semantic_embed::EmbeddingVector* right = vector_at(others[k]);
    if (!right) continue;
    if (right->size() != left->size()) {
      out[k] = 0.0;  // cosine_similarity of vectors of different sizes
      continue;
    }
    ready.push_back(k);
  }
  const double left_sq = squared_norms_[static_cast<std::size_t>(a)];
  const std::size_t dims = left->size();
  constexpr std::size_t kLanes = 8;
  for (std::size_t r = 0; r < ready.size(); r += kLanes) {
    const std::size_t lanes = std::min(kLanes, ready.size() - r);
    const double* rows[kLanes];
    // A last group with fewer than 8 rows repeats its final row, so every pointer sum_products
    // reads is valid. With 11 ready vectors the second group has 3 lanes, rows[3] to rows[7] all
    // point to the eleventh vector, and the surplus sums are ignored.
    for (std::size_t j = 0; j < kLanes; ++j)
      rows[j] = (*vectors_)[static_cast<std::size_t>(others[ready[r + std::min(j, lanes - 1)]])].data();
    double dot[kLanes] = {};
    // Groups of 5 to 8 rows run at the full width; 1 to 4 rows take the narrower version, which
    // reads rows[0] to rows[3].
    if (lanes > 4) {
      sum_products<8>(left->data(), rows, dims, dot);
    } else {
      sum_products<4>(left->data(), rows, dims, dot);
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      const std::size_t k = ready[r + j];
      const double right_sq = squared_norms_[static_cast<std::size_t>(others[k])];
      // A vector of length zero has no direction; the pair gets 0.0 instead of a division by zero.
      out[k] = left_sq <= 0.0 || right_sq <= 0.0 ? 0.0 : dot[j] / std::sqrt(left_sq * right_sq);
    }
  }
}

// The gap runs from the end of `a` to the start of `b`, so the order of the arguments matters. If
// `a` spans 2.0 to 4.0 and `b` spans 5.5 to 7.0, (a, b) gives 1.5 while (b, a) gives 2.0 - 7.0,
// clamped to 0. Overlapping phrases also give 0.
double PairwiseFeatureCache::gap_sec(long long a, long long b) {
  const PairKey key{a, b};
  if (const double* hit = gap_store_.find(key)) return *hit;
  const Phrase* left = phrase_at(a);
  const Phrase* right = phrase_at(b);
  const double end_a = left ? left->end : 0.0;
  const double start_b = right ? right->start : 0.0;
  const double value = std::max(0.0, start_b - end_a);
  gap_store_.insert(key, value);
  return value;
}

PairwiseFeatureCache::StoreSizes PairwiseFeatureCache::sizes() const {
  // The values are assigned by place, so their order must follow the field order of StoreSizes.
  return StoreSizes{ngram_sets_.size(),  gate_store_.size(),   partial_store_.size(),
                    ngram_store_.size(), cosine_store_.size(), gap_store_.size()};
}

namespace {

// Members two sorted id lists share, counted up to `cap`.
long long common_ids(const std::vector<std::uint32_t>& x, const std::vector<std::uint32_t>& y,
                     long long cap) {
  // Walks both lists in step, which needs them ascending and free of duplicates, as interned()
  // makes them.
  long long shared = 0;
  for (std::size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] < y[j]) {
      ++i;
    } else if (y[j] < x[i]) {
      ++j;
    } else {
      // A result equal to `cap` means "at least cap"; a smaller one is exact. `cap` must be 1 or
      // more, because the test runs only after a match has been counted.
      if (++shared >= cap) return shared;
      ++i;
      ++j;
    }
  }
  return shared;
}

std::vector<std::uint32_t> interned(const TokenSet& set,
                                    std::unordered_map<std::string, std::uint32_t>& ids) {
  // A new item takes the current map size as its id, so ids run 0, 1, 2 and so on in order of
  // first appearance; a known item keeps its id. Lists interned through the same map can be
  // compared by id, and sorting them prepares them for common_ids.
  std::vector<std::uint32_t> out;
  out.reserve(set.size());
  for (const auto& item : set)
    out.push_back(ids.emplace(item, static_cast<std::uint32_t>(ids.size())).first->second);
  std::sort(out.begin(), out.end());
  return out;
}

// Length of the longest run of consecutive ids present in both lists.
std::size_t longest_common_run(const std::vector<std::uint32_t>& shorter,
                               const std::vector<std::uint32_t>& longer) {
  // The buffer is reused between calls on a thread to save allocations, so it is zeroed for each
  // call. Column 0 stays 0 and lets a run start at the first id of `longer`.
  thread_local std::vector<std::uint32_t> row;
  row.assign(longer.size() + 1, 0);
  std::uint32_t best = 0;
  for (std::uint32_t id : shorter) {
    // Right to left, so row[j - 1] still holds the previous row's value.
    for (std::size_t j = longer.size(); j >= 1; --j) {
      // row[j] is the length of the common run that ends at this id and at longer[j - 1]. For
      // shorter 5 7 9 and longer 7 9 4, the 7 sets row[1] to 1, then the 9 sets row[2] to row[1] +
      // 1 = 2, the answer.
      row[j] = longer[j - 1] == id ? row[j - 1] + 1 : 0;
      best = std::max(best, row[j]);
    }
  }
  return best;
}

}  // namespace

// Two numberings are in use: the per-phrase tables are addressed by phrase index, whereas
// postings, partners and candidates hold positions in `indices`. Each phrase may appear in
// `indices` once at most, since a second visit would append its token sequence again.
PairLexicalIndex::PairLexicalIndex(PairwiseFeatureCache& cache, const std::vector<std::size_t>& indices,
                                   bool use_morph, const std::vector<long long>& ngram_sizes)
    : cache_(cache),
      use_morph_(use_morph),
      partial_(PartialMatchSettings::from(cache.options())),
      ngram_sizes_(ngram_sizes),
      indices_(indices),
      shared_scratch_(indices.size(), 0) {
  const std::size_t n = cache.phrase_count();
  token_ids_.assign(n, {});
  token_seq_.assign(n, {});
  token_masks_.assign(n, 0);
  adjacent_repeat_.assign(n, false);
  ngram_ids_.assign(ngram_sizes_.size(), std::vector<Ids>(n));
  // One id map serves both the token sets and the token sequences, so their ids can be compared
  // with each other. N-grams get one map per size, and their ids mean nothing outside that size.
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::unordered_map<std::string, std::uint32_t>> gram_ids(ngram_sizes_.size());
  for (std::size_t position = 0; position < indices.size(); ++position) {
    const std::size_t idx = indices[position];
    if (idx >= n) continue;
    const auto i = static_cast<long long>(idx);
    token_ids_[idx] = interned(cache.tokenset(i, use_morph), ids);
    for (std::uint32_t id : token_ids_[idx]) {
      // The mask folds ids into 64 bits: ids 3 and 67 both set bit 3. Two masks without a common
      // bit prove that no token is shared, while a common bit proves nothing.
      token_masks_[idx] |= std::uint64_t{1} << (id % 64);
      if (id >= postings_.size()) postings_.resize(id + 1);
      // Positions are visited in ascending order, so each posting list is sorted; count_shared
      // relies on that for its binary search.
      postings_[id].push_back(static_cast<std::uint32_t>(position));
    }
    const TokenList& list = cache.tokens(i, use_morph);
    token_seq_[idx].reserve(list.size());
    // A token that is in the list but not in the set gets a new id here without a posting list.
    // Postings must therefore be looked up with ids from token_ids_, not with ids from this
    // sequence.
    for (const auto& token : list)
      token_seq_[idx].push_back(ids.emplace(token, static_cast<std::uint32_t>(ids.size())).first->second);
    for (std::size_t k = 1; k < list.size() && !adjacent_repeat_[idx]; ++k)
      adjacent_repeat_[idx] = list[k] == list[k - 1];
    for (std::size_t g = 0; g < ngram_sizes_.size(); ++g)
      ngram_ids_[g][idx] = interned(cache.ngram_set(i, ngram_sizes_[g], use_morph), gram_ids[g]);
  }
  ngram_postings_.assign(ngram_sizes_.size(), {});
  for (std::size_t g = 0; g < ngram_sizes_.size(); ++g) {
    // The n-gram postings need a second pass because the number of ids of a size is known only
    // after every phrase has been interned.
    ngram_postings_[g].resize(gram_ids[g].size());
    for (std::size_t position = 0; position < indices.size(); ++position) {
      if (indices[position] >= n) continue;
      for (std::uint32_t id : ngram_ids_[g][indices[position]])
        ngram_postings_[g][id].push_back(static_cast<std::uint32_t>(position));
    }
  }
}

long long PairLexicalIndex::shared_tokens(std::size_t a, std::size_t b, long long cap) const {
  // This cheap test settles many pairs without walking their lists. Both arguments are phrase
  // indices and must be below the cache's phrase count, as nothing here checks them.
  if ((token_masks_[a] & token_masks_[b]) == 0) return 0;
  return common_ids(token_ids_[a], token_ids_[b], cap);
}

PairLexicalIndex::GateValues PairLexicalIndex::gate(std::size_t a, std::size_t b) const {
  return gate(a, b, shared_tokens(a, b, std::numeric_limits<long long>::max()));
}

// `shared` must be the full count, as partners_after and candidates_after deliver it; a capped
// count would make the first ratio too small.
PairLexicalIndex::GateValues PairLexicalIndex::gate(std::size_t a, std::size_t b, long long shared) const {
  return gate_values(shared,
                     static_cast<long long>(cache_.tokens(static_cast<long long>(a), use_morph_).size()),
                     static_cast<long long>(cache_.tokens(static_cast<long long>(b), use_morph_).size()));
}

bool PairLexicalIndex::partial_candidate(std::size_t a, std::size_t b) const {
  return partial_candidate(a, b, shared_tokens(a, b, std::numeric_limits<long long>::max()));
}

// The tests run from cheap to costly: same opening, share of common tokens, longest common run.
// `shared` must be the uncapped count for the pair.
bool PairLexicalIndex::partial_candidate(std::size_t a, std::size_t b, long long shared) const {
  const auto ia = static_cast<long long>(a);
  const auto ib = static_cast<long long>(b);
  const TokenList& ta = cache_.tokens(ia, use_morph_);
  const TokenList& tb = cache_.tokens(ib, use_morph_);
  if (ta.empty() || tb.empty()) return false;
  const bool a_shorter = ta.size() <= tb.size();
  const TokenList& shorter = a_shorter ? ta : tb;
  const TokenList& longer = a_shorter ? tb : ta;
  // Equal tokens have equal ids, so the sequence tests run over the ids of indexed phrases.
  const Ids& short_ids = a_shorter ? token_seq_[a] : token_seq_[b];
  const Ids& long_ids = a_shorter ? token_seq_[b] : token_seq_[a];
  // A phrase outside the index has an empty id sequence, so its length differs from its token list
  // and the comparison falls back to the strings.
  const bool by_ids = short_ids.size() == shorter.size() && long_ids.size() == longer.size();
  const auto min_len = static_cast<long long>(shorter.size());
  if (min_len >= partial_.prefix_min &&
      (by_ids ? std::equal(short_ids.begin(), short_ids.begin() + partial_.prefix_min, long_ids.begin())
              : std::equal(shorter.begin(), shorter.begin() + partial_.prefix_min, longer.begin())))
    return true;
  if (shared >= 2) {
    const double shared_ratio = static_cast<double>(shared) / static_cast<double>(min_len);
    // Two shared tokens are the minimum whatever the ratio, so a single common word cannot pass
    // here. Phrases of up to 6 tokens may also pass by their own threshold; 3 shared of 5 gives
    // 0.6 to hold against both.
    if (shared_ratio >= partial_.shared_min) return true;
    if (min_len <= 6 && shared_ratio >= partial_.short_shared_min) return true;
  } else if (!adjacent_repeat_[a] || !adjacent_repeat_[b]) {
    // With at most one shared token a common run of two tokens needs the same token twice in a
    // row on both sides.
    return false;
  }
  // Only the containment test is left.
  const auto longest = static_cast<long long>(by_ids ? longest_common_run(short_ids, long_ids)
                                                     : longest_common_run(shorter, longer));
  const double containment = static_cast<double>(longest) / static_cast<double>(min_len);
  // The run must have two tokens as well as the ratio: a one-token phrase found inside a longer
  // one has containment 1.0 but a run of 1, and is refused.
  return containment >= partial_.containment_min && longest >= 2;
}

// Sizes given at construction are answered from the id lists without touching the cache; other
// sizes go through the cache and its store.
double PairLexicalIndex::ngram_overlap(std::size_t a, std::size_t b, long long n) const {
  const auto it = std::find(ngram_sizes_.begin(), ngram_sizes_.end(), n);
  if (it == ngram_sizes_.end())
    return cache_.ngram_overlap(static_cast<long long>(a), static_cast<long long>(b), n, use_morph_);
  const auto& sets = ngram_ids_[static_cast<std::size_t>(it - ngram_sizes_.begin())];
  const auto& left = sets[a];
  const auto& right = sets[b];
  if (left.empty() || right.empty()) return 0.0;
  return static_cast<double>(common_ids(left, right, std::numeric_limits<long long>::max())) /
         static_cast<double>(std::min(left.size(), right.size()));
}

void PairLexicalIndex::count_shared(std::size_t position, const Ids& ids, const std::vector<Ids>& postings,
                                    bool after_only) {
  // Each id adds one to every other phrase that has it, and the first hit on a phrase records it
  // as touched. With ids 1 and 4, postings {0, 2} and {2, 3} and position 0, phrase 2 ends at 2
  // and phrase 3 at 1. The caller must read the counts and then call clear_counts, or the next
  // count starts from leftovers.
  for (std::uint32_t id : ids) {
    const Ids& list = postings[id];
    auto it = after_only ? std::upper_bound(list.begin(), list.end(), position) : list.begin();
    for (; it != list.end(); ++it)
      if (*it != position && shared_scratch_[*it]++ == 0) touched_scratch_.push_back(*it);
  }
}

void PairLexicalIndex::clear_counts() {
  // Resets just the touched entries, so the cost follows the number of partners found and not the
  // number of phrases.
  for (std::uint32_t q : touched_scratch_) shared_scratch_[q] = 0;
  touched_scratch_.clear();
}

std::size_t PairLexicalIndex::postings_reach(const Ids& ids, const std::vector<Ids>& postings) {
  std::size_t reach = 0;
  for (std::uint32_t id : ids) reach += postings[id].size();
  return reach;
}

std::size_t PairLexicalIndex::rank_rarest(const Ids& ids, const std::vector<Ids>& postings,
                                          std::size_t take) {
  rank_scratch_.clear();
  for (std::uint32_t id : ids) rank_scratch_.emplace_back(postings[id].size(), id);
  take = std::min(take, rank_scratch_.size());
  // Brings the `take` ids with the shortest postings to the front, ties by lower id; what follows
  // them is in no particular order. The returned number is `take` limited to the ids available.
  std::partial_sort(rank_scratch_.begin(), rank_scratch_.begin() + static_cast<std::ptrdiff_t>(take),
                    rank_scratch_.end());
  return take;
}

bool PairLexicalIndex::counting_is_cheaper(const Ids& ids, const std::vector<Ids>& postings,
                                           std::size_t take) {
  take = rank_rarest(ids, postings, take);
  std::size_t rarest = 0;
  for (std::size_t r = 0; r < take; ++r) rarest += rank_scratch_[r].first;
  // Walking all postings is accepted up to four times the cost of the rarest ones, because it
  // yields the counts without comparing sets afterwards. For lists of 2, 10 and 30 entries and
  // take 2, 42 is within 4 * 12 = 48; for take 1 the bound is 8 and the rare lists are probed
  // instead.
  return postings_reach(ids, postings) <= 4 * rarest;
}

bool PairLexicalIndex::counting_beats_comparing(std::size_t comparisons, const Ids& ids,
                                                const std::vector<Ids>& postings) {
  // One set comparison is weighed as 16 posting entries, so 5 comparisons give way to counting
  // when the postings hold at most 80 entries.
  return comparisons * 16 >= postings_reach(ids, postings);
}

// out[k] belongs to partners[k]. An unknown position, or a phrase without n-grams of this size,
// leaves all values at 0.
void PairLexicalIndex::ngram_overlaps(std::size_t position, const std::vector<Partner>& partners, long long n,
                                      std::vector<double>& out) {
  out.assign(partners.size(), 0.0);
  if (position >= indices_.size()) return;
  const auto it = std::find(ngram_sizes_.begin(), ngram_sizes_.end(), n);
  if (it == ngram_sizes_.end()) {
    for (std::size_t k = 0; k < partners.size(); ++k)
      out[k] = ngram_overlap(indices_[position], indices_[partners[k].position], n);
    return;
  }
  const auto g = static_cast<std::size_t>(it - ngram_sizes_.begin());
  const Ids& left = ngram_ids_[g][indices_[position]];
  if (left.empty()) return;
  auto overlap = [&](const Ids& right, long long common) {
    return right.empty()
               ? 0.0
               : static_cast<double>(common) / static_cast<double>(std::min(left.size(), right.size()));
  };
  // As for the shared tokens: counting through the postings when there are many partners.
  if (counting_beats_comparing(partners.size(), left, ngram_postings_[g])) {
    // Only later positions are counted, so every partner must lie after `position`; an earlier one
    // would read a count of 0 here although the pairwise path below would compare it properly.
    count_shared(position, left, ngram_postings_[g], true);
    for (std::size_t k = 0; k < partners.size(); ++k) {
      const std::size_t q = partners[k].position;
      out[k] = overlap(ngram_ids_[g][indices_[q]], shared_scratch_[q]);
    }
    clear_counts();
    return;
  }
  for (std::size_t k = 0; k < partners.size(); ++k) {
    const Ids& right = ngram_ids_[g][indices_[partners[k].position]];
    out[k] = overlap(right, common_ids(left, right, std::numeric_limits<long long>::max()));
  }
}

void PairLexicalIndex::partners_after(std::size_t position, std::vector<Partner>& out) {
  out.clear();
  if (position >= indices_.size() || indices_[position] >= token_ids_.size()) return;
  count_shared(position, token_ids_[indices_[position]], postings_, true);
  // The posting lists are walked one after the other, so the touched positions come out mixed and
  // are sorted to give partners in ascending order. Phrases that share no token do not appear at
  // all.
  std::sort(touched_scratch_.begin(), touched_scratch_.end());
  for (std::uint32_t p : touched_scratch_) out.push_back(Partner{p, shared_scratch_[p]});
  clear_counts();
}

// Slides a window of `length` tokens along the phrase and keeps the smallest number of distinct
// tokens seen. The sequence 1 1 2 3 with length 2 has windows with 1, 2 and 2 distinct tokens, so
// the result is 1. A length of 0 or beyond the phrase returns 0.
long long PairLexicalIndex::fewest_distinct_in_run(std::size_t idx, std::size_t length) {
  const Ids& seq = token_seq_[idx];
  if (length == 0 || length > seq.size()) return 0;
  for (std::uint32_t id : seq)
    if (id >= run_counts_.size()) run_counts_.resize(id + 1, 0);
  long long distinct = 0;
  for (std::size_t k = 0; k < length; ++k)
    if (run_counts_[seq[k]]++ == 0) ++distinct;
  long long fewest = distinct;
  for (std::size_t k = length; k < seq.size(); ++k) {
    // The token leaving the window is taken out before the new one goes in; if they are the same
    // token, `distinct` drops and rises again, and the total stays right.
    if (--run_counts_[seq[k - length]] == 0) --distinct;
    if (run_counts_[seq[k]]++ == 0) ++distinct;
    fewest = std::min(fewest, distinct);
  }
  // Only the last window still has counts above zero, so clearing its tokens leaves run_counts_
  // ready for the next call.
  for (std::size_t k = seq.size() - length; k < seq.size(); ++k) run_counts_[seq[k]] = 0;
  return fewest;
}

// Gives the fewest tokens a partner must share with this phrase when this phrase is the shorter of
// the two. It is a lower bound for finding candidates, not a verdict on the pair. The largest long
// long means that no rule here can pass; 0 means that a pair sharing nothing might.
long long PairLexicalIndex::fewest_shared_for(std::size_t idx, const CandidateRules& rules) {
  const auto m = static_cast<long long>(token_seq_[idx].size());
  long long fewest = std::numeric_limits<long long>::max();
  // The smallest count in [from, m] that passes, if any (every test here grows with the count).
  auto first_passing = [&](long long from, const auto& passes) {
    for (long long k = from; k <= m; ++k) {
      if (passes(k)) {
        fewest = std::min(fewest, k);
        return;
      }
    }
  };
  const auto ratio = [m](long long k) { return static_cast<double>(k) / static_cast<double>(m); };
  if (rules.overlap_passes) first_passing(0, [&](long long k) { return rules.overlap_passes(k, m); });
  if (rules.partial_test) {
    // The search starts at 2 because partial_candidate asks for two shared tokens before it looks
    // at the ratio. With 5 tokens and a threshold of 0.5, 2/5 = 0.4 fails and 3/5 = 0.6 passes, so
    // the bound is 3.
    first_passing(2, [&](long long k) { return ratio(k) >= partial_.shared_min; });
    if (m <= 6) first_passing(2, [&](long long k) { return ratio(k) >= partial_.short_shared_min; });
    // A common run of `length` tokens brings at least the distinct tokens of some run of that
    // length of the shorter phrase with it; longer runs bring no fewer.
    for (long long length = 2; length <= m; ++length) {
      if (ratio(length) >= partial_.containment_min) {
        fewest = std::min(fewest, fewest_distinct_in_run(idx, static_cast<std::size_t>(length)));
        break;
      }
    }
  }
  return fewest;
}

void PairLexicalIndex::rarest_partners(std::size_t position, const Ids& ids, const std::vector<Ids>& postings,
                                       std::size_t take) {
  // Collects each phrase that has one of the `take` rarest ids, once. The mark is position + 1, so
  // 0 means unvisited and the marks need no clearing from one position to the next within a pass.
  hits_scratch_.clear();
  take = rank_rarest(ids, postings, take);
  const auto mark = static_cast<std::uint32_t>(position + 1);
  for (std::size_t r = 0; r < take; ++r) {
    for (std::uint32_t q : postings[rank_scratch_[r].second]) {
      if (q == position || probe_mark_[q] == mark) continue;
      probe_mark_[q] = mark;
      hits_scratch_.push_back(q);
    }
  }
}

bool PairLexicalIndex::usable(std::size_t p) const {
  return indices_[p] < token_ids_.size() && !token_seq_[indices_[p]].empty();
}

void PairLexicalIndex::add_candidate(std::size_t p, std::size_t q, std::uint32_t shared) {
  // Each pair is filed under its smaller position, so reading the later partners of a phrase finds
  // it whichever side the rule started from. A pair may be added several times; select_candidates
  // merges the entries.
  candidates_[std::min(p, q)].push_back(Candidate{static_cast<std::uint32_t>(std::max(p, q)), shared});
}

bool PairLexicalIndex::token_sets_match_lists() const {
  for (std::size_t p = 0; p < indices_.size(); ++p) {
    if (!usable(p)) continue;
    // Works on a copy, because the sequence itself must keep its order for the opening and run
    // tests.
    Ids listed = token_seq_[indices_[p]];
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    if (listed != token_ids_[indices_[p]]) return false;
  }
  return true;
}

// Returns false when the times do not allow the forward scan, for example when the starts are out
// of order, and the caller then falls back to all pairs.
bool PairLexicalIndex::add_near_pairs(double near_gap_sec) {
  const std::size_t count = indices_.size();
  for (std::size_t p = 0; p < count; ++p)
    if (!cache_.phrase(static_cast<long long>(indices_[p]))) return false;
  auto start = [&](std::size_t p) { return cache_.phrase(static_cast<long long>(indices_[p]))->start; };
  auto end = [&](std::size_t p) { return cache_.phrase(static_cast<long long>(indices_[p]))->end; };
  for (std::size_t p = 1; p < count; ++p)
    if (!(start(p) >= start(p - 1))) return false;
  // Starts do not decrease, so the near partners of a phrase follow it in one run; the margin
  // keeps rounding from leaving a pair out.
  const double limit = near_gap_sec + 1e-6;
  for (std::size_t p = 0; p < count; ++p) {
    if (!usable(p)) continue;
    // Only NaN differs from itself. With a NaN end the scan below would stop at once and lose
    // pairs without a sign.
    if (!(end(p) == end(p))) return false;
    // Stops at the first phrase that starts too late. With an end of 10.0 and a gap of 2, starts
    // up to 12.000001 are taken; a phrase that overlaps this one gives a negative difference and
    // is taken as well.
    for (std::size_t q = p + 1; q < count && start(q) - end(p) <= limit; ++q)
      if (usable(q)) add_candidate(p, q);
  }
  return true;
}

void PairLexicalIndex::add_shared_openings() {
  const auto width = static_cast<std::size_t>(partial_.prefix_min);
  std::map<Ids, Ids> openings;
  for (std::size_t p = 0; p < indices_.size(); ++p) {
    // Phrases shorter than the opening are left out, since partial_candidate compares openings
    // only when the shorter phrase has at least prefix_min tokens.
    if (!usable(p) || length_at(p) < width) continue;
    const Ids& seq = token_seq_[indices_[p]];
    openings[Ids(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(width))].push_back(
        static_cast<std::uint32_t>(p));
  }
  for (const auto& [opening, members] : openings)
    for (std::size_t x = 0; x < members.size(); ++x)
      for (std::size_t y = x + 1; y < members.size(); ++y) add_candidate(members[x], members[y]);
}

bool PairLexicalIndex::add_shared_token_pairs(const CandidateRules& rules) {
  const std::size_t count = indices_.size();
  std::vector<long long> need(count, 0);
  std::vector<std::size_t> usable_length(count, 0);  // the token count; 0 when not usable
  for (std::size_t p = 0; p < count; ++p) {
    if (!usable(p)) continue;
    usable_length[p] = length_at(p);
    need[p] = fewest_shared_for(indices_[p], rules);
    // A bound of 0 admits pairs with no common token, and posting lists cannot find those, so the
    // whole selection by rule is given up.
    if (need[p] <= 0) return false;
  }
  for (std::size_t p = 0; p < count; ++p) {
    if (!usable(p)) continue;
    const Ids& ids = token_ids_[indices_[p]];
    // No partner can share more distinct tokens than the phrase has, so as the shorter phrase it
    // has no candidates. For the rest, with 5 distinct tokens and a need of 3, `take` is 5 - 3 + 1
    // = 3: a partner that misses the 3 rarest tokens could share at most 2, so probing those 3
    // finds every possible partner.
    if (need[p] > static_cast<long long>(ids.size())) continue;
    // As the shorter phrase (ties: either one) it shares one of its rarest tokens. When those
    // postings reach most phrases anyway (a small vocabulary), counting the shared tokens of
    // every phrase through all of its postings costs less than comparing the sets pair by pair.
    const std::size_t take = ids.size() - static_cast<std::size_t>(need[p]) + 1;
    if (counting_is_cheaper(ids, postings_, take)) {
      // Earlier positions are counted too, because this pass looks for partners of at least the
      // same length wherever they stand in the list.
      count_shared(p, ids, postings_, false);
      const std::size_t own = usable_length[p];
      for (std::uint32_t q : touched_scratch_) {
        // A shorter partner is skipped here and finds this phrase in its own turn, where its own
        // bound applies. Unusable phrases have length 0 and fall out by the same test.
        if (usable_length[q] < own) continue;
        // At equal length either phrase can stand as the shorter, so both bounds hold and the
        // larger one may be required.
        const long long needed = usable_length[q] == own ? std::max(need[p], need[q]) : need[p];
        if (shared_scratch_[q] >= needed) add_candidate(p, q, shared_scratch_[q]);
      }
      clear_counts();
      continue;
    }
    rarest_partners(p, ids, postings_, take);
    for (std::uint32_t q : hits_scratch_) {
      if (!usable(q) || length_at(q) < length_at(p)) continue;
      const long long needed = length_at(q) == length_at(p) ? std::max(need[p], need[q]) : need[p];
      // The count stops at `needed`, so it may be too low to keep, and the pair is added without
      // it.
      if (shared_tokens(indices_[p], indices_[q], needed) >= needed) add_candidate(p, q);
    }
  }
  return true;
}

bool PairLexicalIndex::add_shared_ngram_pairs(long long size, double min_ratio) {
  const auto it = std::find(ngram_sizes_.begin(), ngram_sizes_.end(), size);
  // Without prepared n-grams of this size there are no postings to search, and a ratio of 0 or
  // less would admit pairs that share no n-gram. Both cases fall back to all pairs.
  if (it == ngram_sizes_.end() || !(min_ratio > 0.0)) return false;
  const auto g = static_cast<std::size_t>(it - ngram_sizes_.begin());
  // The token pass and any earlier size used the same marks, position + 1, so they must be wiped
  // or this pass would take partners for already visited.
  probe_mark_.assign(indices_.size(), 0);
  for (std::size_t p = 0; p < indices_.size(); ++p) {
    if (!usable(p)) continue;
    const Ids& grams = ngram_ids_[g][indices_[p]];
    const auto total = static_cast<long long>(grams.size());
    long long need = 0;
    for (long long k = 1; k <= total && need == 0; ++k)
      if (static_cast<double>(k) / static_cast<double>(total) >= min_ratio) need = k;
    // `need` is the smallest count that reaches the ratio: with 7 n-grams and 0.5, 3/7 fails and
    // 4/7 passes, so it is 4. It stays 0 when the phrase has no n-grams or the ratio is above 1,
    // and then the phrase has no partners as the smaller set.
    if (need == 0) continue;
    // As the phrase with fewer n-grams (ties: either one) it shares one of its rarest; counting
    // as for the tokens when that reaches most phrases anyway.
    const std::size_t take = grams.size() - static_cast<std::size_t>(need) + 1;
    if (counting_is_cheaper(grams, ngram_postings_[g], take)) {
      count_shared(p, grams, ngram_postings_[g], false);
      for (std::uint32_t q : touched_scratch_) {
        // Here the smaller side is the one with fewer distinct n-grams, not fewer tokens, because
        // the overlap is divided by the smaller n-gram set.
        if (!usable(q) || ngram_ids_[g][indices_[q]].size() < grams.size()) continue;
        // The scratch counts are n-grams in this pass, so they are not handed on as the
        // candidate's shared token count.
        if (shared_scratch_[q] >= need) add_candidate(p, q);
      }
      clear_counts();
      continue;
    }
    rarest_partners(p, grams, ngram_postings_[g], take);
    for (std::uint32_t q : hits_scratch_) {
      const Ids& other = ngram_ids_[g][indices_[q]];
      if (!usable(q) || other.size() < grams.size()) continue;
      if (common_ids(grams, other, need) >= need) add_candidate(p, q);
    }
  }
  return true;
}

// Returns false as soon as one rule cannot be answered from the index. The candidate lists may
// then be partly filled, and the caller must discard them.
bool PairLexicalIndex::add_candidates_by_rule(const CandidateRules& rules) {
  // A zero-length opening is shared by every pair.
  if (rules.partial_test && partial_.prefix_min <= 0) return false;
  // The token bounds hold only when the stored token set is the set of the token list.
  if (!token_sets_match_lists()) return false;
  // A negative gap turns this rule off.
  if (rules.near_gap_sec >= 0.0 && !add_near_pairs(rules.near_gap_sec)) return false;
  if (rules.partial_test) add_shared_openings();
  probe_mark_.assign(indices_.size(), 0);
  if ((rules.overlap_passes || rules.partial_test) && !add_shared_token_pairs(rules)) return false;
  for (const auto& [size, min_ratio] : rules.ngram_min)
    if (!add_shared_ngram_pairs(size, min_ratio)) return false;
  return true;
}

// The result is either a list of candidates per position or, if a rule cannot be served, the
// all_candidates_ flag. The fallback costs more comparisons but leaves no pair out.
void PairLexicalIndex::select_candidates(const CandidateRules& rules) {
  candidates_.assign(indices_.size(), {});
  all_candidates_ = false;
  if (!add_candidates_by_rule(rules)) {
    candidates_.assign(indices_.size(), {});
    all_candidates_ = true;
    return;
  }
  // One entry per partner, the counted one where a rule counted (unknown sorts last).
  for (auto& later : candidates_) {
    std::sort(later.begin(), later.end(), [](const Candidate& l, const Candidate& r) {
      return l.position != r.position ? l.position < r.position : l.shared < r.shared;
    });
    later.erase(std::unique(later.begin(), later.end(),
                            [](const Candidate& l, const Candidate& r) { return l.position == r.position; }),
                later.end());
  }
}

// Gives the later partners in ascending position, each with its full shared token count, so the
// count can go straight to gate and partial_candidate. After a fallback this is every later phrase
// in range, even one that shares nothing.
void PairLexicalIndex::candidates_after(std::size_t position, std::vector<Partner>& out) {
  out.clear();
  if (position >= indices_.size() || indices_[position] >= token_ids_.size()) return;
  const std::size_t a = indices_[position];
  auto partner = [&](std::size_t q) {
    const std::size_t b = indices_[q];
    if (b >= token_ids_.size()) return;
    out.push_back(Partner{q, shared_tokens(a, b, std::numeric_limits<long long>::max())});
  };
  if (all_candidates_) {
    for (std::size_t q = position + 1; q < indices_.size(); ++q) partner(q);
  } else if (position < candidates_.size()) {
    const std::vector<Candidate>& later = candidates_[position];
    const auto unknown = static_cast<std::size_t>(std::count_if(
        later.begin(), later.end(), [](const Candidate& c) { return c.shared == kSharedUnknown; }));
    // With many partners to count, counting through the postings costs less than one set
    // comparison per partner.
    if (counting_beats_comparing(unknown, token_ids_[a], postings_)) {
      // One walk over the postings serves all partners, including those whose count was already
      // known. A partner chosen by time alone may share no token; its entry was never touched and
      // correctly reads 0.
      count_shared(position, token_ids_[a], postings_, true);
      for (const Candidate& c : later)
        if (indices_[c.position] < token_ids_.size())
          out.push_back(Partner{c.position, shared_scratch_[c.position]});
      clear_counts();
      return;
    }
    for (const Candidate& c : later) {
      if (c.shared == kSharedUnknown) {
        partner(c.position);
      } else if (indices_[c.position] < token_ids_.size()) {
        out.push_back(Partner{c.position, c.shared});
      }
    }
  }
}

}  // namespace sonotrim::cleaner
