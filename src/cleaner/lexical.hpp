#pragma once
// Word-level evidence for the retake cleaner: token normalisation, Russian stop words and a light
// suffix stemmer, overlap gates, n-gram and trigram measures, the sequence-similarity ratio and a
// windowed fuzzy partial ratio (both behind bounded process-wide caches), the hybrid partial
// score, prefix chains, the immediate-repeat clean over the word stream and repeats inside one
// phrase. Everything is pure apart from the two ratio caches.
// Implemented by lexical_tokens.cpp, lexical_gates.cpp, sequence_ratio.cpp (with the caches),
// fuzzy_partial.cpp and intra_repeat.cpp; their shared helpers are in lexical_internal.hpp.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"
#include "common/loose.hpp"

namespace sonotrim::cleaner {

// Lower-cased runs of [A-Za-z0-9] and the Cyrillic block joined without separator
// ("Из-за," gives "изза").
std::string normalize_token(std::string_view token);
// True when the token, right-trimmed, ends in ".", "!" or "?".
bool has_terminal_punct(std::string_view token);
// Cuts the first listed suffix that leaves at least 3 characters; tokens of 3 characters or
// fewer stay as they are. Expects a normalised token.
std::string stem_ru(std::string_view token);
// Word runs of the lower-cased text, normalised and, with use_morph, stemmed.
TokenList tokenize_text(std::string_view text, bool use_morph = false);
bool is_ru_stopword(std::string_view token);
// Normalised tokens of at least min_chars characters (min_chars below 1 counts as 1) that are
// not stop words.
TokenSet informative_token_set(const TokenList& tokens, long long min_chars = 3);
// True when the phrase's last word is shorter than min_chars or a stop word, and does not end
// a sentence.
bool is_fragment_like_tail(const Phrase& phrase, long long min_chars = 3);

// Result of the immediate-repeat clean.
struct LexicalCleanResult {
  Json kept = Json::array();     // word records kept, in input order
  RangeList removed_ranges;      // [start, end] of each dropped word with valid times
  Json removed = Json::array();  // {word, start, end, reason} of those words
};
// Drops a word that the next word (closer than max_gap_sec) repeats or completes.
LexicalCleanResult lexical_clean(const Json& words, double max_gap_sec);

// Thresholds of the token-overlap gate, read once from the options: lookups in the options map
// are linear, so loops over phrase pairs take these instead of the map.
struct LexicalGateSettings {
  long long min_shared = 0;
  long long short_max = 5;
  double overlap_short = 0.3;
  double overlap_long = 0.2;
  double length_min = 0.2;
  double length_min_short = 0.2;
  static LexicalGateSettings from(const Json& options);
};
// Thresholds of the partial-take test, read once from the options.
struct PartialMatchSettings {
  long long prefix_min = 2;
  double shared_min = 0.4;
  double containment_min = 0.55;
  double short_shared_min = 0.3;
  static PartialMatchSettings from(const Json& options);
};

// Token-overlap gate. The thresholds are taken as configured (a 0 stays 0); absent keys use the
// analysis defaults. Details: overlap, overlapRatio, lengthRatio, lengthRatioReq, aCount, bCount.
std::pair<bool, Json> lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                         const LexicalGateSettings& settings, const TokenSet* a_set = nullptr,
                                         const TokenSet* b_set = nullptr);
std::pair<bool, Json> lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                         const Json& options, const TokenSet* a_set = nullptr,
                                         const TokenSet* b_set = nullptr);
// Partial-take test (prefix, shared ratio, containment, short bonus); details carry `reason`.
std::pair<bool, Json> partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                const PartialMatchSettings& settings,
                                                const TokenSet* a_set = nullptr,
                                                const TokenSet* b_set = nullptr);
std::pair<bool, Json> partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                const Json& options, const TokenSet* a_set = nullptr,
                                                const TokenSet* b_set = nullptr);
bool is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens, const Json& options,
                          const TokenSet* a_set = nullptr, const TokenSet* b_set = nullptr);
bool is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens,
                          const PartialMatchSettings& settings, const TokenSet* a_set = nullptr,
                          const TokenSet* b_set = nullptr);
// Length of the longest run of consecutive tokens present in both lists.
std::size_t longest_common_run(const TokenList& a_tokens, const TokenList& b_tokens);

// Space-joined runs of n consecutive tokens; empty when n <= 0 or there are fewer tokens.
TokenSet ngram_set(const TokenList& tokens, long long n);
// |A ∩ B| / min(|A|, |B|) over the n-gram sets; 0.0 when either is empty.
double ngram_overlap_ratio(const TokenList& tokens_a, const TokenList& tokens_b, long long n);
// Jaccard index of the character trigrams of the blank-joined lists.
double char_jaccard(const TokenList& tokens_a, const TokenList& tokens_b);

// Sequence similarity 2·M / (|a| + |b|) of the longest-matching-blocks method (1.0 for two empty
// texts). Characters that are frequent in a long second text are ignored while searching blocks.
double sequence_ratio(std::u32string_view a, std::u32string_view b);
// Upper bounds of the ratio: by lengths, and by the multiset intersection of the characters.
double sequence_ratio_length_bound(std::u32string_view a, std::u32string_view b);
double sequence_ratio_char_bound(std::u32string_view a, std::u32string_view b);
// The ratio through the sequence ratio cache.
double cached_sequence_ratio(std::u32string_view a, std::u32string_view b);
double cached_sequence_ratio(std::string_view a, std::string_view b);
// (passes, ratio): passes when ratio + 1e-12 >= min_ratio; a pair that the upper bounds already
// reject gives (false, none) without computing or storing anything.
std::pair<bool, std::optional<double>> thresholded_sequence_ratio(std::u32string_view a,
                                                                  std::u32string_view b, double min_ratio);
std::pair<bool, std::optional<double>> thresholded_sequence_ratio(std::string_view a, std::string_view b,
                                                                  double min_ratio);
// Best ratio of the shorter blank-joined list against windows of the longer one (1.0 when it
// occurs inside it), cached per (shorter text, longer text).
double fuzzy_partial_ratio(const TokenList& tokens_a, const TokenList& tokens_b);
// The same over two texts already joined.
double fuzzy_partial_ratio_text(std::string_view text_a, std::string_view text_b);

// Score threshold of the hybrid partial score for a short side of short_len tokens.
double partial_threshold_for_len(long long short_len);
// 0.4·semantic + 0.25·containTok + 0.2·fuzzyPartial + 0.15·charJaccard; the two expensive
// measures are skipped (0.0) when they could not lift the score to the threshold.
std::pair<double, Json> hybrid_partial_score(const TokenList& tokens_a, const TokenList& tokens_b,
                                             const Json& semantic_sim, const TokenSet* a_set = nullptr,
                                             const TokenSet* b_set = nullptr);

// Number of equal leading characters.
std::size_t common_prefix_len(std::string_view text_a, std::string_view text_b);
bool is_prefix_like_token(std::string_view token_a, std::string_view token_b, long long min_chars = 2);

struct PrefixChainStats {
  long long matches = 0;
  double ratio = 0.0;
  long long first_prefix_chars = 0;
  Json to_json() const;
};
// Leading positions at which the two lists hold prefix-like tokens.
PrefixChainStats prefix_chain_stats(const TokenList& tokens_short, const TokenList& tokens_long,
                                    long long min_chars = 2);

// One repeat found inside a phrase; the cut runs from the first occurrence to the repeat.
struct IntraRepeatCandidate {
  double start = 0.0;
  double end = 0.0;
  double score = 0.0;
  double token_sim = 0.0;
  double char_sim = 0.0;
  long long token_count = 0;
  long long first_word_idx = 0;
  long long second_word_idx = 0;
  long long repeat_gap_tokens = 0;
  std::string mode;  // "window_repeat" or "immediate_repeat"
  Json to_json() const;
};
std::vector<IntraRepeatCandidate> collect_intra_repeat_candidates(const Phrase& phrase, const Json& options);

struct IntraRepeatEntry {
  double penalty_signal = 0.0;
  std::vector<IntraRepeatCandidate> ranges;  // selected, non-overlapping
  long long candidates_count = 0;
  Json to_json() const;  // ranges with start, end, score, tokenCount, mode, firstWordIdx, secondWordIdx
};
// Entries by phrase position, for every phrase whose removed flag exists and is false.
using IntraRepeatIndex = std::map<std::size_t, IntraRepeatEntry>;
std::pair<IntraRepeatIndex, Json> collect_intra_repeat_index(const std::vector<Phrase>& phrases,
                                                             const std::vector<bool>& removed,
                                                             const Json& options);

// The two process-wide ratio caches.
inline constexpr std::size_t kSequenceRatioCacheCapacity = 8192;
inline constexpr std::size_t kFuzzyPartialCacheCapacity = 4096;
struct LexicalCacheSizes {
  std::size_t sequence = 0;
  std::size_t fuzzy = 0;
};

}  // namespace sonotrim::cleaner

namespace sonotrim::cleaner::lexical_cache {
// Entries currently held by the two caches.
LexicalCacheSizes sizes();
// Empties both caches.
void reset_for_tests();
}  // namespace sonotrim::cleaner::lexical_cache
