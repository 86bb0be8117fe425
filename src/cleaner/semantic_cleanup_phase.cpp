/*
 * Drops phrases that a longer or later take makes redundant, then puts back removed ones that
 * bridge two kept neighbours. run_cleanup_phase drives four steps over one SemanticState: short
 * stubs, the earlier half of near-equal pairs, false heads and trailing repeats, and last the
 * rescue, which needs the earlier removals to be final. The steps share the removed flags in the
 * state, so each removing pass lists the kept phrases at its start and asks is_removed again
 * before it acts. In the stub and head/tail passes the pairs are filtered, the survivors ranked,
 * and the best one must clear the unique-content check before remove_phrase is called. Counters
 * and samples go to Json records under state.values, and a record already there supplies part of
 * the settings of the first two steps.
 */
#include "cleaner/semantic_cleanup_phase.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/lexical.hpp"
#include "cleaner/phase_support.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

// Slack for threshold tests. Written as value + kEps < limit, it lets a value that misses the
// limit by less than a millionth through rounding still pass.
constexpr double kEps = 1e-6;

// An absent measure is stored as null and not as 0, so a reader of the record can tell "no
// vectors" from "no similarity".
Json opt3(const std::optional<double>& v) {
  return v ? Json(r3(*v)) : Json();
}

// Counters stay whole numbers when they grow.
void bump(Json& record, const char* key, long long by = 1) {
  // A slot that is missing or holds something other than a number counts as 0, so a counter may be
  // bumped without being set up first.
  Json& slot = record[key];
  slot = (slot.is_number() ? slot.get<long long>() : 0) + by;
}
// Reasons form a nested object of counters keyed by reason text. Anything but an object in that
// slot is replaced by an empty one before counting.
void bump_reason(Json& record, const std::string& reason) {
  Json& reasons = record["reasons"];
  if (!reasons.is_object()) reasons = Json::object();
  Json& slot = reasons[reason];
  slot = (slot.is_number() ? slot.get<long long>() : 0) + 1;
}
// Keeps the first items up to the limit and drops later ones without a trace, so the counters and
// not the sample list tell how often something happened.
void append_capped(Json& record, const char* key, Json item, std::size_t limit) {
  Json& list = record[key];
  if (!list.is_array()) list = Json::array();
  if (list.size() < limit) list.push_back(std::move(item));
}

double rec_float(const Json& record, const char* key, double fallback) {
  return common::to_float(common::member(record, key), fallback);
}
long long rec_int(const Json& record, const char* key, long long fallback) {
  return common::to_int(common::member(record, key), fallback);
}
// The fallback applies when the record is no object or lacks the key. A key that is present goes
// through truthy, whatever its value.
bool rec_flag(const Json& record, const char* key, bool fallback) {
  if (!record.is_object() || !record.contains(key)) return fallback;
  return common::truthy(record.at(key));
}

long long words_of(const Phrase& p) {
  return p.word_count;
}

// Phrase time: first word's start and last word's end, falling back to the phrase's own.
struct Span {
  double start = 0.0;
  double end = 0.0;
};
// Needs both ends: if either bound is missing the phrase has no usable time, and the callers then
// skip it rather than work out a gap from half a span.
std::optional<Span> phrase_time(const Phrase& p) {
  const PhraseBounds b = phrase_bounds(p);
  if (!b.first || !b.second) return std::nullopt;
  return Span{*b.first, *b.second};
}

// Tokens with morphology switched off. The prefix and stopword tests use these surface forms,
// while the containment scores use the form chosen by the settings.
TokenList plain_tokens(const Phrase& p) {
  return phase_tokens(p, false);
}

// One sign out of the four is enough. The coverage guard and the relaxed and chain head rules use
// this as their first test for a phrase that broke off.
bool low_quality_tail(const TailCompletionInfo& t) {
  return t.incomplete_tail || t.fragment_like_tail || t.short_tail_token || t.stem_stopword_tail;
}

// Kept phrase indices ordered by phrase start (stable, so index order on equal starts).
std::vector<std::size_t> kept_by_start(const SemanticState& state) {
  // The result is a snapshot: phrases removed later stay in it, which is why the passes test
  // is_removed again inside their loops.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    if (!state.is_removed(static_cast<long long>(i))) kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return state.phrases[a].start < state.phrases[b].start;
  });
  return kept;
}

// Hands out a reference into state.values, so a pass that writes to its record changes the state
// directly and has nothing to store afterwards.
Json& state_record(SemanticState& state, const char* key) {
  Json& slot = state.values[key];
  return slot;
}

// ---- stub suppression -----------------------------------------------------------------------

enum class Kind { Flag, Int, Float };
// One row ties a key in the stub record to the option that feeds it. The fallback is a double for
// all three kinds: build_stub_suppression_record reads it as non-zero for a flag and casts it to a
// whole number for Int.
struct StubSettingRow {
  const char* name;
  const char* option;
  Kind kind;
  double fallback;
};

// The first column must match the keys that read_stub_settings asks for. A renamed row would not
// fail; the reader would quietly use its own fallback and the option would lose its effect. The
// values here are raw, and the clamps come later, in the reader.
constexpr StubSettingRow kStubSettings[] = {
    {"enabled", "retakeStubSuppressEnabled", Kind::Flag, 1},
    {"maxWords", "retakeStubSuppressMaxWords", Kind::Int, 3},
    {"minLongWords", "retakeStubSuppressMinLongWords", Kind::Int, 3},
    {"windowSec", "retakeStubSuppressWindowSec", Kind::Float, 12.0},
    {"minContainTok", "retakeStubSuppressMinContainTok", Kind::Float, 1.0},
    {"minNgram2", "retakeStubSuppressMinNgram2", Kind::Float, 0.5},
    {"minCharJaccard", "retakeStubSuppressMinCharJaccard", Kind::Float, 0.12},
    {"minFuzzyPartial", "retakeStubSuppressMinFuzzyPartial", Kind::Float, 0.65},
    {"minPartialScore", "retakeStubSuppressMinPartialScore", Kind::Float, 0.4},
    {"maxDurationSec", "retakeStubSuppressMaxDurationSec", Kind::Float, 1.8},
    {"prefixEnabled", "retakeStubPrefixEnabled", Kind::Flag, 1},
    {"prefixMaxWords", "retakeStubPrefixMaxWords", Kind::Int, 4},
    {"prefixMaxDurationSec", "retakeStubPrefixMaxDurationSec", Kind::Float, 2.2},
    {"prefixMinLongWords", "retakeStubPrefixMinLongWords", Kind::Int, 3},
    {"prefixWindowSec", "retakeStubPrefixWindowSec", Kind::Float, 22.0},
    {"prefixMinTokenChars", "retakeStubPrefixMinTokenChars", Kind::Int, 2},
    {"prefixMinMatchedTokens", "retakeStubPrefixMinMatchedTokens", Kind::Int, 2},
    {"prefixMinTokenPrefixRatio", "retakeStubPrefixMinTokenPrefixRatio", Kind::Float, 0.45},
    {"prefixMinCharPrefixRatio", "retakeStubPrefixMinCharPrefixRatio", Kind::Float, 0.4},
    {"prefixMinFuzzyPartial", "retakeStubPrefixMinFuzzyPartial", Kind::Float, 0.55},
    {"prefixMinPartialScore", "retakeStubPrefixMinPartialScore", Kind::Float, 0.32},
    {"prefixSemanticFloor", "retakeStubPrefixSemanticFloor", Kind::Float, 0.45},
    {"prefixTinyTokenMaxChars", "retakeStubPrefixTinyTokenMaxChars", Kind::Int, 2},
    {"prefixTinyTokenMaxGapSec", "retakeStubPrefixTinyTokenMaxGapSec", Kind::Float, 1.0},
    {"prefixTinyTokenMinPartialScore", "retakeStubPrefixTinyTokenMinPartialScore", Kind::Float, 0.15},
    {"stopwordTailEnabled", "retakeStopwordTailSuppressEnabled", Kind::Flag, 1},
    {"stopwordTailMaxWords", "retakeStopwordTailSuppressMaxWords", Kind::Int, 2},
    {"stopwordTailMaxDurationSec", "retakeStopwordTailSuppressMaxDurationSec", Kind::Float, 1.4},
    {"stopwordTailMaxGapSec", "retakeStopwordTailSuppressMaxGapSec", Kind::Float, 1.6},
    {"stopwordTailMinLongWords", "retakeStopwordTailSuppressMinLongWords", Kind::Int, 6},
    {"stopwordTailMinPartialScore", "retakeStopwordTailSuppressMinPartialScore", Kind::Float, 0.4},
    {"stopwordTailMinCharPrefixRatio", "retakeStopwordTailSuppressMinCharPrefixRatio", Kind::Float, 0.8},
};

// The defaults show the values after clamping, so they can differ from the table: minLongWords is
// 3 there, but read_stub_settings lifts it to maxWords + 1 = 4, and prefixMinLongWords goes from 3
// to 4 + 1 = 5 in the same way.
struct StubSettings {
  bool enabled = true;
  long long max_words = 3, min_long_words = 4;
  double window_sec = 12.0, min_contain_tok = 1.0, min_ngram2 = 0.5, min_char_jaccard = 0.12;
  double min_fuzzy_partial = 0.65, min_partial_score = 0.4, max_duration_sec = 1.8;
  bool prefix_enabled = true;
  long long prefix_max_words = 4, prefix_min_long_words = 5, prefix_min_token_chars = 2,
            prefix_min_matched_tokens = 2;
  double prefix_max_duration_sec = 2.2, prefix_window_sec = 22.0, prefix_min_token_prefix_ratio = 0.45;
  double prefix_min_char_prefix_ratio = 0.4, prefix_min_fuzzy_partial = 0.55, prefix_min_partial_score = 0.32;
  double prefix_semantic_floor = 0.45;
  long long prefix_tiny_token_max_chars = 2;
  double prefix_tiny_token_max_gap_sec = 1.0, prefix_tiny_token_min_partial_score = 0.15;
  bool stopword_tail_enabled = true;
  long long stopword_tail_max_words = 2, stopword_tail_min_long_words = 6;
  double stopword_tail_max_duration_sec = 1.4, stopword_tail_max_gap_sec = 1.6;
  double stopword_tail_min_partial_score = 0.4, stopword_tail_min_char_prefix_ratio = 0.8;
  bool guard_enabled = true;
  // Content coverage guard.
  long long guard_info_chars = 3;
  // The bypass fields let a stub go despite its own words when it is of low quality and the long
  // phrase is clearly better; coverage_guard_allows combines them.
  bool guard_bypass = true;
  double guard_tail_score_max = 0.1, guard_keep_better_delta = 0.1;
  long long guard_min_long_words = 4;
  bool use_morph = true;
};

// Reads the record the driver filled and applies the phase's clamps.
StubSettings read_stub_settings(const Json& rec, const Json& options) {
  StubSettings s;
  s.enabled = rec_flag(rec, "enabled", true);
  s.max_words = std::max<long long>(1, rec_int(rec, "maxWords", 3));
  // The long phrase must have at least one word more than the longest stub. Without this floor a
  // phrase could serve as the "longer" one for another of the same length. The prefix and
  // stopword-tail limits below keep the same rule.
  s.min_long_words = std::max(s.max_words + 1, rec_int(rec, "minLongWords", 3));
  s.window_sec = std::max(0.0, rec_float(rec, "windowSec", 12.0));
  s.min_contain_tok = clamp01(rec_float(rec, "minContainTok", 1.0));
  s.min_ngram2 = clamp01(rec_float(rec, "minNgram2", 0.5));
  s.min_char_jaccard = clamp01(rec_float(rec, "minCharJaccard", 0.12));
  s.min_fuzzy_partial = clamp01(rec_float(rec, "minFuzzyPartial", 0.65));
  s.min_partial_score = clamp01(rec_float(rec, "minPartialScore", 0.4));
  // Negative limits become 0, and run reads 0 as "no duration limit". The same holds for the
  // prefix and stopword-tail durations, so any non-positive option switches that limit off.
  s.max_duration_sec = std::max(0.0, rec_float(rec, "maxDurationSec", 1.8));
  s.prefix_enabled = rec_flag(rec, "prefixEnabled", true);
  s.prefix_max_words = std::max<long long>(1, rec_int(rec, "prefixMaxWords", 4));
  s.prefix_max_duration_sec = std::max(0.0, rec_float(rec, "prefixMaxDurationSec", 2.2));
  s.prefix_min_long_words = std::max(s.prefix_max_words + 1, rec_int(rec, "prefixMinLongWords", 3));
  s.prefix_window_sec = std::max(0.0, rec_float(rec, "prefixWindowSec", 22.0));
  s.prefix_min_token_chars = std::max<long long>(1, rec_int(rec, "prefixMinTokenChars", 2));
  s.prefix_min_matched_tokens = std::max<long long>(1, rec_int(rec, "prefixMinMatchedTokens", 2));
  s.prefix_min_token_prefix_ratio = clamp01(rec_float(rec, "prefixMinTokenPrefixRatio", 0.45));
  s.prefix_min_char_prefix_ratio = clamp01(rec_float(rec, "prefixMinCharPrefixRatio", 0.4));
  s.prefix_min_fuzzy_partial = clamp01(rec_float(rec, "prefixMinFuzzyPartial", 0.55));
  s.prefix_min_partial_score = clamp01(rec_float(rec, "prefixMinPartialScore", 0.32));
  s.prefix_semantic_floor = clamp01(rec_float(rec, "prefixSemanticFloor", 0.45));
  s.prefix_tiny_token_max_chars = std::max<long long>(1, rec_int(rec, "prefixTinyTokenMaxChars", 2));
  s.prefix_tiny_token_max_gap_sec = std::max(0.0, rec_float(rec, "prefixTinyTokenMaxGapSec", 1.0));
  s.prefix_tiny_token_min_partial_score = clamp01(rec_float(rec, "prefixTinyTokenMinPartialScore", 0.15));
  s.stopword_tail_enabled = rec_flag(rec, "stopwordTailEnabled", true);
  s.stopword_tail_max_words = std::max<long long>(1, rec_int(rec, "stopwordTailMaxWords", 2));
  s.stopword_tail_max_duration_sec = std::max(0.0, rec_float(rec, "stopwordTailMaxDurationSec", 1.4));
  s.stopword_tail_max_gap_sec = std::max(0.0, rec_float(rec, "stopwordTailMaxGapSec", 1.6));
  // With the defaults this is max(2 + 1, 6) = 6. The floor takes effect once stopwordTailMaxWords
  // reaches 6: a limit of 8 words asks for a long phrase of at least 9.
  s.stopword_tail_min_long_words =
      std::max(s.stopword_tail_max_words + 1, rec_int(rec, "stopwordTailMinLongWords", 6));
  s.stopword_tail_min_partial_score = clamp01(rec_float(rec, "stopwordTailMinPartialScore", 0.4));
  s.stopword_tail_min_char_prefix_ratio = clamp01(rec_float(rec, "stopwordTailMinCharPrefixRatio", 0.8));
  // The guard settings come from two places: its switch from the record, the rest straight from
  // the options, since the record has no keys for them.
  s.guard_enabled = rec_flag(rec, "contentCoverageGuardEnabled", true);
  const long long veto_chars =
      std::max<long long>(1, setting_int(options, "retakeGlobalUniqueVetoMinChars", 3));
  // Two floors in a row: an option of 0 or 1 ends up as 2, so one-character tokens are never asked
  // for as informative by this guard.
  s.guard_info_chars = std::max<long long>(2, veto_chars);
  s.guard_bypass = setting_flag(options, "retakeStubContentCoverageGuardLowQualityBypassEnabled", true);
  s.guard_tail_score_max =
      setting_float(options, "retakeStubContentCoverageGuardLowQualityTailScoreMax", 0.1);
  s.guard_keep_better_delta =
      setting_float(options, "retakeStubContentCoverageGuardLowQualityKeepBetterDelta", 0.1);
  s.guard_min_long_words =
      std::max<long long>(2, setting_int(options, "retakeStubContentCoverageGuardLowQualityMinLongWords", 4));
  s.use_morph = phase_use_morph(options);
  return s;
}

// Per-phrase token forms the stub pass compares, computed once per run.
struct StubTokens {
  // Follows the morphology setting and feeds the partial score and the bigram overlap. With
  // morphology off it is built by the same call as plain.
  TokenList stem;
  TokenList plain;
  // The plain tokens joined without a separator, so a character prefix can run across word borders
  // when the two takes were split into words differently.
  std::string plain_concat;
};

// A possible removal of one stub in favour of the phrase long_idx. The key decides between
// candidates, smallest first. Its first element is the mode: -1 for the stopword tail, 0 for the
// prefix, 1 for containment, so a better mode wins whatever the gap or the scores.
struct StubCandidate {
  std::vector<double> key;
  std::size_t long_idx = 0;
  double gap = 0.0;
  std::string mode;
  std::string reason;
  Json record;
};

// Element by element, the first difference decides. Keys of different modes have different
// lengths, but they already differ in the first element, so the length does not come into play
// between modes.
bool key_less(const std::vector<double>& a, const std::vector<double>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Removes stubs: very short phrases that a longer phrase covers or starts again. run picks the
// stubs, three finders each propose their best long phrase, the smallest key wins, and
// coverage_guard_allows may still veto it. The object holds references to the state and the
// record, so both must outlive it, and tokens_ is indexed like state.phrases, so the phrase list
// must keep its size and order meanwhile.
class StubSuppression {
 public:
  StubSuppression(SemanticState& state, Json& rec) : state_(state), rec_(rec) {
    // Settings come first, because the token loop below needs use_morph to choose the stem form.
    s_ = read_stub_settings(rec, state.options);
    tokens_.resize(state.phrases.size());
    for (std::size_t i = 0; i < state.phrases.size(); ++i) {
      const Phrase& p = state.phrases[i];
      tokens_[i].stem = phase_tokens(p, s_.use_morph);
      tokens_[i].plain = plain_tokens(p);
      tokens_[i].plain_concat = concat(tokens_[i].plain);
    }
  }

  // Visits the kept phrases in start order and decides on each one once. A stub that is refused by
  // the guard, by the unique-content check or by remove_phrase stays; the next best long phrase is
  // not tried for it.
  void run() {
    if (!s_.enabled) return;
    const std::vector<std::size_t> kept = kept_by_start(state_);
    std::vector<std::size_t> long_targets;
    if (s_.prefix_enabled) {
      // Targets are drawn from all phrases, removed ones too. prefix_candidate accepts a removed
      // target and notes it as longRemoved, while stopword_tail_candidate skips such targets
      // itself. Start order matters: both finders stop their scan at the first gap past their
      // limit.
      std::vector<std::size_t> all(state_.phrases.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      std::stable_sort(all.begin(), all.end(), [&](std::size_t a, std::size_t b) {
        return state_.phrases[a].start < state_.phrases[b].start;
      });
      for (std::size_t i : all) {
        if (words_of(state_.phrases[i]) >= s_.prefix_min_long_words) long_targets.push_back(i);
      }
    }
    // The larger word limit of the containment and prefix rules: max(3, 4) = 4 by default, or 3
    // when the prefix rule is off. Longer phrases are passed over before any measuring.
    const long long max_stub = std::max(s_.max_words, s_.prefix_enabled ? s_.prefix_max_words : s_.max_words);

    for (std::size_t si : kept) {
      if (removed(si)) continue;
      const Phrase& S = state_.phrases[si];
      const long long wc = words_of(S);
      const auto span = phrase_time(S);
      if (wc < 1 || wc > max_stub || !span) continue;
      const double duration = std::max(0.0, span->end - span->start);
      // Each rule checks words and duration on its own, and the stub goes on if one of them holds.
      // A two-word stub of 2.0 s by default fails containment (1.8) and the stopword tail (1.4),
      // which counts two "too long" reasons, yet stays in play for the prefix rule (2.2).
      bool contained = false, prefix = false, stop_tail = false;
      if (wc <= s_.max_words) {
        contained = s_.max_duration_sec <= 0 || duration <= s_.max_duration_sec;
        if (!contained) bump_reason(rec_, "stub_too_long");
      }
      if (s_.prefix_enabled && wc <= s_.prefix_max_words) {
        prefix = s_.prefix_max_duration_sec <= 0 || duration <= s_.prefix_max_duration_sec;
        if (!prefix) bump_reason(rec_, "prefix_stub_too_long");
      }
      if (s_.stopword_tail_enabled && wc <= s_.stopword_tail_max_words) {
        stop_tail = s_.stopword_tail_max_duration_sec <= 0 || duration <= s_.stopword_tail_max_duration_sec;
        if (!stop_tail) bump_reason(rec_, "stopword_tail_too_long");
      }
      if (!contained && !prefix && !stop_tail) continue;
      const StubTokens& st = tokens_[si];
      // A stub without tokens has nothing to compare, so it leaves before it is counted as
      // considered.
      if (st.stem.empty()) continue;
      bump(rec_, "considered");
      if (prefix) {
        prefix = !st.plain.empty();
        if (prefix) bump(rec_, "prefixConsidered");
      }
      if (stop_tail) {
        // Two tokens are the minimum, since the finder cuts the last one off and needs something
        // left. This test is also what makes the end() - 1 in stopword_tail_candidate valid.
        stop_tail = st.plain.size() >= 2 && is_ru_stopword(st.plain.back());
        if (stop_tail) bump(rec_, "stopwordTailConsidered");
      }

      // Collects the winner over the finders. A candidate must be strictly smaller to replace the
      // current one, and as the modes differ in the first key element, the order of the three
      // calls does not affect the outcome.
      std::optional<StubCandidate> best;
      auto offer = [&](std::optional<StubCandidate> c) {
        if (c && (!best || key_less(c->key, best->key))) best = std::move(c);
      };
      if (stop_tail) offer(stopword_tail_candidate(si, *span, long_targets));
      if (prefix) offer(prefix_candidate(si, *span, long_targets));
      if (contained) offer(contained_candidate(si, *span, kept));
      if (!best) {
        bump_reason(rec_, "no_match");
        continue;
      }
      Json decision;
      // The guard runs before the shared unique-content check and fills decision, which then goes
      // into the sample. When it refuses, it has already written its own counters and sample.
      if (!coverage_guard_allows(si, *best, decision)) continue;
      if (!unique_content_allows_removal(state_, si, "stub_suppression")) continue;
      // These fields are set before the removal is certain, but the record reaches the samples
      // only after remove_phrase has succeeded.
      best->record["removed"] = true;
      best->record["reason"] = best->reason;
      best->record["guardDecision"] = decision;
      Json extra = {{"gapSec", r3(best->gap)}, {"mode", best->mode}};
      if (!state_.remove_phrase(static_cast<long long>(si), "stub_suppression", best->reason,
                                static_cast<long long>(best->long_idx), extra)) {
        continue;
      }
      bump(rec_, "removed");
      bump_reason(rec_, best->reason);
      if (best->mode == "prefix_retake") bump(rec_, "prefixMatched");
      if (best->mode == "stopword_tail_prefix") bump(rec_, "stopwordTailMatched");
      append_capped(rec_, "samples", best->record, 10);
    }
  }

 private:
  static std::string concat(const TokenList& tokens) {
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
  }
  // Share of the short text that opens the long one: "abc" against "abcdef" gives 3 / 3 = 1.0,
  // "abx" against "abcdef" gives 2 / 3. An empty short text returns 0 and so avoids the division
  // by zero.
  static double char_prefix_ratio(const std::string& short_concat, const std::string& long_concat) {
    const std::size_t len = common::char_length(short_concat);
    if (len == 0) return 0.0;
    return static_cast<double>(common_prefix_len(short_concat, long_concat)) / static_cast<double>(len);
  }
  bool removed(std::size_t i) const { return state_.is_removed(static_cast<long long>(i)); }

  // The fields that open the sample of every mode, so the samples can be compared. The finders add
  // their own measures behind them.
  Json shared_fields(std::size_t si, std::size_t li, const std::string& mode,
                     const std::string& reason) const {
    const Phrase& S = state_.phrases[si];
    const Phrase& L = state_.phrases[li];
    return Json{{"mode", mode},
                {"reason", reason},
                {"shortIndex", static_cast<long long>(si)},
                {"longIndex", static_cast<long long>(li)},
                {"shortText", text_head(S.text, 120)},
                {"longText", text_head(L.text, 120)},
                {"shortWords", words_of(S)},
                {"longWords", words_of(L)}};
  }

  // Looks for a kept longer phrase on either side of the stub whose tokens contain it. Unlike the
  // two prefix finders it goes through the whole list without stopping early, because a phrase
  // before the stub is as welcome as one after it.
  std::optional<StubCandidate> contained_candidate(std::size_t si, const Span& s_span,
                                                   const std::vector<std::size_t>& kept) {
    const StubTokens& st = tokens_[si];
    std::optional<StubCandidate> best;
    for (std::size_t li : kept) {
      if (li == si || removed(li)) continue;
      const Phrase& L = state_.phrases[li];
      const auto l_span = phrase_time(L);
      if (words_of(L) < s_.min_long_words || !l_span) continue;
      // Stays 0 when the two spans overlap or touch; otherwise it is the silence between them,
      // whichever comes first. A stub at 5.0 to 5.6 and a phrase starting at 7.1 have a gap of
      // 1.5.
      double gap = 0.0;
      if (l_span->start > s_span.end) {
        gap = l_span->start - s_span.end;
      } else if (s_span.start > l_span->end) {
        gap = s_span.start - l_span->end;
      }
      const StubTokens& lt = tokens_[li];
      if (gap > s_.window_sec || lt.stem.empty()) continue;
      // Zero stands where the tie-last pass hands in the cosine, so the vectors play no part in
      // this score.
      const auto [score, detail] = hybrid_partial_score(st.stem, lt.stem, Json(0.0));
      const double contain = common::to_float(detail["containTok"], 0.0);
      const double fuzzy = common::to_float(detail["fuzzyPartial"], 0.0);
      const double jaccard = common::to_float(detail["charJaccard"], 0.0);
      const double bigram = ngram_overlap_ratio(st.stem, lt.stem, 2);
      // The containment floor is absolute: good fuzzy or partial scores further down cannot make
      // up for it. With the default of 1.0, a stub with one foreign token will normally fail here.
      if (contain < s_.min_contain_tok) continue;
      const bool partial_ok = fuzzy >= s_.min_fuzzy_partial || score >= s_.min_partial_score;
      // One token cannot form a bigram, so with a single token on either side the bigram is left
      // out and either a good partial match or enough character overlap will do. With more tokens
      // the partial match is required, and bigram or character overlap must support it.
      if (st.stem.size() == 1 || lt.stem.size() == 1) {
        if (!partial_ok && jaccard < s_.min_char_jaccard) continue;
      } else if (!((bigram >= s_.min_ngram2 || jaccard >= s_.min_char_jaccard) && partial_ok)) {
        continue;
      }
      StubCandidate c;
      // After the mode come the nearest gap, the higher score, the longer phrase and the higher
      // index; negation turns "more" into "smaller". So a gap of 0.4 beats one of 2.0 even with a
      // lower score. The r3 rounding lets nearly equal gaps fall through to the score.
      c.key = {1.0, r3(gap), -r3(score), -static_cast<double>(words_of(L)), -static_cast<double>(li)};
      c.long_idx = li;
      c.gap = gap;
      c.mode = "legacy_contained";
      c.reason = "contained_by_longer";
      c.record = shared_fields(si, li, c.mode, c.reason);
      c.record["gapSec"] = r3(gap);
      c.record["containTok"] = r3(contain);
      c.record["ngram2"] = r3(bigram);
      c.record["partialScore"] = r3(score);
      c.record["partialDetail"] = detail;
      if (!best || key_less(c.key, best->key)) best = std::move(c);
    }
    return best;
  }

  // Looks for a longer phrase after the stub that starts the same way, as when a speaker breaks
  // off and begins again. The target may itself be removed already, since the stub is still a
  // false start of it.
  std::optional<StubCandidate> prefix_candidate(std::size_t si, const Span& s_span,
                                                const std::vector<std::size_t>& targets) {
    const StubTokens& st = tokens_[si];
    const long long s_words = words_of(state_.phrases[si]);
    // A single token of at most two characters by default. Such a token matches the start of many
    // phrases by chance, so it has to meet the extra tests further down.
    const bool tiny = st.plain.size() == 1 &&
                      static_cast<long long>(common::char_length(normalize_token(st.plain.front()))) <=
                          s_.prefix_tiny_token_max_chars;
    std::optional<StubCandidate> best;
    for (std::size_t li : targets) {
      if (li == si) continue;
      const Phrase& L = state_.phrases[li];
      const auto l_span = phrase_time(L);
      // Longer than the stub in any case, even if the stub rules are widened: with defaults a stub
      // of 4 words needs a phrase of max(5, 4 + 1) = 5.
      if (words_of(L) < std::max(s_.prefix_min_long_words, s_words + 1) || !l_span) continue;
      // Only phrases that begin once the stub has ended count as a new attempt. As the targets
      // come in start order, the first gap past the window ends the scan instead of just skipping
      // one phrase.
      if (l_span->start < s_span.end) continue;
      const double gap = l_span->start - s_span.end;
      if (gap > s_.prefix_window_sec) break;
      const StubTokens& lt = tokens_[li];
      if (lt.stem.empty() || lt.plain.empty()) continue;
      // The prefix tests first: the partial score is the costly measure.
      const PrefixChainStats chain = prefix_chain_stats(st.plain, lt.plain, s_.prefix_min_token_chars);
      const double cpr = char_prefix_ratio(st.plain_concat, lt.plain_concat);
      // A one-token stub cannot reach the default of two matches, so it needs one.
      const long long need = st.plain.size() == 1 ? 1 : s_.prefix_min_matched_tokens;
      if (chain.matches < need) continue;
      // A low share of matched tokens is forgiven if the joined characters agree almost
      // completely: a ratio of 0.4 against the minimum of 0.45 passes with a character prefix
      // ratio of 1.0, but not with 0.9.
      if (chain.ratio + kEps < s_.prefix_min_token_prefix_ratio && cpr + kEps < 0.99) continue;
      const auto [score, detail] = hybrid_partial_score(st.stem, lt.stem, Json(0.0));
      const double fuzzy = common::to_float(detail["fuzzyPartial"], 0.0);
      const double jaccard = common::to_float(detail["charJaccard"], 0.0);
      // Any one of the three measures is enough; the pair is dropped when character prefix, fuzzy
      // match and partial score are all too low.
      if (cpr + kEps < s_.prefix_min_char_prefix_ratio && fuzzy + kEps < s_.prefix_min_fuzzy_partial &&
          score + kEps < s_.prefix_min_partial_score) {
        continue;
      }
      // The vectors may veto but are not required: without a similarity the pair goes on. They are
      // consulted from three tokens up, and a low similarity counts only together with a low
      // partial score.
      const auto semantic = phase_similarity(state_.vectors, si, li);
      if (semantic && st.plain.size() >= 3 && *semantic + kEps < s_.prefix_semantic_floor &&
          score + kEps < s_.prefix_min_partial_score) {
        continue;
      }
      // A tiny token must be followed closely, within 1.0 s by default instead of the 22 s window,
      // and needs either a minimal partial score or an almost complete character prefix.
      if (tiny) {
        if (gap > s_.prefix_tiny_token_max_gap_sec) continue;
        if (score + kEps < s_.prefix_tiny_token_min_partial_score && cpr + kEps < 0.99) continue;
      }
      StubCandidate c;
      // Within this mode the nearest phrase wins, then the better token prefix, character prefix
      // and partial score, then the longer phrase and the higher index.
      c.key = {0.0,
               r3(gap),
               -r3(chain.ratio),
               -r3(cpr),
               -r3(score),
               -static_cast<double>(words_of(L)),
               -static_cast<double>(li)};
      c.long_idx = li;
      c.gap = gap;
      c.mode = "prefix_retake";
      c.reason = "prefix_retake_longer";
      c.record = shared_fields(si, li, c.mode, c.reason);
      c.record["gapSec"] = r3(gap);
      c.record["prefixMatches"] = chain.matches;
      c.record["prefixRatio"] = r3(chain.ratio);
      c.record["charPrefixRatio"] = r3(cpr);
      c.record["firstPrefixChars"] = chain.first_prefix_chars;
      c.record["partialScore"] = r3(score);
      c.record["fuzzyPartial"] = r3(fuzzy);
      c.record["charJaccard"] = r3(jaccard);
      c.record["semantic"] = opt3(semantic);
      // Tells a reader of the sample that the phrase which justified the removal was itself out of
      // the edit at that moment.
      c.record["longRemoved"] = removed(li);
      c.record["partialDetail"] = detail;
      if (!best || key_less(c.key, best->key)) best = std::move(c);
    }
    return best;
  }

  // Handles stubs that break off on a stopword: the last token is cut off and the rest, the core,
  // must open the next longer phrase. The caller guarantees at least two plain tokens. Here the
  // target must still be kept.
  std::optional<StubCandidate> stopword_tail_candidate(std::size_t si, const Span& s_span,
                                                       const std::vector<std::size_t>& targets) {
    const StubTokens& st = tokens_[si];
    const TokenList core(st.plain.begin(), st.plain.end() - 1);
    // The core is normalised and stemmed afresh, since the stored stem list still includes the
    // stopword. It has to take the same form as the target's stem tokens or the score below would
    // compare unlike things.
    TokenList stem_core;
    for (const auto& t : core) {
      std::string n = normalize_token(t);
      if (n.empty()) continue;
      stem_core.push_back(s_.use_morph ? stem_ru(n) : n);
    }
    const std::string core_concat = concat(core);
    if (stem_core.empty() || core_concat.empty()) return std::nullopt;
    std::optional<StubCandidate> best;
    for (std::size_t li : targets) {
      if (li == si || removed(li)) continue;
      const Phrase& L = state_.phrases[li];
      const auto l_span = phrase_time(L);
      if (words_of(L) < s_.stopword_tail_min_long_words || !l_span) continue;
      if (l_span->start < s_span.end) continue;
      const double gap = l_span->start - s_span.end;
      // The limit is far tighter than for the prefix rule, 1.6 s against 22 s by default, and
      // again relies on the targets being in start order.
      if (gap > s_.stopword_tail_max_gap_sec) break;
      const StubTokens& lt = tokens_[li];
      if (lt.stem.empty() || lt.plain.empty()) continue;
      const auto [score, detail] = hybrid_partial_score(stem_core, lt.stem, Json(0.0));
      const PrefixChainStats chain = prefix_chain_stats(core, lt.plain, 2);
      // Every core token has to be matched. For a two-token stub the core is one token, so a
      // single match is enough there.
      if (chain.matches < static_cast<long long>(core.size())) continue;
      const double cpr = char_prefix_ratio(core_concat, lt.plain_concat);
      // Either a good partial score or a good character prefix will do; the pair fails only if
      // both are too low.
      if (score + kEps < s_.stopword_tail_min_partial_score &&
          cpr + kEps < s_.stopword_tail_min_char_prefix_ratio)
        continue;
      StubCandidate c;
      // The leading -1 puts this mode ahead of the other two, so a close restart after a dangling
      // stopword is reported as such even when the prefix rule also fits.
      c.key = {
          -1.0, r3(gap), -r3(cpr), -r3(score), -static_cast<double>(words_of(L)), -static_cast<double>(li)};
      c.long_idx = li;
      c.gap = gap;
      c.mode = "stopword_tail_prefix";
      c.reason = "stopword_tail_prefix";
      c.record = shared_fields(si, li, c.mode, c.reason);
      c.record["gapSec"] = r3(gap);
      c.record["partialScore"] = r3(score);
      c.record["charPrefixRatio"] = r3(cpr);
      c.record["prefixMatches"] = chain.matches;
      c.record["partialDetail"] = detail;
      if (!best || key_less(c.key, best->key)) best = std::move(c);
    }
    return best;
  }

  // Protects a stub that carries informative words the long phrase lacks.
  bool coverage_guard_allows(std::size_t si, const StubCandidate& c, Json& decision) {
    // Returns early with "allowed" for the cases that need no protection and fills decision with
    // the name of the rule that settled it. What remains after those exits is a stub with several
    // words of its own, which stays unless the low-quality bypass applies.
    const std::size_t li = c.long_idx;
    // `allowed` and `decision` lead the record; the values of the deciding rule follow them.
    decision = Json{{"enabled", s_.guard_enabled}, {"allowed", true}, {"decision", nullptr}};
    // Updates the two leading fields in place and passes the verdict through, so an exit can
    // record and return in one statement.
    auto finish = [&](bool allowed, const char* name) {
      decision["allowed"] = allowed;
      decision["decision"] = name;
      return allowed;
    };
    if (!s_.guard_enabled) return finish(true, "guard_disabled");
    if (si >= state_.phrases.size() || li >= state_.phrases.size()) return finish(true, "invalid_indices");
    const Phrase& S = state_.phrases[si];
    const Phrase& L = state_.phrases[li];
    // Stubs of one or two words are not protected here, though the shared unique-content check in
    // run still looks at them afterwards.
    if (words_of(S) < 3) {
      decision["shortWords"] = words_of(S);
      return finish(true, "short_below_min_words");
    }
    const StubTokens& st = tokens_[si];
    const StubTokens& lt = tokens_[li];
    if (st.plain.empty() || lt.plain.empty()) return finish(true, "missing_tokens");
    const TokenSet s_info = informative_token_set(st.plain, s_.guard_info_chars);
    const TokenSet l_info = informative_token_set(lt.plain, s_.guard_info_chars);
    if (s_info.empty()) return finish(true, "no_informative_short_tokens");
    const TokenSet missing = s_info.difference(l_info);
    const double ratio = static_cast<double>(missing.size()) / static_cast<double>(s_info.size());
    decision["missingUniqueCount"] = static_cast<long long>(missing.size());
    decision["missingUniqueRatio"] = r3(ratio);
    // Protection starts at two missing words that make up at least 0.34 of the informative ones.
    // With 2 of 5 missing the ratio is 0.4 and the guard goes on; with 2 of 6 it is about 0.333
    // and the removal is allowed.
    if (missing.size() < 2 || ratio + 1e-9 < 0.34) return finish(true, "coverage_ok");

    const TailCompletionInfo& s_tail = state_.tails.tail_completion_info(static_cast<long long>(si));
    const TailCompletionInfo& l_tail = state_.tails.tail_completion_info(static_cast<long long>(li));
    const double s_score = state_.tails.tail_quality_score_info(static_cast<long long>(si)).score;
    const double l_score = state_.tails.tail_quality_score_info(static_cast<long long>(li)).score;
    // The same token twice at the start is taken as a stumble and counts as low quality, even if
    // the tail of the stub is in order.
    const bool repeated_head = st.plain.size() >= 2 && st.plain[0] == st.plain[1];
    const bool short_low = low_quality_tail(s_tail) || repeated_head || s_score <= s_.guard_tail_score_max;
    // Better means a complete tail where the stub has none, or a tail score higher by the delta:
    // with the default of 0.1, a stub at 0.2 calls for at least 0.3.
    const bool long_better =
        (l_tail.complete_tail && !s_tail.complete_tail) || l_score >= s_score + s_.guard_keep_better_delta;
    decision["shortTailQualityScore"] = r3(s_score);
    decision["longTailQualityScore"] = r3(l_score);
    decision["shortLowQuality"] = short_low;
    decision["longClearlyBetter"] = long_better;
    // In the two restart modes the bypass has no word limit of its own. A merely contained stub
    // gets it up to four words, because more words make it likelier that its own content matters.
    const bool loose_mode = c.mode == "prefix_retake" || c.mode == "stopword_tail_prefix";
    if (s_.guard_bypass && words_of(L) >= s_.guard_min_long_words && short_low && long_better &&
        (loose_mode || words_of(S) <= 4)) {
      decision["bestMode"] = c.mode;
      return finish(true, "coverage_guard_skipped_low_quality_stub");
    }
    // The return value is not needed here, as the counters and the sample below still have to be
    // written before the method returns false.
    finish(false, "blocked_unique_content");
    bump(rec_, "contentCoverageGuardBlocked");
    bump_reason(rec_, "content_guard_blocked");
    // At most eight of the missing tokens go into the sample; missingUniqueCount gives their full
    // number.
    Json tokens = Json::array();
    for (const auto& t : missing) {
      if (tokens.size() >= 8) break;
      tokens.push_back(t);
    }
    append_capped(rec_, "contentCoverageGuardSamples",
                  Json{{"reason", c.reason},
                       {"mode", c.mode},
                       {"shortIndex", static_cast<long long>(si)},
                       {"longIndex", static_cast<long long>(li)},
                       {"shortWords", words_of(S)},
                       {"longWords", words_of(L)},
                       {"gapSec", r3(c.gap)},
                       {"missingUniqueCount", static_cast<long long>(missing.size())},
                       {"missingUniqueRatio", r3(ratio)},
                       {"missingUniqueTokens", tokens},
                       {"shortText", text_head(S.text, 140)},
                       {"longText", text_head(L.text, 140)}},
                  12);
    return false;
  }

  // References, not copies: removals and counters take effect in the caller's objects at once.
  SemanticState& state_;
  Json& rec_;
  StubSettings s_;
  std::vector<StubTokens> tokens_;
};

// ---- tie-last pass --------------------------------------------------------------------------

struct TieLastSettings {
  // The main route: the pair must reach the semantic, overlap, bigram, partial and length minimums
  // together.
  double sem_min = 0.82, overlap_min = 0.72, ngram2_min = 0.55, partial_min = 0.6, length_min = 0.55;
  long long min_words = 3;
  double max_gap_sec = 90.0;
  // A second route for pairs whose partial score is too low. It asks for more similarity and more
  // words instead, but the overlap, bigram and length minimums of the main route still apply
  // first.
  bool alt_enabled = true;
  double alt_sem_min = 0.86, alt_overlap_min = 0.64, alt_ngram2_min = 0.5, alt_length_min = 0.5;
  long long alt_min_words = 6;
};

TieLastSettings read_tie_last_settings(const Json& o) {
  TieLastSettings s;
  s.sem_min = setting_float(o, "retakeTieLastHighConfidenceSemMin", 0.82);
  s.overlap_min = setting_float(o, "retakeTieLastHighConfidenceOverlapRatioMin", 0.72);
  s.ngram2_min = setting_float(o, "retakeTieLastHighConfidenceNgram2Min", 0.55);
  s.partial_min = setting_float(o, "retakeTieLastHighConfidencePartialMin", 0.6);
  s.length_min = setting_float(o, "retakeTieLastHighConfidenceLengthRatioMin", 0.55);
  s.min_words = std::max<long long>(2, setting_int(o, "retakeTieLastHighConfidenceMinWords", 3));
  s.max_gap_sec = std::max(0.0, setting_float(o, "retakeTieLastHighConfidenceMaxGapSec", 90.0));
  s.alt_enabled = setting_flag(o, "retakeTieLastHighConfidenceAltNoPartialEnabled", true);
  s.alt_sem_min = setting_float(o, "retakeTieLastHighConfidenceAltNoPartialSemMin", 0.86);
  s.alt_overlap_min = setting_float(o, "retakeTieLastHighConfidenceAltNoPartialOverlapRatioMin", 0.64);
  s.alt_ngram2_min = setting_float(o, "retakeTieLastHighConfidenceAltNoPartialNgram2Min", 0.5);
  s.alt_length_min = setting_float(o, "retakeTieLastHighConfidenceAltNoPartialLengthRatioMin", 0.5);
  // The second route cannot accept shorter phrases than the main one: with minWords at 8 its
  // default of 6 becomes 8.
  s.alt_min_words =
      std::max(s.min_words, setting_int(o, "retakeTieLastHighConfidenceAltNoPartialMinWords", 6));
  return s;
}

// For two takes that say nearly the same thing, removes the earlier index and keeps the later one.
// Pairs go through the tests one by one and leave at the first that fails; the partial score, the
// costly measure, is worked out last.
void run_tie_last_pass(SemanticState& state, Json& rec) {
  const long long max_removals = rec_int(rec, "maxRemovals", 6);
  // The switch and the cap are read from the record, the thresholds from the options. Without a
  // pairwise cache there is nothing to compare with, so the pass does nothing and leaves the
  // record as it is.
  if (!rec_flag(rec, "enabled", true) || max_removals <= 0 || !state.pairwise_cache) return;
  const TieLastSettings s = read_tie_last_settings(state.options);
  const bool morph = phase_use_morph(state.options);
  PairwiseFeatureCache& cache = *state.pairwise_cache;
  // Phrase indices in index order, not sorted by start; "later" in this pass means the higher
  // index.
  std::vector<long long> kept;
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    if (!state.is_removed(static_cast<long long>(i))) kept.push_back(static_cast<long long>(i));
  }
  // With start times in order the gap to a only grows along the list, so the scan of a's
  // partners stops at the first one past the gap limit.
  const bool starts_ordered = std::is_sorted(kept.begin(), kept.end(), [&](long long l, long long r) {
    return state.phrases[static_cast<std::size_t>(l)].start <
           state.phrases[static_cast<std::size_t>(r)].start;
  });
  long long removed_here = 0;
  for (std::size_t ai = 0; ai < kept.size() && removed_here < max_removals; ++ai) {
    const long long a = kept[ai];
    if (state.is_removed(a)) continue;
    const Phrase& A = state.phrases[static_cast<std::size_t>(a)];
    if (words_of(A) < s.min_words || cache.tokens(a, morph).empty()) continue;
    for (std::size_t bi = ai + 1; bi < kept.size(); ++bi) {
      if (removed_here >= max_removals) break;
      const long long b = kept[bi];
      const Phrase& B = state.phrases[static_cast<std::size_t>(b)];
      // Breaks only if the starts are known to be in order; otherwise a nearer partner could still
      // follow, and the exact test on gap_sec below does the filtering.
      if (starts_ordered && B.start - A.end > s.max_gap_sec) break;
      if (state.is_removed(b) || words_of(B) < s.min_words) continue;
      const double gap = cache.gap_sec(a, b);
      if (gap > s.max_gap_sec || cache.tokens(b, morph).empty()) continue;
      bump(rec, "checkedPairs");
      const GateValues gate = cache.gate_values_unstored(a, b, morph);
      const double overlap = gate.overlap_ratio;
      const double length_ratio = gate.length_ratio;
      if (overlap < s.overlap_min || length_ratio < s.length_min) continue;
      const double bigram = cache.ngram_overlap(a, b, 2, morph);
      if (bigram < s.ngram2_min) continue;
      // The similarity is required here: a pair without a cosine is dropped, unlike in the prefix
      // stub rule, where a missing value lets the pair pass.
      const auto sim = cache.cosine(a, b);
      if (!sim || *sim < s.sem_min) continue;
      const auto [score, detail] =
          hybrid_partial_score(cache.tokens(a, morph), cache.tokens(b, morph), Json(*sim),
                               &cache.tokenset(a, morph), &cache.tokenset(b, morph));
      const bool partial_ok = score >= s.partial_min;
      // With default settings the overlap (0.72), bigram (0.55) and length (0.55) tests above are
      // stricter than the ones repeated here, so a similarity of 0.86 and six words on both sides
      // decide. A pair with similarity 0.9, seven words each and a partial score of 0.5 gets
      // through this way.
      const bool alt_ok = s.alt_enabled && words_of(A) >= s.alt_min_words && words_of(B) >= s.alt_min_words &&
                          *sim >= s.alt_sem_min && overlap >= s.alt_overlap_min &&
                          bigram >= s.alt_ngram2_min && length_ratio >= s.alt_length_min;
      if (!partial_ok && !alt_ok) continue;
      // Once a has been removed for one partner the inner loop still runs on, so this keeps it
      // from being removed and counted a second time.
      if (state.is_removed(a)) continue;
      // A longer first take is not a tie: its extra words would leave the edit with it.
      if (!unique_content_allows_removal(state, static_cast<std::size_t>(a), "tie_last_hc")) continue;
      const std::string reason = partial_ok ? "high_confidence_tie_last_postpass"
                                            : "high_confidence_tie_last_postpass_alt_no_partial";
      // A refused removal changes neither the cap nor the counters, and the scan goes on with the
      // next partner.
      if (!state.remove_phrase(a, "tie_last_hc", reason, b, Json{{"gapSec", r3(gap)}})) continue;
      ++removed_here;
      bump(rec, "removed");
      if (!partial_ok) bump(rec, "removedAltNoPartial");
      append_capped(rec, "samples",
                    Json{{"dropIndex", a},
                         {"keepIndex", b},
                         {"gapSec", r3(gap)},
                         {"semantic", r3(*sim)},
                         {"overlapRatio", r3(overlap)},
                         {"ngram2Overlap", r3(bigram)},
                         {"lengthRatio", r3(length_ratio)},
                         {"partialScore", r3(score)},
                         {"partialDetail", detail},
                         {"partialOk", partial_ok},
                         {"altNoPartialOk", alt_ok},
                         {"dropText", text_head(A.text, 140)},
                         {"keepText", text_head(B.text, 140)},
                         {"reason", reason}},
                    12);
    }
  }
}

// ---- tail and head cleanup ------------------------------------------------------------------

struct TailHeadSettings {
  // No defaults here: read_tail_head_settings starts from zeroes and fills each field, so a field
  // added here must be set there too, and listed in tail_head_thresholds_json if it is to be
  // reported.
  long long max_short_words, min_long_words;
  double max_short_duration_sec, head_max_gap_sec, tail_max_gap_sec, head_prefix_ratio_min,
      tail_suffix_ratio_min;
  double contain_tok_min, partial_min, semantic_min, single_word_gap_sec;
  // The relaxed head rule: weaker prefix and containment limits than the base rule, paid for with
  // a required similarity, a weak stub, a better long phrase and a cap on removals.
  bool head_relaxed_enabled;
  double head_relaxed_sem_min, head_relaxed_partial_eps, head_relaxed_contain_tok_min,
      head_relaxed_prefix_ratio_min;
  double head_relaxed_tail_score_delta_min, head_relaxed_low_quality_tail_score_max, head_relaxed_max_gap_sec;
  long long head_relaxed_max_short_words;
  bool head_relaxed_early_only_enabled;
  double head_relaxed_early_window_sec;
  long long head_relaxed_max_removals;
  // The chain head rule: for short stubs followed closely by the next attempt. The partial score
  // may be low, but the stub must look weak and the long phrase better.
  bool head_chain_enabled;
  long long head_chain_max_short_words;
  double head_chain_max_gap_sec, head_chain_prefix_ratio_min, head_chain_contain_tok_min,
      head_chain_partial_min;
  double head_chain_sem_min, head_chain_tail_score_delta_min, head_chain_low_quality_tail_score_max;
  // The lemma head rule: the loosest on containment and partial score, but the long phrase must
  // add informative words of its own.
  bool head_lemma_enabled;
  long long head_lemma_max_short_words;
  double head_lemma_max_gap_sec;
  long long head_lemma_min_prefix_tokens;
  double head_lemma_min_contain_tok, head_lemma_min_partial, head_lemma_tail_score_delta_min;
  // The singleton override lets a broken single word count a phrase as long that is below
  // min_long_words, by default for heads only.
  bool singleton_override_enabled;
  long long singleton_override_min_long_words;
  double singleton_override_tail_score_max;
  bool singleton_override_head_only;
};

TailHeadSettings read_tail_head_settings(const Json& o) {
  // Rounds the values when reading them, so the limits used in the comparisons are the very ones
  // the record reports.
  auto f = [&](const char* key, double fallback) { return r3(setting_float(o, key, fallback)); };
  // Takes a lower bound with each whole number, so an option of 0 or below cannot switch a word
  // limit off or let a one-word phrase count as long.
  auto i = [&](const char* key, long long fallback, long long floor) {
    return std::max(floor, setting_int(o, key, fallback));
  };
  auto flag = [&](const char* key, bool fallback) { return setting_flag(o, key, fallback); };
  TailHeadSettings s{};
  s.max_short_words = i("retakeTailHeadCleanupMaxShortWords", 6, 1);
  s.min_long_words = i("retakeTailHeadCleanupMinLongWords", 4, 2);
  s.max_short_duration_sec = f("retakeTailHeadCleanupMaxShortDurationSec", 3.0);
  s.head_max_gap_sec = f("retakeTailHeadCleanupHeadMaxGapSec", 5.5);
  s.tail_max_gap_sec = f("retakeTailHeadCleanupTailMaxGapSec", 4.0);
  s.head_prefix_ratio_min = f("retakeTailHeadCleanupHeadPrefixRatioMin", 0.6);
  s.tail_suffix_ratio_min = f("retakeTailHeadCleanupTailSuffixRatioMin", 0.75);
  s.contain_tok_min = f("retakeTailHeadCleanupContainTokMin", 0.75);
  s.partial_min = f("retakeTailHeadCleanupPartialMin", 0.6);
  s.semantic_min = f("retakeTailHeadCleanupSemMin", 0.58);
  s.single_word_gap_sec = f("retakeTailHeadCleanupSingleWordGapSec", 1.2);
  s.head_relaxed_enabled = flag("retakeTailHeadCleanupHeadRelaxedEnabled", true);
  s.head_relaxed_sem_min = f("retakeTailHeadCleanupHeadRelaxedSemMin", 0.64);
  s.head_relaxed_partial_eps = f("retakeTailHeadCleanupHeadRelaxedPartialEps", 0.05);
  s.head_relaxed_contain_tok_min = f("retakeTailHeadCleanupHeadRelaxedContainTokMin", 0.5);
  s.head_relaxed_prefix_ratio_min = f("retakeTailHeadCleanupHeadRelaxedPrefixRatioMin", 0.45);
  s.head_relaxed_tail_score_delta_min = f("retakeTailHeadCleanupHeadRelaxedTailScoreDeltaMin", 0.12);
  s.head_relaxed_low_quality_tail_score_max =
      f("retakeTailHeadCleanupHeadRelaxedLowQualityTailScoreMax", -0.1);
  s.head_relaxed_max_gap_sec = f("retakeTailHeadCleanupHeadRelaxedMaxGapSec", 6.5);
  s.head_relaxed_max_short_words = i("retakeTailHeadCleanupHeadRelaxedMaxShortWords", 6, 1);
  s.head_relaxed_early_only_enabled = flag("retakeTailHeadCleanupHeadRelaxedEarlyOnlyEnabled", false);
  s.head_relaxed_early_window_sec = f("retakeTailHeadCleanupHeadRelaxedEarlyWindowSec", 24.0);
  s.head_relaxed_max_removals = i("retakeTailHeadCleanupHeadRelaxedMaxRemovals", 1, 1);
  s.head_chain_enabled = flag("retakeTailHeadCleanupHeadChainEnabled", true);
  s.head_chain_max_short_words = i("retakeTailHeadCleanupHeadChainMaxShortWords", 4, 1);
  s.head_chain_max_gap_sec = f("retakeTailHeadCleanupHeadChainMaxGapSec", 2.4);
  s.head_chain_prefix_ratio_min = f("retakeTailHeadCleanupHeadChainPrefixRatioMin", 0.52);
  s.head_chain_contain_tok_min = f("retakeTailHeadCleanupHeadChainContainTokMin", 0.58);
  s.head_chain_partial_min = f("retakeTailHeadCleanupHeadChainPartialMin", 0.24);
  s.head_chain_sem_min = f("retakeTailHeadCleanupHeadChainSemMin", 0.46);
  s.head_chain_tail_score_delta_min = f("retakeTailHeadCleanupHeadChainTailScoreDeltaMin", 0.1);
  s.head_chain_low_quality_tail_score_max = f("retakeTailHeadCleanupHeadChainLowQualityTailScoreMax", 0.1);
  s.head_lemma_enabled = flag("retakeTailHeadCleanupHeadLemmaEnabled", true);
  s.head_lemma_max_short_words = i("retakeTailHeadCleanupHeadLemmaMaxShortWords", 4, 1);
  s.head_lemma_max_gap_sec = f("retakeTailHeadCleanupHeadLemmaMaxGapSec", 3.2);
  s.head_lemma_min_prefix_tokens = i("retakeTailHeadCleanupHeadLemmaMinPrefixTokens", 1, 1);
  s.head_lemma_min_contain_tok = f("retakeTailHeadCleanupHeadLemmaMinContainTok", 0.33);
  s.head_lemma_min_partial = f("retakeTailHeadCleanupHeadLemmaMinPartial", 0.08);
  s.head_lemma_tail_score_delta_min = f("retakeTailHeadCleanupHeadLemmaTailScoreDeltaMin", 0.04);
  s.singleton_override_enabled = flag("retakeTailHeadCleanupSingletonOverrideEnabled", true);
  s.singleton_override_min_long_words = i("retakeTailHeadCleanupSingletonMinLongWords", 3, 2);
  s.singleton_override_tail_score_max = f("retakeTailHeadCleanupSingletonTailScoreMax", -0.35);
  s.singleton_override_head_only = flag("retakeTailHeadCleanupSingletonHeadOnly", true);
  return s;
}

// Reports the limits after rounding and floors, that is, the ones in force, which may differ from
// the options as given.
Json tail_head_thresholds_json(const TailHeadSettings& s) {
  return Json{{"maxShortWords", s.max_short_words},
              {"minLongWords", s.min_long_words},
              {"maxShortDurationSec", s.max_short_duration_sec},
              {"headMaxGapSec", s.head_max_gap_sec},
              {"tailMaxGapSec", s.tail_max_gap_sec},
              {"headPrefixRatioMin", s.head_prefix_ratio_min},
              {"tailSuffixRatioMin", s.tail_suffix_ratio_min},
              {"containTokMin", s.contain_tok_min},
              {"partialMin", s.partial_min},
              {"semanticMin", s.semantic_min},
              {"singleWordGapSec", s.single_word_gap_sec},
              {"headRelaxedEnabled", s.head_relaxed_enabled},
              {"headRelaxedSemMin", s.head_relaxed_sem_min},
              {"headRelaxedPartialEps", s.head_relaxed_partial_eps},
              {"headRelaxedContainTokMin", s.head_relaxed_contain_tok_min},
              {"headRelaxedPrefixRatioMin", s.head_relaxed_prefix_ratio_min},
              {"headRelaxedTailScoreDeltaMin", s.head_relaxed_tail_score_delta_min},
              {"headRelaxedLowQualityTailScoreMax", s.head_relaxed_low_quality_tail_score_max},
              {"headRelaxedMaxGapSec", s.head_relaxed_max_gap_sec},
              {"headRelaxedMaxShortWords", s.head_relaxed_max_short_words},
              {"headRelaxedEarlyOnlyEnabled", s.head_relaxed_early_only_enabled},
              {"headRelaxedEarlyWindowSec", s.head_relaxed_early_window_sec},
              {"headRelaxedMaxRemovals", s.head_relaxed_max_removals},
              {"headChainEnabled", s.head_chain_enabled},
              {"headChainMaxShortWords", s.head_chain_max_short_words},
              {"headChainMaxGapSec", s.head_chain_max_gap_sec},
              {"headChainPrefixRatioMin", s.head_chain_prefix_ratio_min},
              {"headChainContainTokMin", s.head_chain_contain_tok_min},
              {"headChainPartialMin", s.head_chain_partial_min},
              {"headChainSemMin", s.head_chain_sem_min},
              {"headChainTailScoreDeltaMin", s.head_chain_tail_score_delta_min},
              {"headChainLowQualityTailScoreMax", s.head_chain_low_quality_tail_score_max},
              {"headLemmaEnabled", s.head_lemma_enabled},
              {"headLemmaMaxShortWords", s.head_lemma_max_short_words},
              {"headLemmaMaxGapSec", s.head_lemma_max_gap_sec},
              {"headLemmaMinPrefixTokens", s.head_lemma_min_prefix_tokens},
              {"headLemmaMinContainTok", s.head_lemma_min_contain_tok},
              {"headLemmaMinPartial", s.head_lemma_min_partial},
              {"headLemmaTailScoreDeltaMin", s.head_lemma_tail_score_delta_min},
              {"singletonOverrideEnabled", s.singleton_override_enabled},
              {"singletonOverrideMinLongWords", s.singleton_override_min_long_words},
              {"singletonOverrideTailScoreMax", s.singleton_override_tail_score_max},
              {"singletonOverrideHeadOnly", s.singleton_override_head_only}};
}

// Sets the counters to 0 at once, so a record has the same keys whether or not the pass ran or
// found anything.
Json new_tail_head_record(bool enabled, const TailHeadSettings& s) {
  Json rec = Json{{"enabled", enabled}};
  for (const char* key :
       {"checkedPairs", "consideredShort", "removed", "headRemoved", "headRelaxedRemoved", "headChainRemoved",
        "headLemmaRemoved", "headRelaxedCapBlocked", "headRelaxedEarlyWindowBlocked", "tailRemoved",
        "tailHeadCleanupRejectedByNoLongCandidate", "tailHeadCleanupRejectedBySimilarity",
        "tailHeadCleanupSingletonOverrideUsed"}) {
    rec[key] = 0;
  }
  rec["reasons"] = Json::object();
  rec["samples"] = Json::array();
  rec["thresholds"] = tail_head_thresholds_json(s);
  return rec;
}

// A possible removal of one short phrase. Here the larger rank wins, the reverse of the key in
// StubCandidate, so the signs must not be copied from one to the other.
struct HeadCandidate {
  std::vector<double> rank;
  std::size_t long_idx = 0;
  std::string mode;
  double gap = 0.0;
  bool override_used = false;
  Json record;
};

// Removes false starts before a longer phrase and trailing repeats after one. For each short
// phrase, run sends every other kept phrase through evaluate_pair, which places the pair in time,
// measures it and asks head_mode or tail_mode for a rule; the highest rank wins. State, record and
// settings are held by reference and must outlive the object.
class TailHeadCleanup {
 public:
  TailHeadCleanup(SemanticState& state, Json& rec, const TailHeadSettings& s)
      : state_(state), rec_(rec), s_(s), gate_(LexicalGateSettings::from(state.options)) {
    const bool morph = phase_use_morph(state.options);
    const long long info_chars =
        std::max<long long>(1, setting_int(state.options, "retakePass2UniqueTokenMinChars", 3));
    // Tokens, their set and the informative subset are worked out once for each phrase, because
    // run compares every short phrase with all the kept ones. The lists share the index of
    // state.phrases.
    tokens_.resize(state.phrases.size());
    sets_.resize(state.phrases.size());
    info_.resize(state.phrases.size());
    for (std::size_t i = 0; i < state.phrases.size(); ++i) {
      tokens_[i] = phase_tokens(state.phrases[i], morph);
      sets_[i] = TokenSet::of(tokens_[i]);
      info_[i] = informative_token_set(tokens_[i], info_chars);
    }
  }

  // Decides on each kept phrase once, in start order. A phrase removed here is no longer offered
  // as the long partner for those that follow, so two phrases cannot each be dropped in favour of
  // the other.
  void run() {
    const std::vector<std::size_t> kept = kept_by_start(state_);
    for (std::size_t si : kept) {
      if (removed(si)) continue;
      const Phrase& S = state_.phrases[si];
      const long long wc = words_of(S);
      const double duration = std::max(0.0, S.duration);
      if (wc < 1 || wc > s_.max_short_words) continue;
      // A limit of 0 or below switches the duration test off. This uses the phrase's own duration,
      // not the word span that the stub pass measures.
      if (s_.max_short_duration_sec > 0 && duration > s_.max_short_duration_sec) continue;
      // Besides saving work, this guarantees a last token for keeps_unique_content.
      if (tokens_[si].empty()) continue;
      bump(rec_, "consideredShort");
      // A local copy, so the pointer that evaluate_pair puts into PairMeasures refers to data that
      // lasts for the whole inner loop.
      const TailCompletionInfo s_tail = state_.tails.tail_completion_info(static_cast<long long>(si));
      const double s_score = state_.tails.tail_quality_score_info(static_cast<long long>(si)).score;
      // Applies to a single word that is incomplete, looks like a fragment or has a tail score at
      // or below -0.35 by default. It widens which long phrases qualify but grants no removal by
      // itself.
      const bool override_active = s_.singleton_override_enabled && wc == 1 &&
                                   (s_tail.incomplete_tail || s_tail.fragment_like_tail ||
                                    s_score <= s_.singleton_override_tail_score_max);
      // Shared by the inner loop: it turns true at the first partner that is near and long enough.
      // If it stays false, the counter below can tell "no partner at all" from "partners, but no
      // rule met".
      bool eligible = false;
      std::optional<HeadCandidate> best;
      for (std::size_t li : kept) {
        if (li == si || removed(li)) continue;
        auto c = evaluate_pair(si, li, s_tail, s_score, override_active, eligible);
        // Vectors compare element by element, so this keeps the highest rank. Its last element is
        // the index, which differs between partners, so there are no full ties.
        if (c && (!best || best->rank < c->rank)) best = std::move(c);
      }
      if (!best) {
        if (!eligible) bump(rec_, "tailHeadCleanupRejectedByNoLongCandidate");
        continue;
      }
      // Checked for the winner alone. If the content check refuses, the short phrase stays and the
      // runner-up is not tried.
      if (!unique_content_allows_removal(state_, si, "tail_head_cleanup")) continue;
      Json extra = {{"gapSec", r3(best->gap)}, {"mode", best->mode}};
      if (!state_.remove_phrase(static_cast<long long>(si), "tail_head_cleanup", best->mode,
                                static_cast<long long>(best->long_idx), extra)) {
        continue;
      }
      bump(rec_, "removed");
      if (best->mode == "tail_suffix_longer") {
        bump(rec_, "tailRemoved");
      } else {
        bump(rec_, "headRemoved");
        if (best->mode == "head_prefix_longer_relaxed") {
          bump(rec_, "headRelaxedRemoved");
          // Counts completed removals and not candidates; head_mode reads it for the cap, so the
          // relaxed rule closes for later phrases once the cap is reached.
          ++relaxed_removals_;
        } else if (best->mode == "head_prefix_longer_chain") {
          bump(rec_, "headChainRemoved");
        } else if (best->mode == "head_prefix_longer_lemma") {
          bump(rec_, "headLemmaRemoved");
        }
      }
      bump_reason(rec_, best->mode);
      if (best->override_used) bump(rec_, "tailHeadCleanupSingletonOverrideUsed");
      append_capped(rec_, "samples", best->record, 12);
    }
  }

 private:
  bool removed(std::size_t i) const { return state_.is_removed(static_cast<long long>(i)); }

  // A short phrase S before (head) or after (tail) a longer phrase L, and the measures that
  // decide whether S is a false start or a trailing repeat of L.
  struct PairMeasures {
    // Filled in two stages: place_pair sets the side, gap, word counts and override, then
    // measure_pair the rest. The mode methods read both, so they must not be called before
    // measure_pair.
    std::size_t si = 0, li = 0;
    bool head = false;
    double gap = 0.0;
    bool override_used = false;
    long long s_words = 0, l_words = 0;
    double s_score = 0.0, l_score = 0.0;
    // Pointers that are not owned. Both are set before any rule runs: s_tail by evaluate_pair,
    // l_tail by measure_pair.
    const TailCompletionInfo* s_tail = nullptr;
    const TailCompletionInfo* l_tail = nullptr;
    double overlap = 0.0, bigram = 0.0, score = 0.0, contain = 0.0;
    std::optional<double> sim;
    PrefixChainStats prefix;
    SuffixChainStats suffix;
    std::size_t unique = 0;  // informative tokens of S that L lacks
    // True if L has informative tokens that S lacks, meaning the restart went on to say more. The
    // lemma rule insists on it.
    bool long_has_new_info = false;
    bool lemma_exception = false;
    bool exact_single_head = false;
    // True only if a similarity exists and lies below the minimum; missing vectors do not count
    // against a pair.
    bool sim_below = false;
  };

  // Where L lies against S (before it within the head gap, or after it within the tail gap) and
  // whether L is long enough, a singleton override allowing; `eligible` once a pair gets past that.
  bool place_pair(PairMeasures& m, bool override_active, bool& eligible) {
    // With S at 10.0 to 11.0, an L starting at 12.5 makes S a head with a gap of 1.5, within the
    // default 5.5. An L ending at 8.0 makes S a tail with a gap of 2.0, within 4.0. Phrases that
    // overlap in time are no pair for this pass.
    const Phrase& S = state_.phrases[m.si];
    const Phrase& L = state_.phrases[m.li];
    if (L.start >= S.end) {
      m.gap = L.start - S.end;
      if (m.gap > s_.head_max_gap_sec) return false;
      m.head = true;
    } else if (S.start >= L.end) {
      m.gap = S.start - L.end;
      if (m.gap > s_.tail_max_gap_sec) return false;
    } else {
      return false;
    }
    m.s_words = words_of(S);
    m.l_words = words_of(L);
    // L has to have more words than S. Equal length is let in for heads while the lemma rule is
    // on, as a restart may replace words instead of adding any.
    if (m.l_words < m.s_words || (m.l_words == m.s_words && !(m.head && s_.head_lemma_enabled))) return false;
    // With defaults, L needs 4 words, but for a broken single word min(4, 3) = 3 are enough. The
    // min keeps the override from asking for more than the normal limit does.
    if (m.l_words < s_.min_long_words) {
      const bool override_applies = override_active && (!s_.singleton_override_head_only || m.head);
      if (!override_applies ||
          m.l_words < std::min(s_.min_long_words, s_.singleton_override_min_long_words)) {
        return false;
      }
      m.override_used = true;
    }
    // Set to true here and never back to false, as the flag speaks for all partners of S together.
    eligible = true;
    return true;
  }

  // Works out the measures in order of dependence: the flags at the end use the gap and side from
  // place_pair and the containment, prefix and similarity found just before.
  void measure_pair(PairMeasures& m) {
    const std::size_t si = m.si, li = m.li;
    const TokenList& st = tokens_[si];
    const TokenList& lt = tokens_[li];
    // Passes the stored sets along, so they need not be rebuilt for each pair.
    const auto gate = lexical_gate_stats(st, lt, gate_, &sets_[si], &sets_[li]);
    m.overlap = common::to_float(gate.second["overlapRatio"], 0.0);
    m.bigram = ngram_overlap_ratio(st, lt, 2);
    const auto [score, detail] = hybrid_partial_score(st, lt, Json(0.0), &sets_[si], &sets_[li]);
    m.score = score;
    m.contain = common::to_float(detail["containTok"], 0.0);
    m.sim = phase_similarity(state_.vectors, si, li);
    m.prefix = prefix_chain_stats(st, lt, 2);
    m.suffix = suffix_chain_stats_local(st, lt, 2);
    m.l_tail = &state_.tails.tail_completion_info(static_cast<long long>(li));
    m.l_score = state_.tails.tail_quality_score_info(static_cast<long long>(li)).score;
    const TokenSet missing = info_[si].difference(info_[li]);
    m.unique = missing.size();
    m.long_has_new_info = !info_[li].difference(info_[si]).empty();
    // Lets a head with words of its own go if it clearly opens like L. With defaults that means at
    // most 4 words, a gap up to min(5.5, 3.2) = 3.2 s, two prefix matches even though the rule
    // itself asks for one, and containment of at least max(0.3, 0.33 - 0.04) = 0.3.
    m.lemma_exception = m.head && s_.head_lemma_enabled && m.s_words <= s_.head_lemma_max_short_words &&
                        m.gap <= std::min(s_.head_max_gap_sec, s_.head_lemma_max_gap_sec) &&
                        m.prefix.matches >= std::max<long long>(2, s_.head_lemma_min_prefix_tokens) &&
                        m.contain + kEps >= std::max(0.3, s_.head_lemma_min_contain_tok - 0.04);
    // A single word that L contains and that stands right before it, within 1.2 s by default. The
    // base head rule accepts it without a good partial score.
    m.exact_single_head = m.s_words == 1 && m.head && m.contain >= 0.99 && m.gap <= s_.single_word_gap_sec;
    m.sim_below = m.sim && *m.sim < s_.semantic_min - kEps;
  }

  // A short phrase of several words with content L lacks stays, unless it is a head that the
  // lemma exception covers or whose only extra word is a noisy last one.
  bool keeps_unique_content(const PairMeasures& m) const {
    // Single words are not protected here; for them the content check in run has the last word.
    if (m.unique == 0 || m.s_words <= 1) return false;
    const TokenList& st = tokens_[m.si];
    bool tail_noise = false;
    const std::string last_norm = normalize_token(st.back());
    // Treats the last word as noise if S ends poorly, L ends a little better and the opening
    // agrees. With defaults that is a score of at most 0.35 for S, at least 0.04 more for L, a
    // prefix ratio from 0.5 and containment from 0.65.
    if (m.head && !last_norm.empty() && m.s_score <= 0.35 &&
        m.l_score >= m.s_score + s_.head_lemma_tail_score_delta_min &&
        m.prefix.ratio >= std::max(0.5, s_.head_prefix_ratio_min - 0.1) &&
        m.contain >= std::max(0.5, s_.contain_tok_min - 0.1)) {
      tail_noise = true;
      // Every word except the last must occur in L. With S = a b c and an L that has a and b, the
      // c counts as noise; if b were missing too, S would stay.
      for (const auto& t : st) {
        const std::string n = normalize_token(t);
        if (!sets_[m.li].contains(n) && n != last_norm) {
          tail_noise = false;
          break;
        }
      }
    }
    // Both ways out are for heads. A trailing phrase of several words with content of its own is
    // kept in every case.
    return !(m.head && (m.lemma_exception || tail_noise));
  }

  // The rule a false start before L meets: the base prefix rule, or its relaxed, chain or lemma
  // form; none when it meets no rule.
  std::optional<std::string> head_mode(const PairMeasures& m) {
    // All four rules are worked out first and then tried from strict to loose, so the mode names
    // the strictest one that holds. This also spares the relaxed cap, which is not used up by a
    // pair that meets the base rule.
    const Phrase& S = state_.phrases[m.si];
    const Phrase& L = state_.phrases[m.li];
    const TailCompletionInfo& s_tail = *m.s_tail;
    const TailCompletionInfo& l_tail = *m.l_tail;
    const std::optional<double>& sim = m.sim;
    const double s_score = m.s_score, l_score = m.l_score, gap = m.gap, contain = m.contain, score = m.score;
    const long long s_words = m.s_words;
    // s_low asks whether S looks broken off, l_better whether L is the better take; each rule
    // brings its own limits. A complete tail on L is enough for l_better whatever the scores.
    auto s_low = [&](double max_score) { return low_quality_tail(s_tail) || s_score <= max_score; };
    auto l_better = [&](double delta) { return l_tail.complete_tail || l_score >= s_score + delta; };
    // A missing similarity does not block this rule. Besides the prefix ratio, one of three
    // supports is needed: containment, partial score or the exact single word.
    const bool base = (!sim || *sim + kEps >= s_.semantic_min) &&
                      m.prefix.ratio >= s_.head_prefix_ratio_min &&
                      (contain >= s_.contain_tok_min || score >= s_.partial_min || m.exact_single_head);
    const bool relaxed_quality =
        s_low(s_.head_relaxed_low_quality_tail_score_max) && l_better(s_.head_relaxed_tail_score_delta_min);
    // With the early-only option on, both phrases must start within the first 24 s by default;
    // otherwise the position does not matter.
    const bool early_ok =
        !s_.head_relaxed_early_only_enabled ||
        (S.start <= s_.head_relaxed_early_window_sec && L.start <= s_.head_relaxed_early_window_sec);
    const bool under_cap = relaxed_removals_ < s_.head_relaxed_max_removals;
    // Unlike the other three rules, this one demands a similarity. The partial score needs max(0,
    // 0.6 - 0.05) = 0.55 by default, and the gap limit is min(5.5, 6.5) = 5.5, so raising the
    // relaxed gap alone changes nothing.
    const bool relaxed = s_.head_relaxed_enabled && s_words <= s_.head_relaxed_max_short_words &&
                         gap <= std::min(s_.head_max_gap_sec, s_.head_relaxed_max_gap_sec) && sim &&
                         *sim >= s_.head_relaxed_sem_min &&
                         m.prefix.ratio >= s_.head_relaxed_prefix_ratio_min &&
                         contain >= s_.head_relaxed_contain_tok_min &&
                         score + kEps >= std::max(0.0, s_.partial_min - s_.head_relaxed_partial_eps) &&
                         early_ok && under_cap && relaxed_quality;
    // Counts pairs of fitting quality that the early window or the cap held back, the window
    // first. The other relaxed limits are not looked at, and the chain or lemma rule may still
    // accept the pair, so the counts are not a number of lost removals.
    if (s_.head_relaxed_enabled && !base && relaxed_quality) {
      if (!early_ok) {
        bump(rec_, "headRelaxedEarlyWindowBlocked");
      } else if (!under_cap) {
        bump(rec_, "headRelaxedCapBlocked");
      }
    }
    const bool chain =
        s_.head_chain_enabled && s_words <= s_.head_chain_max_short_words &&
        gap <= std::min(s_.head_max_gap_sec, s_.head_chain_max_gap_sec) &&
        m.prefix.ratio >= s_.head_chain_prefix_ratio_min && contain >= s_.head_chain_contain_tok_min &&
        score + kEps >= s_.head_chain_partial_min && (!sim || *sim + kEps >= s_.head_chain_sem_min) &&
        s_low(s_.head_chain_low_quality_tail_score_max) && l_better(s_.head_chain_tail_score_delta_min);
    // A set smaller than its list means a repeated token: a a b has three tokens but two distinct
    // ones. Such stuttering can stand in for a better tail on L in the lemma rule.
    const bool repeats_token = sets_[m.si].size() < tokens_[m.si].size();
    // The similarity may drop to 0.58 - 0.24 = 0.34 by default, or be missing. In exchange S must
    // have nothing of its own, or fall under the exception, and L must bring something new as well
    // as end better or follow a stutter.
    const bool lemma = s_.head_lemma_enabled && s_words <= s_.head_lemma_max_short_words &&
                       gap <= std::min(s_.head_max_gap_sec, s_.head_lemma_max_gap_sec) &&
                       m.prefix.matches >= s_.head_lemma_min_prefix_tokens &&
                       contain + kEps >= s_.head_lemma_min_contain_tok &&
                       score + kEps >= s_.head_lemma_min_partial &&
                       (!sim || *sim + kEps >= std::max(0.0, s_.semantic_min - 0.24)) &&
                       (m.unique == 0 || m.lemma_exception) && m.long_has_new_info &&
                       (l_tail.complete_tail || l_score >= s_score + s_.head_lemma_tail_score_delta_min ||
                        (repeats_token && m.long_has_new_info));
    if (base) return "head_prefix_longer";
    if (relaxed) return "head_prefix_longer_relaxed";
    if (chain) return "head_prefix_longer_chain";
    if (lemma) return "head_prefix_longer_lemma";
    // Counted when no rule held, so a pair that the chain or lemma rule took despite its low
    // similarity does not show up as rejected.
    if (m.sim_below && !m.exact_single_head) bump(rec_, "tailHeadCleanupRejectedBySimilarity");
    return std::nullopt;
  }

  // A trailing repeat after L: its tokens end L (or L contains them) and it is similar enough.
  std::optional<std::string> tail_mode(const PairMeasures& m) {
    // Three conditions: S ends like L or is fully contained, containment reaches its minimum, and
    // either the partial score is good or S has at most four words with half of its bigrams
    // shared. A similarity that is too low still rejects the pair afterwards.
    const bool holds = (m.suffix.ratio >= s_.tail_suffix_ratio_min || m.contain >= 0.99) &&
                       m.contain >= s_.contain_tok_min &&
                       (m.score >= s_.partial_min || (m.s_words <= 4 && m.bigram >= 0.5));
    if (!holds) return std::nullopt;
    if (m.sim_below) {
      bump(rec_, "tailHeadCleanupRejectedBySimilarity");
      return std::nullopt;
    }
    return "tail_suffix_longer";
  }

  HeadCandidate make_candidate(const PairMeasures& m, const std::string& mode) const {
    const Phrase& S = state_.phrases[m.si];
    const Phrase& L = state_.phrases[m.li];
    HeadCandidate c;
    // The tail side ranks above the head side, so if both fit, S is dropped as a repeat of the
    // phrase before it. After that come higher containment, score and chain ratio, then the
    // smaller gap, the longer phrase and the higher index.
    c.rank = {m.head ? 0.0 : 1.0,
              r3(m.contain),
              r3(m.score),
              r3(m.head ? m.prefix.ratio : m.suffix.ratio),
              -r3(m.gap),
              static_cast<double>(m.l_words),
              static_cast<double>(m.li)};
    c.long_idx = m.li;
    c.mode = mode;
    c.gap = m.gap;
    c.override_used = m.override_used;
    c.record = Json{{"shortIndex", static_cast<long long>(m.si)},
                    {"longIndex", static_cast<long long>(m.li)},
                    {"reason", mode},
                    {"gapSec", r3(m.gap)},
                    {"semantic", opt3(m.sim)},
                    {"overlapRatio", r3(m.overlap)},
                    {"ngram2", r3(m.bigram)},
                    {"partialScore", r3(m.score)},
                    {"containTok", r3(m.contain)},
                    {"prefixRatio", r3(m.prefix.ratio)},
                    {"suffixRatio", r3(m.suffix.ratio)},
                    {"shortTailQualityScore", r3(m.s_score)},
                    {"longTailQualityScore", r3(m.l_score)},
                    {"singletonOverrideUsed", m.override_used},
                    {"shortWords", m.s_words},
                    {"longWords", m.l_words},
                    {"shortText", text_head(S.text, 140)},
                    {"longText", text_head(L.text, 140)}};
    return c;
  }

  // The pair (S, L) as a removal candidate for S: placed, measured, then judged by the head or
  // the tail rules.
  std::optional<HeadCandidate> evaluate_pair(std::size_t si, std::size_t li, const TailCompletionInfo& s_tail,
                                             double s_score, bool override_active, bool& eligible) {
    // The order saves work and keeps the counters clear: checkedPairs rises only for pairs that
    // are placed and have tokens, and the unique-content test runs before the rules, so a
    // protected phrase does not touch their counters.
    PairMeasures m;
    m.si = si;
    m.li = li;
    m.s_tail = &s_tail;
    m.s_score = s_score;
    if (!place_pair(m, override_active, eligible)) return std::nullopt;
    if (tokens_[li].empty()) return std::nullopt;
    bump(rec_, "checkedPairs");
    measure_pair(m);
    if (keeps_unique_content(m)) return std::nullopt;
    const std::optional<std::string> mode = m.head ? head_mode(m) : tail_mode(m);
    if (!mode) return std::nullopt;
    return make_candidate(m, *mode);
  }

  SemanticState& state_;
  Json& rec_;
  // A reference as well: the settings must stay alive while run works, which the local variable in
  // run_cleanup_phase provides.
  const TailHeadSettings& s_;
  LexicalGateSettings gate_;
  std::vector<TokenList> tokens_;
  std::vector<TokenSet> sets_;
  std::vector<TokenSet> info_;
  // Belongs to one object and so to one run of the pass; a new run starts again from 0.
  long long relaxed_removals_ = 0;
};

// ---- clause continuity rescue ---------------------------------------------------------------

struct RescueSettings {
  bool enabled = true;
  // Largest silence allowed on each side; the similarity, overlap and bigram limits below are
  // maximums, because a phrase that resembles a neighbour is a repeat and should stay out.
  double max_gap_sec = 0.9;
  long long min_words = 2;
  double min_duration_sec = 0.32, max_semantic = 0.55, max_overlap_ratio = 0.42, max_ngram2 = 0.22;
  bool require_prev_incomplete = false;
  long long sample_limit = 12;
};

// The word minimum is at least 1 and the gap at least 0. A sample limit of 0 is valid and means
// counting without keeping samples.
RescueSettings read_rescue_settings(const Json& o) {
  RescueSettings s;
  s.enabled = setting_flag(o, "retakeClauseContinuityProtectEnabled", true);
  s.max_gap_sec = std::max(0.0, setting_float(o, "retakeClauseContinuityMaxGapSec", 0.9));
  s.min_words = std::max<long long>(1, setting_int(o, "retakeClauseContinuityMinWords", 2));
  s.min_duration_sec = setting_float(o, "retakeClauseContinuityMinDurationSec", 0.32);
  s.max_semantic = clamp01(setting_float(o, "retakeClauseContinuityMaxSemantic", 0.55));
  s.max_overlap_ratio = clamp01(setting_float(o, "retakeClauseContinuityMaxOverlapRatio", 0.42));
  s.max_ngram2 = clamp01(setting_float(o, "retakeClauseContinuityMaxNgram2", 0.22));
  s.require_prev_incomplete = setting_flag(o, "retakeClauseContinuityRequirePrevIncomplete", false);
  s.sample_limit = std::max<long long>(0, setting_int(o, "retakeClauseContinuitySampleLimit", 12));
  return s;
}

// A separate counter for each reason of rejection; the rescue stops at the first one that applies,
// so a phrase adds to at most one of them.
Json new_rescue_record(const RescueSettings& s) {
  Json rec = Json{{"enabled", s.enabled}};
  for (const char* key : {"considered", "rescued", "rejectedBySpan", "rejectedByWords", "rejectedByDuration",
                          "rejectedByGap", "rejectedByPrevTail", "rejectedBySimilarity"}) {
    rec[key] = 0;
  }
  rec["samples"] = Json::array();
  rec["thresholds"] = Json{{"maxGapSec", r3(s.max_gap_sec)},
                           {"minWords", s.min_words},
                           {"minDurationSec", r3(s.min_duration_sec)},
                           {"maxSemantic", r3(s.max_semantic)},
                           {"maxOverlapRatio", r3(s.max_overlap_ratio)},
                           {"maxNgram2", r3(s.max_ngram2)},
                           {"requirePrevIncomplete", s.require_prev_incomplete},
                           {"sampleLimit", s.sample_limit}};
  return rec;
}

// Puts a removed phrase back and withdraws its provenance: out of the seen map (so a later pass
// may record it again), one less for the pass that removed it, and out of the samples.
bool put_back(SemanticState& state, long long idx) {
  RemovalProvenanceLog& log = state.phrase_removal_provenance;
  const Json* payload = log.payload(idx);
  // The pass name is copied and the count read before the restore, which may change the log. The
  // payload pointer must not be used after that call.
  const std::string pass =
      payload ? common::plain_text(common::member(*payload, "removedByPass")) : std::string();
  const long long count_before =
      pass.empty() ? 0 : common::to_int(common::member(log.counts_by_pass, pass), 0);
  // If the phrase cannot be restored, the log is left untouched and the caller counts no rescue.
  if (!state.restore_phrase(idx)) return false;
  // The state's restore may already have withdrawn the count and the samples; do only what is left.
  if (!pass.empty() && log.counts_by_pass.contains(pass) &&
      common::to_int(log.counts_by_pass[pass], 0) == count_before && count_before > 0) {
    log.counts_by_pass[pass] = count_before - 1;
  }
  // Rebuilds the list without the entries for this phrase. A sample without a phraseIndex reads as
  // -1, which matches no phrase, and so is kept.
  if (log.samples.is_array()) {
    Json kept = Json::array();
    for (auto& sample : log.samples) {
      if (common::to_int(common::member(sample, "phraseIndex"), -1) != idx) kept.push_back(std::move(sample));
    }
    log.samples = std::move(kept);
  }
  return true;
}

// Looks at every phrase that is removed by now, whichever pass took it out, and restores those
// that sit closely between two kept phrases and resemble neither. Such a phrase is likely the
// middle of a sentence and not a retake.
void run_clause_continuity_rescue(SemanticState& state, Json& rec, const RescueSettings& s) {
  const std::size_t n = state.phrases.size();
  const bool morph = phase_use_morph(state.options);
  const LexicalGateSettings gate = LexicalGateSettings::from(state.options);
  // Spans do not depend on the removed flags, so they can be worked out once, although the flags
  // change during the loop.
  std::vector<std::optional<Span>> spans(n);
  for (std::size_t i = 0; i < n; ++i) spans[i] = phrase_time(state.phrases[i]);

  for (std::size_t ci = 0; ci < n; ++ci) {
    // Read live: a phrase rescued earlier in this loop is kept again and can serve as a neighbour
    // for the ones after it, so the result depends on the index order.
    if (!state.is_removed(static_cast<long long>(ci))) continue;
    const Phrase& C = state.phrases[ci];
    bump(rec, "considered");
    if (words_of(C) < s.min_words) {
      bump(rec, "rejectedByWords");
      continue;
    }
    if (C.duration + 1e-9 < s.min_duration_sec) {
      bump(rec, "rejectedByDuration");
      continue;
    }
    const auto& c_span = spans[ci];
    // Written as not greater than zero, so a span of no length, a reversed one and one that is not
    // a number are all refused.
    if (!c_span || !(c_span->end - c_span->start > 0)) {
      bump(rec, "rejectedBySpan");
      continue;
    }
    // Nearest kept neighbours by time, not by index: the latest end at or before C and the
    // earliest start at or after its end. Kept phrases that overlap C are neither. The strict
    // comparisons keep the lower index on equal times.
    std::optional<std::size_t> prev, next;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == ci || state.is_removed(static_cast<long long>(j)) || !spans[j]) continue;
      if (spans[j]->end <= c_span->start && (!prev || spans[j]->end > spans[*prev]->end)) prev = j;
      if (spans[j]->start >= c_span->end && (!next || spans[j]->start < spans[*next]->start)) next = j;
    }
    // Both sides are needed, so a phrase with no kept phrase before or after it is not brought
    // back.
    if (!prev || !next) {
      bump(rec, "rejectedBySpan");
      continue;
    }
    const double gap_prev = std::max(0.0, c_span->start - spans[*prev]->end);
    const double gap_next = std::max(0.0, spans[*next]->start - c_span->end);
    // With C at 10.2 to 11.0, a neighbour ending at 9.8 and one starting at 11.5, the gaps are 0.4
    // and 0.5, and both are within the default 0.9. One gap that is too long is enough to refuse.
    if (gap_prev > s.max_gap_sec || gap_next > s.max_gap_sec) {
      bump(rec, "rejectedByGap");
      continue;
    }
    if (s.require_prev_incomplete &&
        !state.tails.tail_completion_info(static_cast<long long>(*prev)).incomplete_tail) {
      bump(rec, "rejectedByPrevTail");
      continue;
    }
    // Holds the strongest resemblance to either neighbour, so C has to differ from both. The
    // similarity stays empty when no vectors are available and then rejects nothing, while the
    // token measures still count.
    std::optional<double> max_sim;
    double max_overlap = 0.0, max_bigram = 0.0;
    const TokenList c_tokens = phase_tokens(C, morph);
    for (std::size_t nb : {*prev, *next}) {
      const TokenList nb_tokens = phase_tokens(state.phrases[nb], morph);
      if (c_tokens.empty() || nb_tokens.empty()) continue;
      const auto g = lexical_gate_stats(c_tokens, nb_tokens, gate);
      max_overlap = std::max(max_overlap, common::to_float(g.second["overlapRatio"], 0.0));
      max_bigram = std::max(max_bigram, ngram_overlap_ratio(c_tokens, nb_tokens, 2));
      if (const auto sim = phase_similarity(state.vectors, ci, nb))
        max_sim = std::max(max_sim.value_or(*sim), *sim);
    }
    // Any single measure above its limit is enough to leave C out. A value equal to the limit
    // still passes.
    if ((max_sim && *max_sim > s.max_semantic) || max_overlap > s.max_overlap_ratio ||
        max_bigram > s.max_ngram2) {
      bump(rec, "rejectedBySimilarity");
      continue;
    }
    if (!put_back(state, static_cast<long long>(ci))) continue;
    bump(rec, "rescued");
    if (static_cast<long long>(rec["samples"].size()) < s.sample_limit) {
      rec["samples"].push_back(Json{{"rescuedIndex", static_cast<long long>(ci)},
                                    {"prevIndex", static_cast<long long>(*prev)},
                                    {"nextIndex", static_cast<long long>(*next)},
                                    {"gapPrevSec", r3(gap_prev)},
                                    {"gapNextSec", r3(gap_next)},
                                    {"maxSemanticToNeighbors", opt3(max_sim)},
                                    {"maxOverlapRatioToNeighbors", r3(max_overlap)},
                                    {"maxNgram2ToNeighbors", r3(max_bigram)},
                                    {"text", text_head(C.text, 160)},
                                    {"prevText", text_head(state.phrases[*prev].text, 120)},
                                    {"nextText", text_head(state.phrases[*next].text, 120)}});
    }
  }
}

}  // namespace

// Turns the options into the record that StubSuppression reads its settings from and writes its
// counters to. The numbers are stored without the clamps, so the record can show minLongWords as 3
// while the pass works with 4.
Json build_stub_suppression_record(const Json& options) {
  Json rec = Json::object();
  for (const StubSettingRow& setting : kStubSettings) {
    switch (setting.kind) {
      case Kind::Flag:
        rec[setting.name] = setting_flag(options, setting.option, setting.fallback != 0);
        break;
      case Kind::Int:
        rec[setting.name] = setting_int(options, setting.option, static_cast<long long>(setting.fallback));
        break;
      case Kind::Float: {
        double fallback = setting.fallback;
        // This setting has a two-step fallback: its own option, then retakeWindowSec, then the
        // 22.0 from the table.
        if (std::string(setting.name) == "prefixWindowSec")
          fallback = setting_float(options, "retakeWindowSec", fallback);
        rec[setting.name] = setting_float(options, setting.option, fallback);
        break;
      }
    }
  }
  // Set by the record itself and not by an option. read_stub_settings reads it back, so a record
  // prepared in advance can turn the guard off.
  rec["contentCoverageGuardEnabled"] = true;
  for (const char* key : {"considered", "prefixConsidered", "prefixMatched", "stopwordTailConsidered",
                          "stopwordTailMatched", "contentCoverageGuardBlocked"}) {
    rec[key] = 0;
  }
  rec["contentCoverageGuardSamples"] = Json::array();
  rec["removed"] = 0;
  rec["reasons"] = Json::object();
  rec["samples"] = Json::array();
  return rec;
}

// Builds the record for the tie-last pass. The pass takes enabled and maxRemovals back from it,
// but reads its thresholds from the options again, so changing the thresholds in the record has no
// effect.
Json build_tie_last_hc_stats(const Json& options) {
  const TieLastSettings s = read_tie_last_settings(options);
  return Json{{"enabled", setting_flag(options, "retakeTieLastHighConfidencePassEnabled", true)},
              {"maxRemovals",
               std::max<long long>(0, setting_int(options, "retakeTieLastHighConfidenceMaxRemovals", 6))},
              {"removed", 0},
              {"removedAltNoPartial", 0},
              {"checkedPairs", 0},
              {"samples", Json::array()},
              {"thresholds", Json{{"semanticMin", r3(s.sem_min)},
                                  {"overlapRatioMin", r3(s.overlap_min)},
                                  {"ngram2Min", r3(s.ngram2_min)},
                                  {"partialMin", r3(s.partial_min)},
                                  {"lengthRatioMin", r3(s.length_min)},
                                  {"minWords", s.min_words},
                                  {"maxGapSec", r3(s.max_gap_sec)},
                                  {"altNoPartialEnabled", s.alt_enabled},
                                  {"altSemanticMin", r3(s.alt_sem_min)},
                                  {"altOverlapRatioMin", r3(s.alt_overlap_min)},
                                  {"altNgram2Min", r3(s.alt_ngram2_min)},
                                  {"altLengthRatioMin", r3(s.alt_length_min)},
                                  {"altMinWords", std::max<long long>(3, s.alt_min_words)}}}};
}

// The order is part of the result: each removing pass sees only what the one before left, and the
// rescue judges their removals with the kept neighbours then in place.
void run_cleanup_phase(SemanticState& state) {
  Json& stub = state_record(state, "stub_suppression");
  // A record that is already an object is used as it stands, with its settings, and the counters
  // go on from the values in it. Anything else is replaced by a fresh record from the options.
  if (!stub.is_object()) stub = build_stub_suppression_record(state.options);
  StubSuppression(state, stub).run();

  Json& tie = state_record(state, "tie_last_hc_stats");
  if (!tie.is_object()) tie = build_tie_last_hc_stats(state.options);
  run_tie_last_pass(state, tie);

  const TailHeadSettings th = read_tail_head_settings(state.options);
  const bool th_enabled = setting_flag(state.options, "retakeTailHeadCleanupEnabled", true);
  // Built anew on each call and stored even when the pass is off, so the statistics then show
  // enabled as false with counters at 0 instead of lacking the entry.
  Json th_rec = new_tail_head_record(th_enabled, th);
  if (th_enabled) TailHeadCleanup(state, th_rec, th).run();
  // Moved into the state after the pass has finished, since the pass writes to the local record by
  // reference.
  state.values["tail_head_cleanup_stats"] = std::move(th_rec);

  const RescueSettings rs = read_rescue_settings(state.options);
  Json rs_rec = new_rescue_record(rs);
  // Must stay behind the three removing passes: run earlier, it would miss their removals, and a
  // phrase it had put back could be taken out again.
  if (rs.enabled) run_clause_continuity_rescue(state, rs_rec, rs);
  state.values["clause_continuity_rescue_stats"] = std::move(rs_rec);
  // True when the rescue step was enabled, even if it restored nothing, and null otherwise.
  state.values["phrase_bounds_local"] = rs.enabled ? Json(true) : Json();
}

}  // namespace sonotrim::cleaner
