/*
 * Computes features of phrase pairs, such as n-gram overlap, gate results, cosine similarity and
 * time gap, and remembers them under keys made of the two indexes and the parameters that affect
 * the value. A pair lookup asks its store first, then computes, inserts and returns. Phrases,
 * vectors and options are held by pointer, so they must outlive the cache, and since nothing here
 * drops an entry they must not change while it is in use.
 */
#include "semantic_cleaner/pairwise_cache.hpp"

#include <algorithm>

#include "common/loose.hpp"
#include "semantic_cleaner/lexical.hpp"
#include "semantic_cleaner/settings.hpp"

namespace sonotrim::cleaner {
namespace {

// These three empty objects are static so that references and pointers to them stay valid after
// the call.
const Json& empty_options() {
  static const Json empty = Json::object();
  return empty;
}

const TokenList& empty_tokens() {
  static const TokenList empty;
  return empty;
}

const TokenSet& empty_set() {
  static const TokenSet empty;
  return empty;
}

// A missing or unreadable setting gives the default, while a negative number becomes 0.
std::size_t read_pair_limit(const Json& options) {
  const Json& raw = option_value(options, "retakePairwiseCacheMaxPairs");
  if (raw.is_null()) return static_cast<std::size_t>(kDefaultPairwiseCacheMaxPairs);
  const std::optional<long long> value = common::read_int(raw);
  if (!value) return static_cast<std::size_t>(kDefaultPairwiseCacheMaxPairs);
  return static_cast<std::size_t>(std::max<long long>(0, *value));
}

}  // namespace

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

// Indexes outside the phrase list give null, which the accessors below turn into empty tokens or a
// time of 0 instead of failing.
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

// Sets are kept per single phrase, and unlike the pair stores this map is not given pair_limit_.
const TokenSet& PairwiseFeatureCache::ngram_set(long long idx, long long n, bool use_morph) {
  const auto key = std::make_tuple(idx, n, use_morph);
  auto it = ngram_sets_.find(key);
  if (it == ngram_sets_.end()) {
    it = ngram_sets_.emplace(key, _ngram_set(tokens(idx, use_morph), n)).first;
  }
  return it->second;
}

double PairwiseFeatureCache::ngram_overlap(long long a, long long b, long long n, bool use_morph) {
  const NgramKey key{a, b, n, use_morph};
  if (const double* hit = ngram_store_.find(key)) return *hit;
  // The reference in left must survive the insertion made for right, so ngram_sets_ has to be a
  // container whose elements keep their address.
  const TokenSet& left = ngram_set(a, n, use_morph);
  const TokenSet& right = ngram_set(b, n, use_morph);
  double value = 0.0;
  if (!left.empty() && !right.empty()) {
    // Dividing by the smaller set measures containment: 3 shared n-grams between sets of 4 and 6
    // give 3 / 4 = 0.75. An empty side gives 0.
    value = static_cast<double>(left.intersection_size(right)) /
            static_cast<double>(std::min(left.size(), right.size()));
  }
  // The local value is returned, so the result does not depend on whether the store kept the
  // entry.
  ngram_store_.insert(key, value);
  return value;
}

// Settings are parsed once per options address. A caller's own options object must therefore stay
// alive and unchanged at that address as long as the cache is used.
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

std::pair<bool, Json> PairwiseFeatureCache::lexical_gate_stats(long long a, long long b, bool use_morph,
                                                               const Json* options) {
  const Json* opts = options ? options : options_;
  // The resolved pointer goes into the key, so passing null and passing the cache's own options
  // share one entry.
  const GateKey key{a, b, use_morph, opts};
  if (const auto* hit = gate_store_.find(key)) return *hit;
  auto value = _lexical_gate_stats(tokens(a, use_morph), tokens(b, use_morph), settings_for(opts).gate,
                                   &tokenset(a, use_morph), &tokenset(b, use_morph));
  gate_store_.insert(key, value);
  return value;
}

bool PairwiseFeatureCache::partial_candidate(long long a, long long b, bool use_morph, const Json* options) {
  const Json* opts = options ? options : options_;
  const GateKey key{a, b, use_morph, opts};
  if (const bool* hit = partial_store_.find(key)) return *hit;
  const bool value =
      _is_partial_candidate(tokens(a, use_morph), tokens(b, use_morph), settings_for(opts).partial,
                            &tokenset(a, use_morph), &tokenset(b, use_morph));
  partial_store_.insert(key, value);
  return value;
}

std::optional<double> PairwiseFeatureCache::cosine(long long a, long long b) {
  const PairKey key{a, b};
  // A hit may hold an empty optional: "no similarity available" is remembered too and not worked
  // out again.
  if (const auto* hit = cosine_store_.find(key)) return *hit;
  std::optional<double> value;
  const auto in_range = [&](long long idx) {
    return idx >= 0 && static_cast<std::size_t>(idx) < vectors_->size();
  };
  if (in_range(a) && in_range(b)) {
    const auto& left = (*vectors_)[static_cast<std::size_t>(a)];
    const auto& right = (*vectors_)[static_cast<std::size_t>(b)];
    if (!left.empty() && !right.empty()) value = semantic_embed::cosine_similarity(left, right);
  }
  cosine_store_.insert(key, value);
  return value;
}

// The order of the arguments matters: the gap runs from the end of a to the start of b. An end of
// 5.0 and a start of 7.5 give 2.5, while overlapping phrases give 0.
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
  return StoreSizes{ngram_sets_.size(),  gate_store_.size(),   partial_store_.size(),
                    ngram_store_.size(), cosine_store_.size(), gap_store_.size()};
}

}  // namespace sonotrim::cleaner
