#pragma once
// How a phrase ends: tail completion flags and the tail quality score used to prefer the take
// with a complete tail, plus two small token measures (suffix chains, token containment) and
// phrase time bounds. Measures are memoised per phrase for the whole run.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

// Tail settings, read once per run (0 or empty values take the default, then clamp).
struct TailSettings {
  long long min_chars = 3;                     // retakePass2UniqueTokenMinChars, >= 1
  long long short_token_max_chars = 4;         // retakeTailQualityShortTokenMaxChars, >= 1
  long long short_word_max_words = 8;          // retakeTailQualityShortWordMaxWords, >= 2
  double complete_bonus = 0.35;                // retakeTailQualityKeepCompleteBonus
  double terminal_punct_bonus = 0.1;           // retakeTailQualityKeepTerminalPunctBonus
  double incomplete_penalty = 0.55;            // retakeTailQualityKeepIncompletePenalty
  double fragment_penalty = 0.3;               // retakeTailQualityKeepFragmentPenalty
  double short_tail_penalty = 0.22;            // retakeTailQualityKeepShortTailPenalty
  double stopword_tail_penalty = 0.16;         // retakeTailQualityKeepStopwordTailPenalty
  double singleton_incomplete_penalty = 0.45;  // retakeTailQualityKeepSingletonIncompletePenalty
  double stable_phrase_bonus = 0.08;           // retakeTailQualityKeepStablePhraseBonus
};
TailSettings read_tail_settings(const Json& options);

struct TailCompletionInfo {
  bool has_terminal_punct = false;
  bool fragment_like_tail = false;
  bool stem_stopword_tail = false;
  bool short_tail_token = false;
  bool incomplete_tail = false;
  bool complete_tail = false;
  std::string last_token;
  std::string last_token_norm;
  long long last_token_len = 0;  // characters
  long long word_count = 0;
  Json to_json() const;
};

struct TailQualityInfo {
  double score = 0.0;  // 3 decimals
  double complete_bonus = 0.0;
  double terminal_punct_bonus = 0.0;
  double stable_phrase_bonus = 0.0;
  double incomplete_penalty = 0.0;
  double fragment_penalty = 0.0;
  double short_tail_penalty = 0.0;
  double stopword_tail_penalty = 0.0;
  double singleton_incomplete_penalty = 0.0;
  // {tailQuality, completeBonus, ...}: the amounts applied.
  Json breakdown_json() const;
  // {score, breakdown}.
  Json to_json() const;
};

// Unmemoised measures of one phrase.
TailCompletionInfo tail_completion_info(const Phrase& phrase, const TailSettings& settings);
TailQualityInfo tail_quality_score_info(const Phrase& phrase, const TailCompletionInfo& tail,
                                        const TailSettings& settings);

// The run's memo over its phrase list (which must outlive it). The first evaluation of a phrase
// fixes its measures; the quality evaluation also writes `tailQualityScore` and
// `keepScoreBreakdown` into the phrase's `extra` record for the response. Indices outside the
// list give the neutral record.
class TailMeasures {
 public:
  TailMeasures() = default;
  TailMeasures(std::vector<Phrase>* phrases, TailSettings settings);

  const TailSettings& settings() const { return settings_; }
  const TailCompletionInfo& tail_completion_info(long long idx);
  const TailQualityInfo& tail_quality_score_info(long long idx);

 private:
  std::vector<Phrase>* phrases_ = nullptr;
  TailSettings settings_;
  std::vector<std::optional<TailCompletionInfo>> completion_;
  std::vector<std::optional<TailQualityInfo>> quality_;
};

struct SuffixChainStats {
  long long matches = 0;
  double ratio = 0.0;
  long long first_suffix_chars = 0;
  Json to_json() const;
};
// Prefix chain statistics of the two lists read from their ends.
SuffixChainStats suffix_chain_stats_local(const TokenList& tokens_short, const TokenList& tokens_long,
                                          long long min_chars = 2);

// Share of the distinct tokens of the shorter list (the first on a tie) found in the other.
double contain_tok_ratio(const TokenList& short_tokens, const TokenSet& short_set,
                         const TokenList& long_tokens, const TokenSet& long_set);

// (first word's start, last word's end), each falling back to the phrase's own value. The
// fallback form does not check the order; the strict form gives (none, none) when end <= start.
using PhraseBounds = std::pair<std::optional<double>, std::optional<double>>;
PhraseBounds phrase_bounds(const Phrase& phrase);
PhraseBounds phrase_bounds_strict(const Phrase& phrase);

}  // namespace sonotrim::cleaner
