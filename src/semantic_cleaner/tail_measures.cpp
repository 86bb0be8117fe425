/*
 * Judges how finished the end of a phrase sounds and turns that into a score, then offers helpers
 * for comparing token lists and reading phrase times. Options become a clamped settings record,
 * which drives a completion analysis of the last word, and that analysis in turn feeds the
 * weighted score. The class caches both results per phrase index and writes the score back into
 * the phrase when it is first computed. The suffix, containment and bounds functions are stateless
 * and do not use that cache.
 */
#include "semantic_cleaner/tail_measures.hpp"

#include <algorithm>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "semantic_cleaner/lexical.hpp"
#include "semantic_cleaner/settings.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

long long at_least(long long value, long long low) {
  return std::max(value, low);
}
// Both arguments must share a type, hence 1LL and 0.0 at the call sites: mixing an integer with a
// double would make the overload ambiguous.
double at_least(double value, double low) {
  return std::max(value, low);
}

// One shared instance lets the cached accessor return a reference even when there is no phrase to
// describe.
const TailCompletionInfo& neutral_completion() {
  static const TailCompletionInfo neutral;
  return neutral;
}

const TailQualityInfo& neutral_quality() {
  static const TailQualityInfo neutral;
  return neutral;
}

std::optional<double> word_time(const Json& word, const char* key) {
  if (!word.is_object()) return std::nullopt;
  return common::read_fraction(common::member(word, key));
}

}  // namespace

// Weights are floored at zero, so a configured penalty of -0.3 becomes 0.0 and cannot act as a
// bonus once subtracted.
TailSettings read_tail_settings(const Json& options) {
  TailSettings s;
  s.min_chars = at_least(setting_int(options, "retakePass2UniqueTokenMinChars", 3), 1LL);
  s.short_token_max_chars = at_least(setting_int(options, "retakeTailQualityShortTokenMaxChars", 4), 1LL);
  s.short_word_max_words = at_least(setting_int(options, "retakeTailQualityShortWordMaxWords", 8), 2LL);
  s.complete_bonus = at_least(setting_float(options, "retakeTailQualityKeepCompleteBonus", 0.35), 0.0);
  s.terminal_punct_bonus =
      at_least(setting_float(options, "retakeTailQualityKeepTerminalPunctBonus", 0.1), 0.0);
  s.incomplete_penalty =
      at_least(setting_float(options, "retakeTailQualityKeepIncompletePenalty", 0.55), 0.0);
  s.fragment_penalty = at_least(setting_float(options, "retakeTailQualityKeepFragmentPenalty", 0.3), 0.0);
  s.short_tail_penalty = at_least(setting_float(options, "retakeTailQualityKeepShortTailPenalty", 0.22), 0.0);
  s.stopword_tail_penalty =
      at_least(setting_float(options, "retakeTailQualityKeepStopwordTailPenalty", 0.16), 0.0);
  s.singleton_incomplete_penalty =
      at_least(setting_float(options, "retakeTailQualityKeepSingletonIncompletePenalty", 0.45), 0.0);
  s.stable_phrase_bonus =
      at_least(setting_float(options, "retakeTailQualityKeepStablePhraseBonus", 0.08), 0.0);
  return s;
}

Json TailCompletionInfo::to_json() const {
  return Json{{"hasTerminalPunct", hasTerminalPunct},
              {"fragmentLikeTail", fragmentLikeTail},
              {"stemStopwordTail", stemStopwordTail},
              {"shortTailToken", shortTailToken},
              {"incompleteTail", incompleteTail},
              {"completeTail", completeTail},
              {"lastToken", lastToken},
              {"lastTokenNorm", lastTokenNorm},
              {"lastTokenLen", lastTokenLen},
              {"wordCount", wordCount}};
}

// Penalties are listed as positive amounts, although the score subtracts them. The total is
// repeated as tailQuality so the breakdown can be stored on its own.
Json TailQualityInfo::breakdown_json() const {
  return Json{{"tailQuality", score},
              {"completeBonus", completeBonus},
              {"terminalPunctBonus", terminalPunctBonus},
              {"stablePhraseBonus", stablePhraseBonus},
              {"incompletePenalty", incompletePenalty},
              {"fragmentPenalty", fragmentPenalty},
              {"shortTailPenalty", shortTailPenalty},
              {"stopwordTailPenalty", stopwordTailPenalty},
              {"singletonIncompletePenalty", singletonIncompletePenalty}};
}

Json TailQualityInfo::to_json() const {
  return Json{{"score", score}, {"breakdown", breakdown_json()}};
}

TailCompletionInfo _tail_completion_info(const Phrase& phrase, const TailSettings& settings) {
  TailCompletionInfo info;
  info.wordCount = phrase.wordCount;
  // Without words only the word count is filled in; the other fields keep their defaults.
  if (!phrase.words.is_array() || phrase.words.empty()) return info;
  info.lastToken = word_text(phrase.words.back());
  info.hasTerminalPunct = _has_terminal_punct(info.lastToken);
  info.lastTokenNorm = _normalize_token(info.lastToken);
  info.lastTokenLen = static_cast<long long>(common::char_length(info.lastTokenNorm));
  info.fragmentLikeTail = _is_fragment_like_tail(phrase, settings.min_chars);
  if (!info.lastTokenNorm.empty()) {
    const std::string stem = _stem_ru(info.lastTokenNorm);
    // The stem is tested as well as the normalized token, so an inflected form can match through
    // its stem.
    info.stemStopwordTail = _is_ru_stopword(info.lastTokenNorm) || (!stem.empty() && _is_ru_stopword(stem));
  }
  // Both limits must hold. With the defaults, a three-letter last token counts in a phrase of
  // eight words but not in one of nine.
  info.shortTailToken =
      info.lastTokenLen <= settings.short_token_max_chars && info.wordCount <= settings.short_word_max_words;
  // Terminal punctuation overrides all three warning signs here, but the separate flags stay set
  // and still cost points in the score.
  info.incompleteTail =
      !info.hasTerminalPunct && (info.fragmentLikeTail || info.stemStopwordTail || info.shortTailToken);
  // When the last token normalizes to nothing, the tail is never complete, and with terminal
  // punctuation it is not incomplete either.
  info.completeTail = !info.incompleteTail && !info.lastTokenNorm.empty();
  return info;
}

TailQualityInfo _tail_quality_score_info(const Phrase& phrase, const TailCompletionInfo& tail,
                                         const TailSettings& settings) {
  TailQualityInfo q;
  const long long words = phrase.wordCount;
  if (tail.completeTail) q.completeBonus = settings.complete_bonus;
  if (tail.hasTerminalPunct) q.terminalPunctBonus = settings.terminal_punct_bonus;
  if (tail.incompleteTail) q.incompletePenalty = settings.incomplete_penalty;
  if (tail.fragmentLikeTail) q.fragmentPenalty = settings.fragment_penalty;
  if (tail.shortTailToken) q.shortTailPenalty = settings.short_tail_penalty;
  if (tail.stemStopwordTail) q.stopwordTailPenalty = settings.stopword_tail_penalty;
  if (tail.incompleteTail && words <= 1) q.singletonIncompletePenalty = settings.singleton_incomplete_penalty;
  if (tail.completeTail && words >= 4) q.stablePhraseBonus = settings.stable_phrase_bonus;
  const double score = q.completeBonus + q.terminalPunctBonus + q.stablePhraseBonus - q.incompletePenalty -
                       q.fragmentPenalty - q.shortTailPenalty - q.stopwordTailPenalty -
                       q.singletonIncompletePenalty;
  // The total is rounded from the unrounded amounts, so the listed parts may not add up to it
  // exactly: three bonuses of 0.0004 give 0.001 while each shows as 0.
  q.score = round_to(score, 3);
  for (double* amount :
       {&q.completeBonus, &q.terminalPunctBonus, &q.stablePhraseBonus, &q.incompletePenalty,
        &q.fragmentPenalty, &q.shortTailPenalty, &q.stopwordTailPenalty, &q.singletonIncompletePenalty}) {
    *amount = round_to(*amount, 3);
  }
  return q;
}

// The phrase list is borrowed, so it must outlive this object and must not shrink, because index
// checks use the cache size fixed here. A null list gives empty caches and neutral answers.
TailMeasures::TailMeasures(std::vector<Phrase>* phrases, TailSettings settings)
    : phrases_(phrases), settings_(settings) {
  const std::size_t n = phrases_ ? phrases_->size() : 0;
  completion_.resize(n);
  quality_.resize(n);
}

const TailCompletionInfo& TailMeasures::tail_completion_info(long long idx) {
  if (!phrases_ || idx < 0 || static_cast<std::size_t>(idx) >= completion_.size())
    return neutral_completion();
  auto& slot = completion_[static_cast<std::size_t>(idx)];
  // Filled once per index; later edits to the phrase or its words do not refresh the result.
  if (!slot) slot = _tail_completion_info((*phrases_)[static_cast<std::size_t>(idx)], settings_);
  return *slot;
}

const TailQualityInfo& TailMeasures::tail_quality_score_info(long long idx) {
  if (!phrases_ || idx < 0 || static_cast<std::size_t>(idx) >= quality_.size()) return neutral_quality();
  auto& slot = quality_[static_cast<std::size_t>(idx)];
  if (!slot) {
    Phrase& phrase = (*phrases_)[static_cast<std::size_t>(idx)];
    slot = _tail_quality_score_info(phrase, tail_completion_info(idx), settings_);
    // These extras appear only after the score of this index has been requested, so code reading
    // them depends on that call.
    phrase.extra["tailQualityScore"] = slot->score;
    phrase.extra["keepScoreBreakdown"] = slot->breakdown_json();
  }
  return *slot;
}

Json SuffixChainStats::to_json() const {
  return Json{{"matches", matches}, {"ratio", ratio}, {"firstSuffixChars", firstSuffixChars}};
}

SuffixChainStats _suffix_chain_stats_local(const TokenList& tokens_short, const TokenList& tokens_long,
                                           long long min_chars) {
  SuffixChainStats out;
  if (tokens_short.empty() || tokens_long.empty()) return out;
  // Reversing both lists turns a shared ending into a shared beginning: a b c and x b c become c b
  // a and c b x, which the prefix comparison can handle.
  const TokenList short_rev(tokens_short.rbegin(), tokens_short.rend());
  const TokenList long_rev(tokens_long.rbegin(), tokens_long.rend());
  const PrefixChainStats chain = _prefix_chain_stats(short_rev, long_rev, min_chars);
  out.matches = chain.matches;
  out.ratio = chain.ratio;
  out.firstSuffixChars = chain.firstPrefixChars;
  return out;
}

// Each set must hold the tokens of its matching list. List length picks the shorter side, but the
// divisor is its count of distinct tokens: a b c against five tokens containing only a and b gives
// 2/3, or 0.667.
double _contain_tok_ratio(const TokenList& short_tokens, const TokenSet& short_set,
                          const TokenList& long_tokens, const TokenSet& long_set) {
  // The containTok measure of the hybrid partial score, without its fuzzy terms.
  if (short_tokens.empty() || long_tokens.empty()) return 0.0;
  const bool first_short = short_tokens.size() <= long_tokens.size();
  const TokenSet& shorter = first_short ? short_set : long_set;
  const TokenSet& other = first_short ? long_set : short_set;
  return round_to(static_cast<double>(shorter.intersection_size(other)) /
                      static_cast<double>(std::max<std::size_t>(1, shorter.size())),
                  3);
}

// Each end falls back separately to the phrase's own time, so a start from the first word may be
// paired with an end from the phrase.
PhraseBounds phrase_bounds(const Phrase& phrase) {
  std::optional<double> start;
  std::optional<double> end;
  if (phrase.words.is_array() && !phrase.words.empty()) {
    start = word_time(phrase.words.front(), "start");
    end = word_time(phrase.words.back(), "end");
  }
  if (!start) start = phrase.start;
  if (!end) end = phrase.end;
  return {start, end};
}

// Gives both bounds or neither: a missing end, or a span such as 2.0 to 2.0, clears the pair.
PhraseBounds phrase_bounds_strict(const Phrase& phrase) {
  PhraseBounds bounds = phrase_bounds(phrase);
  if (!bounds.first || !bounds.second || *bounds.second <= *bounds.first) return {std::nullopt, std::nullopt};
  return bounds;
}

}  // namespace sonotrim::cleaner
