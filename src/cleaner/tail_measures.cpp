/*
 * Judges how a phrase ends and turns that into a score. Flags are first derived from the last word
 * and the word count, then each flag adds a configured bonus or subtracts a configured penalty.
 * TailMeasures runs these two steps lazily by phrase index and keeps the results, so the score
 * step draws on the stored flags and later edits to a phrase do not change its measures. The
 * remaining functions stand apart from that path: they compare token lists from the end or by
 * shared distinct tokens, and find a phrase's time span.
 */
#include "cleaner/tail_measures.hpp"

#include <algorithm>

#include "cleaner/lexical.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

long long at_least(long long value, long long low) {
  return std::max(value, low);
}
double at_least(double value, double low) {
  return std::max(value, low);
}

// One shared static record, so the accessors can return a reference that stays valid for an index
// outside the list.
const TailCompletionInfo& neutral_completion() {
  static const TailCompletionInfo neutral;
  return neutral;
}

const TailQualityInfo& neutral_quality() {
  static const TailQualityInfo neutral;
  return neutral;
}

// An empty result tells phrase_bounds to use the phrase's own time instead.
std::optional<double> word_time(const Json& word, const char* key) {
  if (!word.is_object()) return std::nullopt;
  return common::read_fraction(common::member(word, key));
}

}  // namespace

TailSettings read_tail_settings(const Json& options) {
  TailSettings s;
  // The default is applied before the clamp: a configured 0 counts as unset and gives 3, while -5
  // is a real value and is raised to 1.
  s.min_chars = at_least(setting_int(options, "retakePass2UniqueTokenMinChars", 3), 1LL);
  s.short_token_max_chars = at_least(setting_int(options, "retakeTailQualityShortTokenMaxChars", 4), 1LL);
  s.short_word_max_words = at_least(setting_int(options, "retakeTailQualityShortWordMaxWords", 8), 2LL);
  // Amounts are held at 0 or above because the score formula supplies the signs; a negative
  // penalty would otherwise raise the score.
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
  return Json{{"hasTerminalPunct", has_terminal_punct},
              {"fragmentLikeTail", fragment_like_tail},
              {"stemStopwordTail", stem_stopword_tail},
              {"shortTailToken", short_tail_token},
              {"incompleteTail", incomplete_tail},
              {"completeTail", complete_tail},
              {"lastToken", last_token},
              {"lastTokenNorm", last_token_norm},
              {"lastTokenLen", last_token_len},
              {"wordCount", word_count}};
}

Json TailQualityInfo::breakdown_json() const {
  // Penalties are reported as positive amounts, although the score subtracts them.
  return Json{{"tailQuality", score},
              {"completeBonus", complete_bonus},
              {"terminalPunctBonus", terminal_punct_bonus},
              {"stablePhraseBonus", stable_phrase_bonus},
              {"incompletePenalty", incomplete_penalty},
              {"fragmentPenalty", fragment_penalty},
              {"shortTailPenalty", short_tail_penalty},
              {"stopwordTailPenalty", stopword_tail_penalty},
              {"singletonIncompletePenalty", singleton_incomplete_penalty}};
}

Json TailQualityInfo::to_json() const {
  return Json{{"score", score}, {"breakdown", breakdown_json()}};
}

TailCompletionInfo tail_completion_info(const Phrase& phrase, const TailSettings& settings) {
  TailCompletionInfo info;
  info.word_count = phrase.word_count;
  // A phrase without words keeps every flag false, so it is neither complete nor incomplete and
  // scores 0.
  if (!phrase.words.is_array() || phrase.words.empty()) return info;
  info.last_token = word_text(phrase.words.back());
  info.has_terminal_punct = has_terminal_punct(info.last_token);
  info.last_token_norm = normalize_token(info.last_token);
  // Measured on the normalised token, so punctuation that normalisation strips does not lengthen a
  // short word.
  info.last_token_len = static_cast<long long>(common::char_length(info.last_token_norm));
  info.fragment_like_tail = is_fragment_like_tail(phrase, settings.min_chars);
  if (!info.last_token_norm.empty()) {
    const std::string stem = stem_ru(info.last_token_norm);
    // The stem is looked up as well, so an inflected form counts when only its stem is in the
    // stopword list.
    info.stem_stopword_tail = is_ru_stopword(info.last_token_norm) || (!stem.empty() && is_ru_stopword(stem));
  }
  // Both limits must hold. With the defaults, a 3-character last word is short in an 8-word phrase
  // but not in a 9-word one.
  info.short_tail_token = info.last_token_len <= settings.short_token_max_chars &&
                          info.word_count <= settings.short_word_max_words;
  // Terminal punctuation overrides all three signs of a cut-off ending, but the signs stay set and
  // still cost their own penalties in the score.
  info.incomplete_tail = !info.has_terminal_punct &&
                         (info.fragment_like_tail || info.stem_stopword_tail || info.short_tail_token);
  // Not simply the opposite of incomplete: a last word that has terminal punctuation but
  // normalises to nothing gets neither flag.
  info.complete_tail = !info.incomplete_tail && !info.last_token_norm.empty();
  return info;
}

TailQualityInfo tail_quality_score_info(const Phrase& phrase, const TailCompletionInfo& tail,
                                        const TailSettings& settings) {
  TailQualityInfo q;
  const long long words = phrase.word_count;
  // Amounts add up independently. With the defaults, a two-word phrase whose only sign is a short
  // last word scores -0.55 - 0.22 = -0.77; with terminal punctuation it becomes complete and
  // scores 0.35 + 0.1 - 0.22 = 0.23.
  if (tail.complete_tail) q.complete_bonus = settings.complete_bonus;
  if (tail.has_terminal_punct) q.terminal_punct_bonus = settings.terminal_punct_bonus;
  if (tail.incomplete_tail) q.incomplete_penalty = settings.incomplete_penalty;
  if (tail.fragment_like_tail) q.fragment_penalty = settings.fragment_penalty;
  if (tail.short_tail_token) q.short_tail_penalty = settings.short_tail_penalty;
  if (tail.stem_stopword_tail) q.stopword_tail_penalty = settings.stopword_tail_penalty;
  // Comes on top of the incomplete penalty, so a lone unpunctuated short word with no other sign
  // scores -0.55 - 0.22 - 0.45 = -1.22 by default.
  if (tail.incomplete_tail && words <= 1)
    q.singleton_incomplete_penalty = settings.singleton_incomplete_penalty;
  if (tail.complete_tail && words >= 4) q.stable_phrase_bonus = settings.stable_phrase_bonus;
  const double score = q.complete_bonus + q.terminal_punct_bonus + q.stable_phrase_bonus -
                       q.incomplete_penalty - q.fragment_penalty - q.short_tail_penalty -
                       q.stopword_tail_penalty - q.singleton_incomplete_penalty;
  // The total is rounded from the unrounded amounts, which are rounded only afterwards. Two
  // bonuses of 0.1004 give a score of 0.201 while the breakdown shows 0.1 and 0.1, so the parts
  // need not add up exactly.
  q.score = round_to(score, 3);
  for (double* amount : {&q.complete_bonus, &q.terminal_punct_bonus, &q.stable_phrase_bonus,
                         &q.incomplete_penalty, &q.fragment_penalty, &q.short_tail_penalty,
                         &q.stopword_tail_penalty, &q.singleton_incomplete_penalty}) {
    *amount = round_to(*amount, 3);
  }
  return q;
}

TailMeasures::TailMeasures(std::vector<Phrase>* phrases, TailSettings settings)
    : phrases_(phrases), settings_(settings) {
  // The slots are sized once and matched to phrases by position. The list must not shrink or be
  // reordered afterwards, and phrases appended later get the neutral record.
  const std::size_t n = phrases_ ? phrases_->size() : 0;
  completion_.resize(n);
  quality_.resize(n);
}

const TailCompletionInfo& TailMeasures::tail_completion_info(long long idx) {
  if (!phrases_ || idx < 0 || static_cast<std::size_t>(idx) >= completion_.size())
    return neutral_completion();
  auto& slot = completion_[static_cast<std::size_t>(idx)];
  // The namespace qualifier is needed because the member function of the same name hides the free
  // one.
  if (!slot) slot = cleaner::tail_completion_info((*phrases_)[static_cast<std::size_t>(idx)], settings_);
  return *slot;
}

const TailQualityInfo& TailMeasures::tail_quality_score_info(long long idx) {
  if (!phrases_ || idx < 0 || static_cast<std::size_t>(idx) >= quality_.size()) return neutral_quality();
  auto& slot = quality_[static_cast<std::size_t>(idx)];
  if (!slot) {
    Phrase& phrase = (*phrases_)[static_cast<std::size_t>(idx)];
    // Taking the flags from the memo keeps the score consistent with what tail_completion_info
    // returns for this index. The extra fields are written only on this first evaluation, so a
    // phrase that is never scored lacks them.
    slot = cleaner::tail_quality_score_info(phrase, tail_completion_info(idx), settings_);
    phrase.extra["tailQualityScore"] = slot->score;
    phrase.extra["keepScoreBreakdown"] = slot->breakdown_json();
  }
  return *slot;
}

Json SuffixChainStats::to_json() const {
  return Json{{"matches", matches}, {"ratio", ratio}, {"firstSuffixChars", first_suffix_chars}};
}

SuffixChainStats suffix_chain_stats_local(const TokenList& tokens_short, const TokenList& tokens_long,
                                          long long min_chars) {
  SuffixChainStats out;
  if (tokens_short.empty() || tokens_long.empty()) return out;
  // Reversing both lists turns a shared ending into a shared beginning: a b c and x b c are
  // compared as c b a and c b x. The chain's first-prefix figure therefore describes the end of
  // the original lists.
  const TokenList short_rev(tokens_short.rbegin(), tokens_short.rend());
  const TokenList long_rev(tokens_long.rbegin(), tokens_long.rend());
  const PrefixChainStats chain = prefix_chain_stats(short_rev, long_rev, min_chars);
  out.matches = chain.matches;
  out.ratio = chain.ratio;
  out.first_suffix_chars = chain.first_prefix_chars;
  return out;
}

double contain_tok_ratio(const TokenList& short_tokens, const TokenSet& short_set,
                         const TokenList& long_tokens, const TokenSet& long_set) {
  // The containTok measure of the hybrid partial score, without its fuzzy terms.
  if (short_tokens.empty() || long_tokens.empty()) return 0.0;
  // List length, repeats included, picks the side, but the ratio divides by distinct tokens. If
  // the shorter list has 4 tokens, 3 of them distinct and 2 of those shared, the result is 2/3,
  // rounded to 0.667.
  const bool first_short = short_tokens.size() <= long_tokens.size();
  const TokenSet& shorter = first_short ? short_set : long_set;
  const TokenSet& other = first_short ? long_set : short_set;
  return round_to(static_cast<double>(shorter.intersection_size(other)) /
                      static_cast<double>(std::max<std::size_t>(1, shorter.size())),
                  3);
}

PhraseBounds phrase_bounds(const Phrase& phrase) {
  std::optional<double> start;
  std::optional<double> end;
  if (phrase.words.is_array() && !phrase.words.empty()) {
    start = word_time(phrase.words.front(), "start");
    end = word_time(phrase.words.back(), "end");
  }
  // Each end falls back separately, so a span can pair a word's start with the phrase's end.
  if (!start) start = phrase.start;
  if (!end) end = phrase.end;
  return {start, end};
}

PhraseBounds phrase_bounds_strict(const Phrase& phrase) {
  PhraseBounds bounds = phrase_bounds(phrase);
  // One missing end discards the other too, so callers get either both times, in order, or
  // neither.
  if (!bounds.first || !bounds.second || *bounds.second <= *bounds.first) return {std::nullopt, std::nullopt};
  return bounds;
}

}  // namespace sonotrim::cleaner
