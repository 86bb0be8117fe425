/*
 * Turns the finished state of a cleaning run into its answer: the final ranges and a summary of
 * what happened. The summary starts with settings and counts, and later steps add to it or replace
 * its placeholders, so the base must be built first. Stage results are read by name from the
 * state's values, with defaults for those not set. The costliest step compares the kept phrases
 * with each other to report likely duplicates: cheap lexical measures pick the pairs, cosines are
 * fetched per phrase, then pairs are judged. Nothing here changes which phrases are removed.
 */
#include "cleaner/semantic_response.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/diagnostics.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/pairwise_cache.hpp"
#include "cleaner/semantic_cleanup.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

using common::member;
using common::round_to;

// Limits for the tail flags, the count of dropped words and the residual scan. The defaults repeat
// the fallbacks of read_response_settings, so a change to one belongs in the other too.
struct ResponseSettings {
  long long short_token_max_chars = 4;
  long long short_word_max_words = 8;
  long long unique_drop_min_tokens = 1;
  long long unique_drop_min_chars = 3;
  double residual_ngram2_min = 0.72;
  double residual_ngram3_min = 0.62;
  long long residual_ngram_min_words = 4;
  bool residual_use_morph = true;
};

// Counts are raised to a usable floor: an n-gram word minimum of 1 becomes 3, and a unique-token
// minimum of 0 becomes 1, without which a dropped take lacking nothing would be counted. The two
// n-gram shares are not clamped, so shared_tokens_needed has to cope with values at or below zero.
ResponseSettings read_response_settings(const Json& o) {
  ResponseSettings s;
  s.short_token_max_chars = std::max(1LL, setting_int(o, "retakeTailQualityShortTokenMaxChars", 4));
  s.short_word_max_words = std::max(2LL, setting_int(o, "retakeTailQualityShortWordMaxWords", 8));
  s.unique_drop_min_tokens = std::max(1LL, setting_int(o, "retakeDiagnosticsUniqueDropMinTokens", 1));
  s.unique_drop_min_chars = std::max(1LL, setting_int(o, "retakeDiagnosticsUniqueDropMinChars", 3));
  s.residual_ngram2_min = setting_float_exact(o, "retakeResidualNgram2Min", 0.72);
  s.residual_ngram3_min = setting_float_exact(o, "retakeResidualNgram3Min", 0.62);
  s.residual_ngram_min_words = std::max(3LL, setting_int_exact(o, "retakeResidualNgramMinWords", 4));
  s.residual_use_morph = setting_flag(o, "retakeLexicalUseMorph", true);
  return s;
}

// A run value by name; null when the driver did not set it.
const Json& value_of(const SemanticState& state, const char* key) {
  return member(state.values, key);
}

// Null alone is replaced; false, zero and empty containers are real results and stay.
Json json_or(const Json& value, Json fallback) {
  return value.is_null() ? fallback : value;
}

// Scalars and null count as 0, so a value that was not set reads like an empty list.
std::size_t json_size(const Json& value) {
  return value.is_array() || value.is_object() ? value.size() : 0;
}

Json first_n(const Json& list, std::size_t n) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (out.size() >= n) break;
    out.push_back(item);
  }
  return out;
}

// Malformed entries are passed over without using up one of the five places, and the times are
// rounded to milliseconds.
Json ranges_sample(const Json& ranges) {
  Json out = Json::array();
  if (!ranges.is_array()) return out;
  for (const auto& range : ranges) {
    if (out.size() >= 5) break;
    if (!range.is_array() || range.size() < 2) continue;
    out.push_back(Json::array(
        {round_to(common::to_float(range[0], 0.0), 3), round_to(common::to_float(range[1], 0.0), 3)}));
  }
  return out;
}

std::string last_word_text(const Phrase& phrase) {
  if (!phrase.words.is_array() || phrase.words.empty()) return "";
  return word_text(phrase.words.back());
}

// The tests run from the strongest sign to the weakest. Closing punctuation settles the matter
// first; then a fragment-like tail or a final stopword, tried both as written and stemmed, marks
// the phrase incomplete. Last, a short final word counts in a short phrase: with the defaults, a
// three-letter ending does so in a phrase of 6 words but not in one of 12.
bool tail_incomplete(const Phrase& phrase, const std::string& last_raw, long long min_chars,
                     const ResponseSettings& s) {
  if (phrase.words.empty() || has_terminal_punct(last_raw)) return false;
  if (is_fragment_like_tail(phrase, min_chars)) return true;
  const std::string norm = normalize_token(last_raw);
  if (!norm.empty() && (is_ru_stopword(norm) || is_ru_stopword(stem_ru(norm)))) return true;
  return !norm.empty() && static_cast<long long>(common::char_length(norm)) <= s.short_token_max_chars &&
         phrase.word_count <= s.short_word_max_words;
}

// Works whichever phrase comes first, and gives 0 when they overlap. Spans 1 to 2 and 3.5 to 4 are
// 1.5 apart in both argument orders.
double span_gap(const Phrase& a, const Phrase& b) {
  return std::max({0.0, b.start - a.end, a.start - b.end});
}

// The first four fields are the general gates of a pair. The template fields apply to pairs whose
// shorter side is within template_max_words and whose cosine is not high enough.
struct ResidualThresholds {
  double semantic = 0.0;
  double overlap = 0.0;
  double length_ratio = 0.0;
  double shared = 0.0;
  long long template_max_words = 8;
  double template_min_partial = 0.5;
  double template_min_ngram2 = 0.5;
  double template_min_overlap = 1;
  double template_window = 15.0;
};

// The limits come from the run's values, and a fallback is used where one is missing. The semantic
// limit falls back to the run's own similarity threshold rather than to a constant.
ResidualThresholds residual_thresholds(const SemanticState& state) {
  ResidualThresholds t;
  t.semantic = common::to_float(value_of(state, "global_sem_threshold"), state.settings.similarity_threshold);
  t.overlap = common::to_float(value_of(state, "global_overlap_min"), 0.45);
  t.length_ratio = common::to_float(value_of(state, "global_length_ratio_min"), 0.35);
  t.shared = common::to_float(value_of(state, "global_min_shared"), 2);
  t.template_max_words = common::to_int(value_of(state, "short_template_max_words"), 8);
  t.template_min_partial = common::to_float(value_of(state, "short_template_min_partial"), 0.5);
  t.template_min_ngram2 = common::to_float(value_of(state, "short_template_min_ngram2"), 0.5);
  t.template_min_overlap = common::to_float(value_of(state, "short_template_min_overlap"), 1);
  t.template_window = common::to_float(value_of(state, "short_template_window_sec"), 15.0);
  return t;
}

// Pairs of kept phrases that still look like takes of one sentence. Reads only.
struct ResidualScan {
  // Holds at most 30 records, while the reason counts below cover every duplicate found, so their
  // sum can be larger than this list.
  Json pairs = Json::array();
  Json reasons = Json::object();
};

// A repeated neighbour makes a bigram out of one distinct token. Two phrases that both contain "no
// no" therefore share a bigram although they have just one distinct token in common, which the
// count of shared tokens alone would miss.
bool has_adjacent_repeat(const TokenList& tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (tokens[i] == tokens[i - 1]) return true;
  return false;
}

// How many distinct tokens a pair must share to be measured at all. A pair sharing at most one
// distinct token (and no repeated neighbours) can pass neither the overlap gate, nor the partial
// test, nor the n-gram signal, so the scan only measures pairs that share two tokens. The shortcut
// is exact only for the thresholds that make it so: an n-gram minimum at or below 0 is met by pairs
// without any shared n-gram. 0 measures every pair.
long long shared_tokens_needed(const SemanticState& state, const ResponseSettings& s,
                               const ResidualThresholds& t) {
  const long long prefix_min = PartialMatchSettings::from(state.options).prefix_min;
  const bool ngram_needs_shared = s.residual_ngram2_min > 0.0 && s.residual_ngram3_min > 0.0;
  // With an overlap minimum of 2 and a prefix minimum of 2, two shared tokens are required. If
  // either is 1 and the other at least 1, one is enough. An overlap minimum of 0.5 gives 0, which
  // turns the shortcut off.
  return !ngram_needs_shared                    ? 0
         : (t.shared >= 2.0 && prefix_min >= 2) ? 2
         : (t.shared >= 1.0 && prefix_min >= 1) ? 1
                                                : 0;
}

// Only a pair that passes the overlap gate, the partial test or an n-gram minimum is measured.
void select_residual_candidates(PairLexicalIndex& lexical_index, const ResponseSettings& s,
                                const ResidualThresholds& t) {
  PairLexicalIndex::CandidateRules rules;
  // The share is taken of the shorter phrase and rounded before the comparison: with a limit of
  // 0.45, 2 of 5 tokens fail at 0.4, and 49 of 109 pass because 0.4495 rounds up to 0.45. The
  // length ratio is left to measure_partners, so this rule may let through more pairs than the
  // full gate. The thresholds are captured by reference and must outlive the rule's use.
  rules.overlap_passes = [&t](long long shared, long long shorter) {
    return static_cast<double>(shared) >= t.shared &&
           common::round_to(static_cast<double>(shared) / static_cast<double>(shorter), 3) >= t.overlap;
  };
  rules.partial_test = true;
  rules.ngram_min = {{2, s.residual_ngram2_min}, {3, s.residual_ngram3_min}};
  lexical_index.select_candidates(rules);
}

// The later kept phrases the phrase at position x is compared with: all of them, or the index's
// candidates that share enough tokens (or where either side repeats a neighbouring token).
void residual_partners(PairLexicalIndex& lexical_index, const std::vector<std::size_t>& kept, std::size_t x,
                       long long needed_shared, const std::vector<bool>& repeats,
                       std::vector<PairLexicalIndex::Partner>& partners) {
  partners.clear();
  if (needed_shared == 0) {
    // Without the shortcut every later phrase is a partner, and the shared count is requested
    // without a practical cap because the gate values are worked out from it.
    for (std::size_t y = x + 1; y < kept.size(); ++y)
      partners.push_back(PairLexicalIndex::Partner{
          y, lexical_index.shared_tokens(kept[x], kept[y], std::numeric_limits<long long>::max())});
    return;
  }
  // The index is asked by position in the kept list here, whereas shared_tokens above takes phrase
  // indices. Mixing the two would compare the wrong phrases as soon as one phrase has been
  // removed.
  lexical_index.candidates_after(x, partners);
  // A pair is dropped when it shares too few tokens and neither side repeats a neighbour. With two
  // needed, a pair sharing one token still stays if one side has such a repeat.
  std::erase_if(partners, [&](const PairLexicalIndex::Partner& p) {
    return p.shared < needed_shared && !repeats[x] && !repeats[p.position];
  });
}

// The lexical measures of a pair that needs the cosine, so that the cosines of one phrase's pairs
// are computed together.
struct Measured {
  // A position in the kept list, which has to go through `kept` to become a phrase index.
  std::size_t y = 0;
  PairLexicalIndex::GateValues gate;
  double bigram = 0.0;
  double trigram = 0.0;
  // Token count of the shorter phrase, which decides which of the later tests apply to the pair.
  long long shorter = 0;
  bool ngram_signal = false;
  bool overlap_ok = false;
  bool short_pair = false;
  bool partial_only = false;
};

// The partners with a lexical signal (overlap gate, partial candidate or n-grams), measured; a
// pair with only the partial signal counts when it is short. `others` gets their phrase indices.
void measure_partners(PairwiseFeatureCache& cache, PairLexicalIndex& lexical_index,
                      const std::vector<std::size_t>& kept, std::size_t x,
                      const std::vector<PairLexicalIndex::Partner>& partners, const ResponseSettings& s,
                      const ResidualThresholds& t, std::vector<Measured>& measured,
                      std::vector<long long>& others, std::vector<double>& bigrams,
                      std::vector<double>& trigrams) {
  const bool morph = s.residual_use_morph;
  const TokenList& ta = cache.tokens(static_cast<long long>(kept[x]), morph);
  // The output vectors are reused from phrase to phrase, so leftovers of the previous one must go
  // first.
  measured.clear();
  others.clear();
  // These results run parallel to `partners`, not to `measured`, since the loop below skips some
  // partners. They are therefore read with the loop index k. Sizes 2 and 3 are the ones the index
  // was built with.
  lexical_index.ngram_overlaps(x, partners, 2, bigrams);
  lexical_index.ngram_overlaps(x, partners, 3, trigrams);
  for (std::size_t k = 0; k < partners.size(); ++k) {
    const auto& partner = partners[k];
    const std::size_t y = partner.position;
    const auto b = static_cast<long long>(kept[y]);
    const TokenList& tb = cache.tokens(b, morph);
    // A phrase without tokens offers nothing to compare, and it would make the shorter length
    // zero.
    if (tb.empty()) continue;
    Measured m;
    m.y = y;
    m.gate = lexical_index.gate(kept[x], kept[y], partner.shared);
    const bool partial_candidate = lexical_index.partial_candidate(kept[x], kept[y], m.gate.overlap);
    m.bigram = bigrams[k];
    m.trigram = trigrams[k];
    m.shorter = static_cast<long long>(std::min(ta.size(), tb.size()));
    // In very short phrases a single common n-gram already makes a large share, so the signal
    // needs a minimum length. With a minimum of 4, a pair whose shorter side has 3 tokens gets no
    // n-gram signal even at a bigram share of 1.0.
    m.ngram_signal = m.shorter >= s.residual_ngram_min_words &&
                     (m.bigram >= s.residual_ngram2_min || m.trigram >= s.residual_ngram3_min);
    // The three conditions must hold together. With the fallback limits, 3 shared tokens at an
    // overlap of 0.6 still fail if the length ratio is 0.3, below 0.35.
    m.overlap_ok = static_cast<double>(m.gate.overlap) >= t.shared && m.gate.overlap_ratio >= t.overlap &&
                   m.gate.length_ratio >= t.length_ratio;
    if (!m.overlap_ok && !partial_candidate && !m.ngram_signal) continue;
    // This bound is fixed at 8 and independent of template_max_words, which is a run value. The
    // judge uses both: either one allows the partial score to be computed.
    m.short_pair = m.shorter <= 8;
    // Without the overlap and n-gram signals only the partial score of a short pair can count.
    m.partial_only = !m.overlap_ok && !m.ngram_signal;
    if (m.partial_only && !m.short_pair) continue;
    // Both vectors grow in the same step, so entry k of one belongs to entry k of the other. The
    // cosines requested for `others` rely on that.
    measured.push_back(m);
    others.push_back(b);
  }
}

// Judges one measured pair of kept phrases (a before b) with its cosine: a residual duplicate is
// counted under its reason, and the first 30 are recorded as samples.
void judge_residual_pair(ResidualScan& scan, SemanticState& state, long long a, long long b,
                         const Measured& m, const std::optional<double>& sim, const ResponseSettings& s,
                         const ResidualThresholds& t,
                         const std::map<std::pair<long long, long long>, Json>& blocked_traces) {
  auto& cache = *state.pairwise_cache;
  const bool morph = s.residual_use_morph;
  const TokenList& ta = cache.tokens(a, morph);
  const TokenList& tb = cache.tokens(b, morph);
  const PairLexicalIndex::GateValues& gate = m.gate;
  const auto overlap = static_cast<double>(gate.overlap);
  const double overlap_ratio = gate.overlap_ratio;
  const double length_ratio = gate.length_ratio;
  const double bigram = m.bigram;
  const double trigram = m.trigram;
  const long long shorter = m.shorter;
  const bool ngram_signal = m.ngram_signal;
  const bool overlap_ok = m.overlap_ok;
  const bool short_pair = m.short_pair;
  const bool partial_only = m.partial_only;

  // The pair comes in kept order, so one subtraction is enough; phrases that overlap give a gap of
  // 0.
  const double gap = std::max(
      0.0, state.phrases[static_cast<std::size_t>(b)].start - state.phrases[static_cast<std::size_t>(a)].end);
  // A missing cosine counts as not close. Such a pair can still be reported through the template
  // or n-gram branch below.
  const bool semantic_ok = sim && *sim >= t.semantic;
  const bool short_template = shorter <= t.template_max_words;
  const double threshold = partial_threshold_for_len(shorter);
  // The hybrid score is the expensive measure: it is computed only for short pairs, and only
  // when a decision or a recorded sample needs it. Only duplicates are reported, so the
  // reasons of the rejected pairs are not named.
  bool scored = false;
  double score = 0.0;
  Json detail;  // null until scored: reported as skipped
  // Computes the score at most once and remembers it. For a pair that is neither short nor within
  // the template length, the score stays 0 and the detail null. A missing cosine enters the
  // calculation as 0.0.
  auto partial_score = [&]() {
    if (!scored && (short_pair || short_template)) {
      auto result = hybrid_partial_score(ta, tb, sim ? Json(*sim) : Json(0.0), &cache.tokenset(a, morph),
                                         &cache.tokenset(b, morph));
      score = result.first;
      detail = std::move(result.second);
    }
    scored = true;
    return score;
  };
  // A partial-only pair that is not semantically close is reported only through the
  // short-template tests: the cheap ones come before the score.
  if (partial_only && !semantic_ok &&
      !(short_template && overlap >= t.template_min_overlap && bigram >= t.template_min_ngram2 &&
        gap <= t.template_window))
    return;
  // The order of the tests saves work: an overlap or n-gram signal settles the matter without the
  // score. Otherwise the score must reach the threshold for the length of the shorter phrase.
  const bool lexical_signal = overlap_ok || ngram_signal ||
                              (short_pair && (semantic_ok || short_template) && partial_score() >= threshold);
  std::string reason;
  if (!lexical_signal) return;
  if (semantic_ok) {
    // The lengths count as different from 12 percent of the shorter phrase, but from no less than
    // 2 tokens. At 10 and 12 tokens the difference of 2 is enough for "kept_by_longer"; at 30 and
    // 32 it is not, because 3 are needed, and the reason is "kept_by_tie_last".
    const long long diff = std::llabs(static_cast<long long>(ta.size()) - static_cast<long long>(tb.size()));
    const long long needed =
        std::max(2LL, static_cast<long long>(std::floor(0.12 * static_cast<double>(shorter))));
    reason = diff >= needed ? "kept_by_longer" : "kept_by_tie_last";
  } else if (short_template) {
    // Beyond the template gate every short-template pair is named by a failing template test.
    if (!(overlap >= t.template_min_overlap && bigram >= t.template_min_ngram2 && gap <= t.template_window &&
          partial_score() >= t.template_min_partial))
      return;
    reason = "short_template_bypass";
  } else if (ngram_signal && !(length_ratio < t.length_ratio && bigram < t.template_min_ngram2)) {
    // A longer pair with common n-grams but no close cosine is reported unless its length ratio
    // and bigram share are both low. With limits of 0.35 and 0.5, a pair at 0.2 and 0.4 that got
    // here on its trigrams is left out.
    reason = "window_exceeded";
  } else {
    // Overlap alone does not make a duplicate of a longer pair whose cosine is low or missing.
    return;
  }
  // The first use of a reason creates a null entry, which counts as 0. Counting comes before the
  // sample cap, so duplicates beyond the thirtieth are still included in the totals.
  Json& count = scan.reasons[reason];
  count = (count.is_number() ? count.get<long long>() : 0LL) + 1;
  if (scan.pairs.size() >= 30) return;
  // Called for its effect: the decision may have been reached without the score, and the record
  // should show it where the pair's length allows one.
  partial_score();
  Json trace = nullptr;
  if (state.settings.debug_enabled) {
    // The key has the smaller index first, the same form in which blocked_pair_traces stores its
    // entries.
    auto it = blocked_traces.find({std::min(a, b), std::max(a, b)});
    if (it != blocked_traces.end()) trace = it->second;
  }
  // Rounding here is for the record; the tests above used the measures as they came. A printed
  // 0.72 may therefore stand for a value just below a limit of 0.72. A pair too long for the
  // partial score shows 0 and the detail "skipped".
  scan.pairs.push_back(Json{{"aIndex", a},
                            {"bIndex", b},
                            {"aText", state.phrases[static_cast<std::size_t>(a)].text},
                            {"bText", state.phrases[static_cast<std::size_t>(b)].text},
                            {"overlap", gate.overlap},
                            {"overlapRatio", round_to(overlap_ratio, 3)},
                            {"lengthRatio", round_to(length_ratio, 3)},
                            {"ngram2Overlap", round_to(bigram, 3)},
                            {"ngram3Overlap", round_to(trigram, 3)},
                            {"partialScore", round_to(score, 3)},
                            {"partialThreshold", round_to(threshold, 3)},
                            {"partialDetail", detail.is_null() ? Json{{"reason", "skipped"}} : detail},
                            {"semantic", sim ? Json(round_to(*sim, 3)) : Json(nullptr)},
                            {"residualReason", reason},
                            {"globalDedupTrace", trace}});
}

ResidualScan scan_residual_duplicates(SemanticState& state, const std::vector<std::size_t>& kept,
                                      const ResponseSettings& s, const ResidualThresholds& t,
                                      const std::map<std::pair<long long, long long>, Json>& blocked_traces) {
  ResidualScan scan;
  auto& cache = *state.pairwise_cache;
  const bool morph = s.residual_use_morph;
  const long long needed_shared = shared_tokens_needed(state, s, t);
  std::vector<bool> repeats;
  // Filled by position in the kept list, in step with the loops below, and not by phrase index.
  for (std::size_t x = 0; x < kept.size(); ++x)
    repeats.push_back(has_adjacent_repeat(cache.tokens(static_cast<long long>(kept[x]), morph)));
  PairLexicalIndex lexical_index(cache, kept, morph, {2, 3});
  // The candidates have to be chosen before the loop asks for them. When no shared tokens are
  // needed, residual_partners builds its own full list, so the selection can be left out.
  if (needed_shared > 0) select_residual_candidates(lexical_index, s, t);
  // These buffers live outside the loop to reuse their memory over what can be a large number of
  // phrases.
  std::vector<PairLexicalIndex::Partner> partners;
  std::vector<Measured> measured;
  std::vector<long long> others;
  std::vector<std::optional<double>> sims;
  std::vector<double> bigrams, trigrams;
  for (std::size_t x = 0; x < kept.size(); ++x) {
    // From here `a` is a phrase index and x its position in the kept list; the cache takes the
    // former and the lexical index mostly the latter.
    const auto a = static_cast<long long>(kept[x]);
    if (cache.tokens(a, morph).empty()) continue;
    residual_partners(lexical_index, kept, x, needed_shared, repeats, partners);
    measure_partners(cache, lexical_index, kept, x, partners, s, t, measured, others, bigrams, trigrams);
    // One call fetches the cosines for all measured pairs of this phrase. The results line up with
    // `others` and so with `measured`, which is why the loop below can use k for both.
    cache.cosines_unstored(a, others, sims);
    for (std::size_t k = 0; k < measured.size(); ++k)
      judge_residual_pair(scan, state, a, static_cast<long long>(kept[measured[k].y]), measured[k], sims[k],
                          s, t, blocked_traces);
  }
  return scan;
}

// Copies a fixed set of fields and fills the gaps with defaults, so the digest has the same keys
// even if the stage left no statistics. The groups without a kept member are passed in because
// group_outcomes finds them, not the dedup stage.
Json global_dedup_digest(const Json& stats, double soft_gap_fallback, const Json& collapsed_ids) {
  Json out = Json::object();
  out["enabled"] = json_or(member(stats, "enabled"), false);
  out["keepIndexInvariantEnabled"] = json_or(member(stats, "keepIndexInvariantEnabled"), true);
  for (const char* key :
       {"pairsChecked", "pairsRemoved", "keptLast", "keptLonger", "invariantBlocked", "invariantReassigned",
        "invariantForcedByEvidence", "invariantKeepLockBlocked", "nearPairKeepLockOverrides",
        "nearPartialKeepLockOverrides", "nearPartialCandidateMatched", "tailContainmentKeepLockOverrides",
        "completeTailKeepLockOverrides", "groupScoreProtectedDropVetoes",
        "groupScoreProtectedPreserveSwapVetoes", "groupScoreProtectedStrongBypasses",
        "longGapWeakEvidenceVetoes"})
    out[key] = common::to_int(member(stats, key), 0);
  // The gap recorded by the stage takes precedence; the run value serves when the statistics lack
  // it.
  out["softGapSec"] = round_to(common::to_float(member(stats, "softGapSec"), soft_gap_fallback), 3);
  out["softGapBlocked"] = common::to_int(member(stats, "softGapBlocked"), 0);
  out["uniqueVetoWins"] = common::to_int(member(stats, "uniqueVetoWins"), 0);
  out["reassignThresholds"] = json_or(member(stats, "reassignThresholds"), Json::object());
  out["collapsedGroupCount"] = collapsed_ids.size();
  out["collapsedGroupIds"] = collapsed_ids;
  out["successPairTraceDroppedByCap"] = common::to_int(member(stats, "successPairTraceDroppedByCap"), 0);
  out["guardVetoSamplesDroppedByCap"] = common::to_int(member(stats, "guardVetoSamplesDroppedByCap"), 0);
  return out;
}

// The result is in ascending order, which the pair scan relies on to see each pair once, with the
// earlier phrase first. `removed` must have one entry per phrase.
std::vector<std::size_t> kept_phrase_indices(const SemanticState& state) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < state.phrases.size(); ++i)
    if (!state.removed[i]) kept.push_back(i);
  return kept;
}

// The sizes of the non-empty groups of takes.
struct GroupShape {
  std::size_t count = 0, max_size = 0, singletons = 0, members = 0;
};
GroupShape group_shape(const SemanticState& state) {
  GroupShape shape;
  for (const auto& group : state.groups) {
    // Empty groups are left out, since they would lower the averages and the share of singletons.
    if (group.empty()) continue;
    ++shape.count;
    shape.members += group.size();
    shape.max_size = std::max(shape.max_size, group.size());
    if (group.size() == 1) ++shape.singletons;
  }
  return shape;
}

// Works from group sizes and takes one member per group as kept, without looking at the removal
// flags. Sizes 3, 1 and 2 give an average of 2.0 and 1.0 removed per group. Without groups the
// figures are 0, which also avoids a division by zero.
Json group_stats(const SemanticState& state, const GroupShape& shape) {
  const double avg_group =
      shape.count ? static_cast<double>(shape.members) / static_cast<double>(shape.count) : 0.0;
  const double removed_per_group =
      shape.count ? static_cast<double>(shape.members - shape.count) / static_cast<double>(shape.count) : 0.0;
  return Json{{"groupsCount", shape.count},
              {"avgGroupSize", round_to(avg_group, 2)},
              {"maxGroupSize", shape.max_size},
              {"keptPerGroup", shape.count ? 1 : 0},
              {"removedPerGroupAvg", round_to(removed_per_group, 2)},
              {"blockBypassCount", json_or(value_of(state, "block_bypass_count"), 0)},
              {"keepReasonsSample", first_n(value_of(state, "group_keep_reasons"), 5)}};
}

// Raw counts stand beside the applied lexical count, so a reader can see how many lexical ranges
// were found but not used.
Json range_source_counts(const SemanticState& state) {
  return Json{{"semanticRawCount", json_size(value_of(state, "semantic_ranges"))},
              {"lexicalRawCount", state.lexical_ranges.size()},
              {"lexicalAppliedCount", state.lexical_ranges_apply.size()},
              {"intraRepeatRawCount", json_size(value_of(state, "intra_repeat_ranges"))},
              {"strictMode", state.settings.strict_mode}};
}

// The run's diagnostics record: counts, timing repairs, boundaries and how many duplicates went.
Json run_diagnostics(const SemanticState& state, const GroupShape& shape, const Json& range_sources) {
  const long long phrase_count = static_cast<long long>(state.phrases.size());
  const long long word_count = static_cast<long long>(json_size(state.words));
  const long long removed_count = state.removed_count;
  const Json& clamp_stats = value_of(state, "clamp_stats");
  const Json& boundary = value_of(state, "boundary_diagnostics");
  const Json& repair = value_of(state, "repair_stats");
  const Json& artifact = value_of(state, "start_artifact_stats");
  // With 10 duplicates and 7 removed phrases, duplicatesCut below becomes 3 and the reduction 70.0
  // percent. The difference is floored at 0; a count of 0 duplicates gives a reduction of 0.0
  // instead of a division by zero.
  const long long duplicates = common::to_int(value_of(state, "duplicates_original_phrase"), 0);
  // The presence of the key tells whether the micro-cut step reported anything. If not, the count
  // is 0 and the minimum length is null, so "nothing dropped" can be told from "not run". The
  // check also has to precede the direct lookup in a constant object.
  const bool micro_ran = clamp_stats.is_object() && clamp_stats.contains("microCutsDropped");
  return Json{
      {"phraseCount", phrase_count},
      {"wordCount", word_count},
      {"groupSingletonRate",
       shape.count ? round_to(static_cast<double>(shape.singletons) / static_cast<double>(shape.count), 3)
                   : 0.0},
      {"microCutsDropped", micro_ran ? clamp_stats["microCutsDropped"] : Json(0)},
      {"microCutsMinSec", micro_ran ? member(clamp_stats, "microCutsMinSec") : Json(nullptr)},
      {"clampApplied", false},
      {"phraseDiagnostics", state.diag_phrase_stats},
      {"wordTimingStats", state.word_timing_stats},
      {"intraRepeat", json_or(value_of(state, "intra_repeat_stats"), Json::object())},
      {"intraRepeatRangesCount", json_size(value_of(state, "intra_repeat_ranges"))},
      {"rangeSources", range_sources},
      {"boundariesStillInsideWordCount", member(boundary, "boundariesStillInsideWordCount")},
      {"boundariesInsideWord", boundary},
      {"boundaryInsideWordSamples", json_or(value_of(state, "boundary_samples"), Json::array())},
      {"repairPassAppliedCount", member(repair, "repairPassAppliedCount")},
      {"repairDroppedRangesCount", member(repair, "repairDroppedRangesCount")},
      {"startArtifactDroppedCount", member(artifact, "startArtifactDroppedCount")},
      {"duplicatesOriginal", duplicates},
      {"duplicatesCut", std::max(0LL, duplicates - removed_count)},
      {"duplicateReductionPct",
       duplicates ? round_to(static_cast<double>(removed_count) / static_cast<double>(duplicates) * 100.0, 2)
                  : 0.0}};
}

// The summary's settings, counts and stage records; the sample lists start empty.
Json base_summary(const SemanticState& state, std::size_t kept_count) {
  const SemanticSettings& st = state.settings;
  const Json& intra_ranges = value_of(state, "intra_repeat_ranges");
  const long long removed_count = state.removed_count;
  // Computed once and used twice, at the top level of the summary and inside the diagnostics, so
  // the two copies agree.
  const Json range_sources = range_source_counts(state);
  const GroupShape shape = group_shape(state);
  Json summary = Json::object();
  summary["pipeline"] = "semantic_cleaner";
  summary["phrasesTotal"] = static_cast<long long>(state.phrases.size());
  summary["phrasesRemoved"] = removed_count;
  summary["wordsTotal"] = static_cast<long long>(json_size(state.words));
  summary["wordsRemoved"] = json_size(state.lexical_removed_words);
  summary["similarityThreshold"] = round_to(st.similarity_threshold, 3);
  summary["lexicalGapSec"] = round_to(st.lexical_gap, 3);
  summary["phraseGapSec"] = round_to(st.phrase_gap, 3);
  summary["phraseMinWords"] = st.phrase_min_words;
  summary["phraseShortTailMergeWords"] = st.phrase_short_tail;
  summary["tailAttachCount"] = member(state.phrase_build_stats, "tailAttachCount");
  summary["speechBlockCount"] = json_size(st.speech_blocks);
  summary["microCutMinSec"] = round_to(st.micro_cut_sec, 3);
  // Seconds become milliseconds with one decimal: 0.08 is reported as 80.0.
  summary["handleMs"] = round_to(st.handle_sec * 1000.0, 1);
  summary["lexicalGate"] = state.lexical_gate_params;
  summary["semanticGate"] = state.semantic_gate_params;
  summary["comparisons"] = json_or(value_of(state, "comparisons"), 0);
  summary["repCentroidChecks"] = json_or(value_of(state, "rep_centroid_checks"), 0);
  summary["backendAvailable"] = state.backend != nullptr;
  summary["backendTypeAttempted"] = state.backend_attempted;
  summary["backendError"] = state.backend_error;
  summary["backendTraceHint"] = state.backend_trace_hint;
  summary["semanticEnabled"] = st.semantic_enabled;
  summary["strictMode"] = st.strict_mode;
  summary["retakeDisfluencyEnabled"] = st.disfluency_enabled;
  summary["lexicalRequested"] = st.lexical_requested;
  summary["lexicalEnabledEffective"] = st.lexical_enabled;
  summary["lexicalVetoEnabled"] = st.lexical_veto_enabled;
  summary["debugEnabled"] = st.debug_enabled;
  summary["badTakesLogEnabled"] = st.bad_takes_log_enabled;
  summary["keptPhrasesCount"] = kept_count;
  summary["lexicalCutsCount"] = state.lexical_ranges_apply.size();
  summary["lexicalCutsRawCount"] = state.lexical_ranges.size();
  // This is the number of removed phrases, the same figure as phrasesRemoved. It does not count
  // ranges, several of which may have been merged.
  summary["semanticCutsCount"] = removed_count;
  summary["intraRepeatRangesCount"] = json_size(intra_ranges);
  summary["intraRepeatRemovedWordsCount"] = json_or(value_of(state, "intra_repeat_removed_words"), 0);
  summary["intraRepeatStats"] = json_or(value_of(state, "intra_repeat_stats"), Json::object());
  // The end is limited to the list's size, because an iterator beyond it would be invalid when
  // fewer than five ranges were applied.
  summary["lexicalSamples"] = ranges_json(RangeList(
      state.lexical_ranges_apply.begin(),
      state.lexical_ranges_apply.begin() + std::min<std::size_t>(5, state.lexical_ranges_apply.size())));
  summary["semanticSamples"] = json_or(value_of(state, "semantic_samples"), Json::array());
  summary["removedNoRangeCount"] = json_or(value_of(state, "removed_no_range_count"), 0);
  summary["removedNoRangeSamples"] = json_or(value_of(state, "removed_no_range_samples"), Json::array());
  summary["removedNoRangeDebug"] = json_or(value_of(state, "removed_no_range_debug"), Json::array());
  summary["harshCuts"] = state.harsh_cuts;
  summary["alerts"] = json_or(value_of(state, "alerts"), Json::array());
  summary["stubDiagnostics"] = json_or(value_of(state, "stub_diagnostics"), Json::object());
  summary["rangeSources"] = range_sources;
  // Placeholders that keep these keys present in runs without debugging; add_debug_samples
  // replaces them.
  summary["phraseSamples"] = Json::array();
  summary["rawSemanticRangesSample"] = Json::array();
  summary["keptPhraseSamples"] = Json::array();
  summary["clampStats"] = json_or(value_of(state, "clamp_stats"), Json::object());
  summary["groupStats"] = group_stats(state, shape);
  summary["candidateStats"] = json_or(value_of(state, "candidate_stats"), Json::object());
  summary["pass2Stats"] = json_or(value_of(state, "pass2_stats"), Json::object());
  summary["diagnosticsBudget"] = state.diagnostics_budget;
  summary["highConfidenceTieLastPass"] = json_or(value_of(state, "tie_last_hc_stats"), Json::object());
  // add_group_outcomes later writes its counts into this object, so assigning it again after that
  // step would lose them.
  summary["diagnostics"] = run_diagnostics(state, shape, range_sources);
  summary["diagnosticsV2"] = Json::object();
  return summary;
}

// Debug runs fill the sample lists: the first phrases, the first kept ones, the range stages.
void add_debug_samples(Json& summary, const SemanticState& state, const std::vector<std::size_t>& kept) {
  // The first list covers removed and kept phrases alike and cuts the text at 80 characters. The
  // second covers kept phrases with their full text.
  Json phrase_samples = Json::array();
  for (std::size_t i = 0; i < state.phrases.size() && i < 5; ++i)
    phrase_samples.push_back(Json{{"start", state.phrases[i].start},
                                  {"end", state.phrases[i].end},
                                  {"text", common::substr_chars(state.phrases[i].text, 0, 80)},
                                  {"removed", static_cast<bool>(state.removed[i])}});
  Json kept_samples = Json::array();
  for (std::size_t i : kept) {
    if (kept_samples.size() >= 5) break;
    kept_samples.push_back(Json{
        {"start", state.phrases[i].start}, {"end", state.phrases[i].end}, {"text", state.phrases[i].text}});
  }
  summary["phraseSamples"] = std::move(phrase_samples);
  summary["keptPhraseSamples"] = std::move(kept_samples);
  // This key and the merged, handled and final range samples have no placeholder in the base
  // summary, so these steps leave them out of runs without debugging.
  summary["phraseBuildSamples"] = state.phrase_build_samples;
  summary["rawSemanticRangesSample"] = ranges_sample(value_of(state, "semantic_ranges"));
  summary["mergedRangesSample"] = ranges_sample(value_of(state, "merged_ranges"));
  summary["handledRangesSample"] = ranges_sample(value_of(state, "handled_ranges"));
  summary["finalRangesSample"] = ranges_sample(value_of(state, "final_ranges"));
}

// One record per phrase: its group, whether it went, its tail's quality and, for a group's kept
// phrase, why it was kept.
Json phrase_decisions(const SemanticState& state, const ResponseSettings& rs) {
  const long long min_chars = state.pass2_unique_token_min_chars;
  const long long phrase_count = static_cast<long long>(state.phrases.size());
  Json decisions = Json::array();
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    const Phrase& phrase = state.phrases[i];
    const std::string last_raw = last_word_text(phrase);
    // A phrase beyond the end of the map, or with a negative entry, belongs to no group and gets a
    // null groupId.
    const long long gid = i < state.group_id_map.size() ? state.group_id_map[i] : -1;
    // One record is added per phrase without skipping, so a record's position equals the phrase
    // index. The assignment of keep reasons below depends on that.
    decisions.push_back(Json{{"index", i},
                             {"groupId", gid >= 0 ? Json(gid) : Json(nullptr)},
                             {"removed", static_cast<bool>(state.removed[i])},
                             {"keepReason", nullptr},
                             {"start", phrase.start},
                             {"end", phrase.end},
                             {"text", phrase.text},
                             {"wordCount", phrase.word_count},
                             {"duration", phrase.duration},
                             {"tailHasTerminalPunct", has_terminal_punct(last_raw)},
                             {"tailFragmentLike", is_fragment_like_tail(phrase, min_chars)},
                             {"tailIncomplete", tail_incomplete(phrase, last_raw, min_chars, rs)},
                             {"tailLastWord", last_raw},
                             {"tailQualityScore", member(phrase.extra, "tailQualityScore")},
                             {"keepScoreBreakdown", member(phrase.extra, "keepScoreBreakdown")}});
  }
  const Json& details = value_of(state, "group_details");
  if (details.is_array())
    for (const auto& entry : details) {
      // The index comes from a stored record and may be missing or out of range, so it is checked
      // before it selects a decision. Other phrases keep the null reason set above.
      const auto keep = common::read_int(member(entry, "keepIndex"));
      if (keep && *keep >= 0 && *keep < phrase_count)
        decisions[static_cast<std::size_t>(*keep)]["keepReason"] = member(entry, "keepReason");
    }
  return decisions;
}

// What the groups lost: groups with nothing kept, dropped takes that held words their kept take
// lacks, and fragments kept over a near, overlapping fuller take.
struct GroupOutcomes {
  Json collapsed = Json::array();
  long long unique_dropped = 0;
  long long fragment_over_full = 0;
};

// Unreadable and out-of-range entries count as not kept. A group made up of nothing else is
// therefore treated like one that lost every take.
bool any_member_kept(const SemanticState& state, const Json& indices) {
  const long long phrase_count = static_cast<long long>(state.phrases.size());
  bool any_kept = false;
  for (const auto& idx : indices) {
    const auto i = common::read_int(idx);
    if (i && *i >= 0 && *i < phrase_count && !state.removed[static_cast<std::size_t>(*i)]) any_kept = true;
  }
  return any_kept;
}

GroupOutcomes group_outcomes(SemanticState& state, const ResponseSettings& rs) {
  const long long min_chars = state.pass2_unique_token_min_chars;
  const long long phrase_count = static_cast<long long>(state.phrases.size());
  // The group comparison uses the token form of keep selection, which can differ from the form
  // used by the residual scan.
  const bool morph = state.pass2_use_morph;
  // These fallbacks equal the near-pair defaults in GroupKeepSettings, and should move with them.
  const double near_gap = common::to_float(value_of(state, "pass2_near_pair_max_gap_sec"), 1.2);
  const double near_overlap = common::to_float(value_of(state, "pass2_near_pair_min_overlap_ratio"), 0.45);
  const long long near_adv = common::to_int(value_of(state, "pass2_near_pair_min_inf_adv"), 2);
  GroupOutcomes out;
  const Json& details = value_of(state, "group_details");
  if (!details.is_array()) return out;
  for (const auto& entry : details) {
    const Json& indices = member(entry, "indices");
    // This test comes before the keep index is checked, so a group without a usable index can
    // still be reported as collapsed.
    if (indices.is_array() && !indices.empty() && !any_member_kept(state, indices))
      out.collapsed.push_back(member(entry, "groupId"));
    const auto keep = common::read_int(member(entry, "keepIndex"));
    if (!keep || *keep < 0 || *keep >= phrase_count || !indices.is_array()) continue;
    const Phrase& keep_phrase = state.phrases[static_cast<std::size_t>(*keep)];
    const TokenSet keep_info =
        informative_token_set(state.pairwise_cache->tokens(*keep, morph), rs.unique_drop_min_chars);
    const bool keep_fragment = is_fragment_like_tail(keep_phrase, min_chars);
    for (const auto& idx : indices) {
      const auto m = common::read_int(idx);
      // The loop continues with takes that were really removed. The kept take itself and members
      // that survived have lost nothing.
      if (!m || *m == *keep || *m < 0 || *m >= phrase_count || !state.removed[static_cast<std::size_t>(*m)])
        continue;
      const TokenSet member_info =
          informative_token_set(state.pairwise_cache->tokens(*m, morph), rs.unique_drop_min_chars);
      // Counts the informative tokens of the dropped take that the kept one lacks. If it has three
      // and the kept take has two of them, one is missing, which reaches the default minimum of 1.
      const auto missing = static_cast<long long>(member_info.difference(keep_info).size());
      if (missing >= rs.unique_drop_min_tokens) ++out.unique_dropped;
      // The second count concerns kept fragments alone, so the gap and the gate statistics are not
      // computed for other groups.
      if (!keep_fragment) continue;
      const double gap = span_gap(keep_phrase, state.phrases[static_cast<std::size_t>(*m)]);
      const double ratio = common::to_float(
          member(state.pairwise_cache->lexical_gate_stats(*keep, *m, morph).second, "overlapRatio"), 0.0);
      // With the fallback limits, a removed take 0.5 s away with an overlap of 0.6 and two missing
      // tokens counts; at a gap of 1.5 s it does not.
      if (gap <= near_gap && ratio >= near_overlap && missing >= near_adv) ++out.fragment_over_full;
    }
  }
  return out;
}

void add_group_outcomes(Json& summary, const SemanticState& state, const GroupOutcomes& outcomes) {
  Json& diagnostics = summary["diagnostics"];
  diagnostics["collapsedGroupCount"] = outcomes.collapsed.size();
  diagnostics["collapsedGroupIds"] = outcomes.collapsed;
  diagnostics["unique_phrase_dropped_count"] = outcomes.unique_dropped;
  diagnostics["fragment_kept_over_full_count"] = outcomes.fragment_over_full;
  const long long links_dropped =
      common::to_int(member(value_of(state, "candidate_stats"), "linksDroppedByCap"), 0);
  // The key appears just when links were dropped, so its absence means the cap had no recorded
  // effect.
  if (links_dropped > 0) diagnostics["groupLinksDroppedByCap"] = links_dropped;
  summary["uniquePhraseDroppedCount"] = outcomes.unique_dropped;
  summary["fragmentKeptOverFullCount"] = outcomes.fragment_over_full;
  // These lists can grow with the recording, so they are added on request of the log setting and
  // not by the debug setting.
  if (state.settings.bad_takes_log_enabled) {
    summary["groupDetails"] = json_or(value_of(state, "group_details"), Json::array());
    summary["groupLinks"] = json_or(value_of(state, "group_links"), Json::array());
    summary["removedWords"] = json_or(value_of(state, "removed_words"), Json::array());
  }
}

// The whole global dedup record in debug runs, its digest otherwise.
Json global_dedup_summary(const SemanticState& state, const Json& collapsed) {
  const Json& global_stats = value_of(state, "global_dedup_stats");
  const double soft_gap = common::to_float(value_of(state, "global_soft_gap_sec"), 0.0);
  if (!state.settings.debug_enabled) return global_dedup_digest(global_stats, soft_gap, collapsed);
  // Works on a copy, which leaves the stage's record in the state as it was. A missing or
  // malformed record becomes an empty object that still receives the collapsed groups.
  Json full = global_stats.is_object() ? global_stats : Json::object();
  full["collapsedGroupCount"] = collapsed.size();
  full["collapsedGroupIds"] = collapsed;
  return full;
}

// Debug runs: the global dedup's traces of pairs its invariant blocked, by unordered index pair.
std::map<std::pair<long long, long long>, Json> blocked_pair_traces(const SemanticState& state) {
  std::map<std::pair<long long, long long>, Json> blocked_traces;
  const Json& global_stats = value_of(state, "global_dedup_stats");
  if (!state.settings.debug_enabled || !global_stats.is_object()) return blocked_traces;
  const Json& traces = member(global_stats, "invariantBlockedPairTraces");
  if (traces.is_array())
    for (const auto& trace : traces) {
      const auto a = common::read_int(member(trace, "aIndex"));
      const auto b = common::read_int(member(trace, "bIndex"));
      // A trace with indices 7 and 3 is stored under (3, 7). If a pair has several traces, the
      // first one stays, since emplace does not overwrite.
      if (a && b) blocked_traces.emplace(std::make_pair(std::min(*a, *b), std::max(*a, *b)), trace);
    }
  return blocked_traces;
}

Json residual_summary(const SemanticState& state, const ResidualScan& residual, const ResidualThresholds& t,
                      const ResponseSettings& rs) {
  // The count is the number of recorded pairs and stops at 30. With 45 duplicates it says 30, the
  // reason counts add up to 45, and a debug run shows 10 samples. minShared and
  // shortTemplateMinOverlap repeat the raw run values, so they are null if not set, although the
  // scan then used 2 and 1.
  return Json{{"count", residual.pairs.size()},
              {"thresholds", Json{{"semanticMin", round_to(t.semantic, 3)},
                                  {"overlapMin", round_to(t.overlap, 3)},
                                  {"lengthRatioMin", round_to(t.length_ratio, 3)},
                                  {"minShared", value_of(state, "global_min_shared")},
                                  {"ngram2Min", round_to(rs.residual_ngram2_min, 3)},
                                  {"ngram3Min", round_to(rs.residual_ngram3_min, 3)},
                                  {"ngramMinWords", rs.residual_ngram_min_words},
                                  {"shortTemplateMaxWords", t.template_max_words},
                                  {"shortTemplateMinOverlap", value_of(state, "short_template_min_overlap")},
                                  {"shortTemplateMinPartial", round_to(t.template_min_partial, 3)},
                                  {"shortTemplateMinNgram2", round_to(t.template_min_ngram2, 3)},
                                  {"shortTemplateWindowSec", round_to(t.template_window, 3)}}},
              {"reasonBreakdown", residual.reasons},
              {"samples", state.settings.debug_enabled ? first_n(residual.pairs, 10) : Json::array()}};
}

// The records later stages left in the run values, when they ran.
void add_stage_records(Json& summary, const SemanticState& state) {
  // A stage that left no record gets no key here, unlike the entries of the base summary, which
  // have empty defaults.
  if (const Json& v = value_of(state, "tail_head_cleanup_stats"); !v.is_null())
    summary["tailHeadCleanup"] = v;
  if (const Json& v = value_of(state, "clause_continuity_rescue_stats"); !v.is_null())
    summary["clauseContinuityRescue"] = v;
  if (const Json& v = value_of(state, "group_score_removal_traces"); v.is_object())
    summary["groupScoreRemovalTraces"] = v;
  // These two records are held by the state itself and not in its named values, so they are
  // written without a check.
  summary["phraseRemovalProvenance"] = state.phrase_removal_provenance.to_json();
  summary["uniqueContentGuard"] = state.unique_content.to_json();
}

}  // namespace

// The cleaner's answer: its final ranges and a summary built step by step from the run's state.
Json build_semantic_response(SemanticState& state) {
  const SemanticSettings& st = state.settings;
  const Json& options = state.options;
  const ResponseSettings rs = read_response_settings(options);
  // A cache from an earlier stage is reused with what it already holds. It must exist before
  // group_outcomes and the residual scan, which dereference it without a check.
  if (!state.pairwise_cache)
    state.pairwise_cache =
        std::make_unique<PairwiseFeatureCache>(state.phrases, state.vectors, state.options);

  // Taken once and shared by the count, the samples, the pair scan and the final diagnostics, so
  // they speak of the same phrases.
  const std::vector<std::size_t> kept = kept_phrase_indices(state);
  Json summary = base_summary(state, kept.size());
  if (st.debug_enabled) add_debug_samples(summary, state, kept);
  summary["phraseDecisions"] = phrase_decisions(state, rs);
  // The outcomes are needed twice: for the counts in the summary and for the collapsed groups in
  // the dedup record.
  const GroupOutcomes outcomes = group_outcomes(state, rs);
  add_group_outcomes(summary, state, outcomes);
  summary["globalDedupStats"] = global_dedup_summary(state, outcomes.collapsed);

  const ResidualThresholds thresholds = residual_thresholds(state);
  // The scan runs without debugging too, because its counts and pairs are used below; in that case
  // the map of traces is empty.
  ResidualScan residual = scan_residual_duplicates(state, kept, rs, thresholds, blocked_pair_traces(state));
  summary["residualDuplicates"] = residual_summary(state, residual, thresholds, rs);
  add_stage_records(summary, state);

  const bool residual_morph = rs.residual_use_morph;
  PairwiseFeatureCache& cache = *state.pairwise_cache;
  // The explicit return type hands out the cached list by reference; a deduced type would make a
  // copy. The token form is that of the residual scan, so the diagnostics look at the same tokens.
  const PhraseTokenGetter tokens = [&cache, residual_morph](std::size_t i) -> const TokenList& {
    return cache.tokens(static_cast<long long>(i), residual_morph);
  };
  // Comes after the other records are in place and receives the recorded residual pairs, up to 30,
  // even when the summary shows no samples.
  apply_summary_diagnostics(summary, kept, state.phrases.size(), tokens, residual.pairs,
                            json_or(value_of(state, "candidate_stats"), Json::object()), options,
                            st.diagnostics_partial_limit,
                            json_or(value_of(state, "stub_suppression"), Json::object()));

  // Without final ranges the answer holds an empty list rather than null, so the caller can
  // iterate over it in either case.
  Json final_ranges = json_or(value_of(state, "final_ranges"), Json::array());
  return Json{{"ranges", std::move(final_ranges)}, {"summary", std::move(summary)}};
}

}  // namespace sonotrim::cleaner
