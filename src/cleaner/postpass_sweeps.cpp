/*
 * Removes phrases that a later, fuller phrase repeats, in up to three sweeps: near-complete
 * duplicates, lone short phrases matched by their letters, and short fragments. Sweeps first
 * builds comparison forms for all phrases; each sweep then walks the phrases still kept, measures
 * later ones within a time gap and removes the earlier phrase in favour of its partner. A removal
 * goes through the unique-content check and marks the phrase in the shared state, so later steps
 * and sweeps see it. Counters are collected in the pass2_stats record of that state.
 */
#include "cleaner/postpass_sweeps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cleaner/lexical.hpp"
#include "cleaner/phase_support.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/settings.hpp"
#include "cleaner/unique_content.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

// Slack for threshold comparisons, so that a ratio meant to equal its limit isn't lost to
// rounding.
constexpr double kEps = 1e-6;

bool at_least(double value, double minimum) {
  return value + kEps >= minimum;
}
bool at_most(double value, double maximum) {
  return value <= maximum + kEps;
}

// Whether a fragment's last token is the same word as a token of the longer take: one begins or
// ends with the other, or they match character by character. A token shorter than three letters
// ("a", "in", "и") sits inside or at the start of most words, so it only counts when equal.
bool tail_tokens_alike(const std::string& fragment_last, const std::string& token) {
  if (fragment_last == token) return true;
  // Lengths are counted in characters, not bytes, so the limit works alike for Latin and Cyrillic
  // words. Past this point a cut-off word matches its full form: "cut" agrees with "cutting"
  // because one begins the other.
  if (std::min(common::char_length(fragment_last), common::char_length(token)) < 3) return false;
  return common::starts_with(token, fragment_last) || common::ends_with(token, fragment_last) ||
         common::starts_with(fragment_last, token) || at_least(char_fuzzy_ratio(fragment_last, token), 0.72);
}

void bump(Json& record, const char* key) {
  // Indexing creates a missing key as null, and null or another non-number counts as 0, so the
  // first bump gives 1.
  Json& slot = record[key];
  slot = (slot.is_number() ? slot.get<long long>() : 0) + 1;
}

std::string spaced_chars(std::string_view text) {
  // Splitting into code points keeps a multi-byte letter whole. "abc" becomes "a b c", with each
  // letter standing as a word of its own.
  const std::u32string chars = common::to_u32(text);
  std::u32string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i) out.push_back(U' ');
    out.push_back(chars[i]);
  }
  return common::to_utf8(out);
}

// The thresholds of the sweeps after defaults, clamping and floors, read once so that the inner
// loops needn't look options up by name.
struct Settings {
  // Latest full duplicate sweep.
  bool latest_on;
  long long latest_min_words;
  double latest_max_gap, latest_min_overlap, latest_min_partial, latest_min_contain, latest_min_ngram2;
  double latest_min_prefix, latest_min_semantic, latest_min_later_words_ratio;
  bool latest_require_complete;
  // Singleton glued bridge and the noise stub.
  bool glued_on;
  long long glued_max_short_words, glued_min_long_words, glued_min_word_adv;
  double glued_max_gap, glued_min_fuzzy;
  long long glued_min_common, glued_min_short_chars;
  bool glued_require_complete;
  // This score limit and the one for the noise stub are taken as configured, without clamping to
  // the range 0 to 1.
  double glued_max_short_tail_score;
  bool noise_on;
  long long noise_max_short_words;
  double noise_max_duration, noise_max_tail_score, noise_max_gap;
  long long noise_min_long_words;
  double noise_min_fuzzy;
  long long noise_min_common;
  bool noise_require_complete;
  // Short fragment late sweep.
  bool frag_on;
  long long frag_max_short_words, frag_min_long_words;
  double frag_max_gap, frag_min_overlap, frag_min_partial, frag_min_contain, frag_min_ngram2;
  long long frag_min_prefix_tokens;
  double frag_min_semantic;
  bool frag_require_complete;
  bool cross_on;
  long long cross_max_short_words;
  double cross_min_overlap, cross_min_partial, cross_min_contain, cross_min_semantic;
  bool glued_fallback_on;
  long long gf_max_short_words, gf_min_long_words;
  double gf_max_gap, gf_min_semantic, gf_min_fuzzy;
  long long gf_min_common;
};

Settings read_settings(const Json& o, bool full_pipeline) {
  auto f = [&](const char* key, double fallback) { return setting_float(o, key, fallback); };
  // The helpers decide what a bad setting can do: ratios are forced into 0 to 1, gaps can't be
  // negative, and integers are raised to a floor. A latest-duplicate minimum of 2 words, for
  // example, is raised to 3.
  auto ratio = [&](const char* key, double fallback) { return clamp01(setting_float(o, key, fallback)); };
  auto gap = [&](const char* key, double fallback) { return std::max(0.0, setting_float(o, key, fallback)); };
  auto i = [&](const char* key, long long fallback, long long floor) {
    return std::max(floor, setting_int(o, key, fallback));
  };
  auto flag = [&](const char* key) { return setting_flag(o, key, true); };
  Settings s{};
  s.latest_on = flag("retakeLatestFullDuplicateSweepEnabled");
  s.latest_min_words = i("retakeLatestFullDuplicateMinWords", 5, 3);
  s.latest_max_gap = gap("retakeLatestFullDuplicateMaxGapSec", 14.0);
  s.latest_min_overlap = ratio("retakeLatestFullDuplicateMinOverlapRatio", 0.68);
  s.latest_min_partial = ratio("retakeLatestFullDuplicateMinPartialScore", 0.16);
  s.latest_min_contain = ratio("retakeLatestFullDuplicateMinContainTok", 0.68);
  s.latest_min_ngram2 = ratio("retakeLatestFullDuplicateMinNgram2", 0.34);
  s.latest_min_prefix = ratio("retakeLatestFullDuplicateMinPrefixRatio", 0.36);
  s.latest_min_semantic = ratio("retakeLatestFullDuplicateMinSemantic", 0.35);
  s.latest_min_later_words_ratio = ratio("retakeLatestFullDuplicateMinLaterWordsRatio", 0.68);
  s.latest_require_complete = flag("retakeLatestFullDuplicateRequireLaterCompleteTail");

  // The singleton bridge, the noise stub, the cross-group bridge and the glued fallback need the
  // full pipeline besides their own flag; the other two sweeps depend on their flag alone.
  s.glued_on = full_pipeline && flag("retakeSingletonGluedBridgeEnabled");
  s.glued_max_short_words = i("retakeSingletonGluedBridgeMaxShortWords", 2, 1);
  // The floor ties the two limits together so that a partner is longer than any phrase accepted as
  // short. If the short limit is set to 5, the long one is at least 6, whatever its own setting
  // says.
  s.glued_min_long_words = i("retakeSingletonGluedBridgeMinLongWords", 4, s.glued_max_short_words + 1);
  s.glued_min_word_adv = i("retakeSingletonGluedBridgeMinWordAdv", 2, 1);
  s.glued_max_gap = gap("retakeSingletonGluedBridgeMaxGapSec", 12.0);
  s.glued_min_fuzzy = ratio("retakeSingletonGluedBridgeMinFuzzy", 0.64);
  s.glued_min_common = i("retakeSingletonGluedBridgeMinCommonChars", 5, 3);
  s.glued_min_short_chars = i("retakeSingletonGluedBridgeMinShortChars", 7, 5);
  s.glued_require_complete = flag("retakeSingletonGluedBridgeRequireLaterCompleteTail");
  s.glued_max_short_tail_score = f("retakeSingletonGluedBridgeMaxShortTailScore", 0.36);
  // The noise stub is tried inside the singleton bridge, so it has no effect when that sweep is
  // off.
  s.noise_on = full_pipeline && flag("retakeSingletonNoiseStubEnabled");
  s.noise_max_short_words = i("retakeSingletonNoiseStubMaxShortWords", 1, 1);
  s.noise_max_duration = gap("retakeSingletonNoiseStubMaxDurationSec", 1.4);
  s.noise_max_tail_score = f("retakeSingletonNoiseStubMaxTailScore", 0.36);
  s.noise_max_gap = gap("retakeSingletonNoiseStubMaxGapSec", 10.0);
  s.noise_min_long_words = i("retakeSingletonNoiseStubMinLongWords", 3, s.noise_max_short_words + 1);
  s.noise_min_fuzzy = ratio("retakeSingletonNoiseStubMinFuzzy", 0.44);
  s.noise_min_common = i("retakeSingletonNoiseStubMinCommonChars", 4, 2);
  s.noise_require_complete = flag("retakeSingletonNoiseStubRequireLaterCompleteTail");

  s.frag_on = flag("retakeShortFragmentLateSweepEnabled");
  s.frag_max_short_words = i("retakeShortFragmentLateSweepMaxShortWords", 4, 1);
  s.frag_min_long_words = i("retakeShortFragmentLateSweepMinLongWords", 5, 2);
  s.frag_max_gap = gap("retakeShortFragmentLateSweepMaxGapSec", 14.0);
  s.frag_min_overlap = ratio("retakeShortFragmentLateSweepMinOverlapRatio", 0.3);
  s.frag_min_partial = ratio("retakeShortFragmentLateSweepMinPartialScore", 0.08);
  s.frag_min_contain = ratio("retakeShortFragmentLateSweepMinContainTok", 0.3);
  // With the default of 0 the bigram check passes for any ratio; it starts to filter when a higher
  // value is set.
  s.frag_min_ngram2 = ratio("retakeShortFragmentLateSweepMinNgram2", 0.0);
  s.frag_min_prefix_tokens = i("retakeShortFragmentLateSweepMinPrefixTokens", 1, 1);
  s.frag_min_semantic = ratio("retakeShortFragmentLateSweepMinSemantic", 0.25);
  s.frag_require_complete = flag("retakeShortFragmentLateSweepRequireLaterCompleteTail");
  s.cross_on = full_pipeline && flag("retakeShortFragmentCrossGroupBridgeEnabled");
  s.cross_max_short_words = i("retakeShortFragmentCrossGroupMaxShortWords", 6, 3);
  s.cross_min_overlap = ratio("retakeShortFragmentCrossGroupMinOverlapRatio", 0.4);
  s.cross_min_partial = ratio("retakeShortFragmentCrossGroupMinPartialScore", 0.1);
  s.cross_min_contain = ratio("retakeShortFragmentCrossGroupMinContainTok", 0.34);
  s.cross_min_semantic = ratio("retakeShortFragmentCrossGroupMinSemantic", 0.22);
  s.glued_fallback_on = full_pipeline && flag("retakeShortFragmentLateSweepGluedFallbackEnabled");
  s.gf_max_short_words = i("retakeShortFragmentLateSweepGluedMaxShortWords", 2, 1);
  s.gf_min_long_words = i("retakeShortFragmentLateSweepGluedMinLongWords", 4, s.gf_max_short_words + 1);
  s.gf_max_gap = gap("retakeShortFragmentLateSweepGluedMaxGapSec", 12.0);
  s.gf_min_semantic = ratio("retakeShortFragmentLateSweepGluedMinSemantic", 0.48);
  s.gf_min_fuzzy = ratio("retakeShortFragmentLateSweepGluedMinFuzzy", 0.52);
  s.gf_min_common = i("retakeShortFragmentLateSweepGluedMinCommonChars", 4, 3);
  return s;
}

// Per-phrase forms the sweeps compare, computed once per run.
struct PhraseView {
  TokenList tokens;  // stemmed or plain per the morph setting, text fallback
  TokenSet token_set;
  TokenList plain_norm;  // plain tokens normalised (empty ones dropped)
  std::string compact;   // plain_norm concatenated
  // Either time can be absent, so valid_time has to be checked before these are dereferenced.
  std::optional<double> start, end;
  bool valid_time = false;
};

// Runs the sweeps over one state. Phrases are addressed by their index, and views_ runs parallel
// to state.phrases; removal marks a phrase instead of erasing it, so indexes stay valid
// throughout. The object holds references into the state and must not outlive it.
class Sweeps {
 public:
  explicit Sweeps(SemanticState& state)
      : state_(state),
        stats_(state.values["pass2_stats"]),
        s_(read_settings(state.options, state.retake_full_pipeline_mode)),
        gate_(LexicalGateSettings::from(state.options)) {
    // stats_ refers to the entry inside the state, so replacing a non-object here replaces it
    // there as well.
    if (!stats_.is_object()) stats_ = Json::object();
    const bool morph = phase_use_morph(state.options);
    views_.resize(state.phrases.size());
    for (std::size_t i = 0; i < state.phrases.size(); ++i) {
      const Phrase& p = state.phrases[i];
      PhraseView& v = views_[i];
      v.tokens = phase_tokens(p, morph);
      v.token_set = TokenSet::of(v.tokens);
      // The plain tokens are read separately because the letter comparisons need the words as
      // spoken, while v.tokens may hold stems.
      for (const auto& t : phase_tokens(p, false)) {
        std::string n = normalize_token(t);
        if (!n.empty()) v.plain_norm.push_back(std::move(n));
      }
      for (const auto& t : v.plain_norm) v.compact += t;
      const PhraseBounds b = phrase_bounds(p);
      v.start = b.first;
      v.end = b.second;
      // The end must lie after the start. A phrase that fails this is neither removed by a sweep
      // nor accepted as a partner.
      v.valid_time = b.first && b.second && *b.second > *b.first;
    }
  }

  void run() {
    for (const char* key :
         {"latestFullDuplicateSweepChecked", "latestFullDuplicateSweepRemoved", "singletonGluedBridgeChecked",
          "singletonGluedBridgeRemoved", "singletonNoiseStubChecked", "singletonNoiseStubRemoved",
          "shortFragmentLateSweepChecked", "shortFragmentLateSweepRemoved",
          "shortFragmentLateSweepGluedAccepted", "shortFragmentLateSweepFuzzyAccepted",
          "shortFragmentCrossGroupBridgeChecked", "shortFragmentCrossGroupBridgeRemoved"}) {
      // Zeroes are written up front so that a sweep that is off or finds nothing still reports its
      // counters. Existing values are kept, which lets counts add up over several runs.
      if (!stats_.contains(key)) stats_[key] = 0;
    }
    // The order matters because each sweep starts from the phrases the previous ones left: a
    // fragment can no longer be matched to a long phrase that was itself removed as a duplicate.
    if (s_.latest_on) latest_full_duplicate_sweep();
    if (s_.glued_on) singleton_glued_bridge();
    if (s_.frag_on) short_fragment_late_sweep();
  }

 private:
  bool removed(std::size_t i) const { return state_.is_removed(static_cast<long long>(i)); }
  long long words(std::size_t i) const { return state_.phrases[i].word_count; }
  const TailCompletionInfo& tail(std::size_t i) {
    return state_.tails.tail_completion_info(static_cast<long long>(i));
  }
  double tail_score(std::size_t i) {
    return state_.tails.tail_quality_score_info(static_cast<long long>(i)).score;
  }
  std::optional<double> similarity(std::size_t a, std::size_t b) const {
    return phase_similarity(state_.vectors, a, b);
  }

  // The list is a snapshot in index order. Phrases removed during a sweep stay in it, which is why
  // the loops ask removed() again.
  std::vector<std::size_t> kept() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < state_.phrases.size(); ++i) {
      if (!removed(i)) out.push_back(i);
    }
    return out;
  }

  // Calls visit(L, gap) for the later kept partners of the phrase at position `pos` of the kept
  // list, up to the first partner farther than max_gap.
  template <typename Visit>
  void for_partners(const std::vector<std::size_t>& kept, std::size_t pos, double max_gap, Visit visit) {
    const std::size_t a = kept[pos];
    const PhraseView& av = views_[a];
    for (std::size_t k = pos + 1; k < kept.size(); ++k) {
      const std::size_t l = kept[k];
      if (removed(l)) continue;
      const PhraseView& lv = views_[l];
      // A partner without valid times, or one not starting later, is passed over without ending
      // the search.
      if (!lv.valid_time || !(*lv.start > *av.start)) continue;
      // Overlapping phrases count as having no gap. The caller must have checked that the phrase
      // at pos has valid times, since its start and end are dereferenced here.
      const double gap = std::max(0.0, *lv.start - *av.end);
      // Stopping at the first distant partner relies on the kept list being in time order. With a
      // limit of 14, a phrase ending at 10.0 is compared with partners starting up to 24.0.
      if (!at_most(gap, max_gap)) break;
      visit(l, gap);
    }
  }

  // The order of the arguments is significant to the callers: the duplicate sweep takes the larger
  // value of both directions, while the fragment sweep asks only with the short phrase first.
  double contain_ratio(std::size_t a, std::size_t b) const {
    return contain_tok_ratio(views_[a].tokens, views_[a].token_set, views_[b].tokens, views_[b].token_set);
  }

  bool remove(std::size_t idx, const char* pass, const std::string& reason, std::size_t paired, double gap) {
    // The unique-content check comes first and can veto the removal. Callers raise their removal
    // counters only when this function returns true.
    if (!unique_content_allows_removal(state_, idx, pass)) return false;
    return state_.remove_phrase(static_cast<long long>(idx), pass, reason, static_cast<long long>(paired),
                                Json{{"gapSec", r3(gap)}, {"mode", reason}});
  }

  // Drops a phrase when a later one of similar length says nearly the same. The checks run from
  // cheap to costly, and the first partner that passes them all is taken, which makes it the
  // nearest in list order rather than the best scoring.
  void latest_full_duplicate_sweep() {
    const std::vector<std::size_t> list = kept();
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t a = list[pos];
      if (removed(a)) continue;
      const PhraseView& av = views_[a];
      if (words(a) < s_.latest_min_words || !av.valid_time || av.tokens.empty()) continue;
      TokenList anchors;
      for (std::size_t t = 0; t < av.tokens.size() && anchors.size() < 2; ++t) {
        // The first two tokens serve as anchors. An empty normalised form may be stored here, but
        // it can't match, because empty tokens of the partner are ignored below.
        anchors.push_back(normalize_token(av.tokens[t]));
      }
      std::optional<std::pair<std::size_t, double>> partner;
      for_partners(list, pos, s_.latest_max_gap, [&](std::size_t b, double gap) {
        // The partner walk can't be stopped from inside the callback, so once a partner is found
        // the remaining calls return at once.
        if (partner) return;
        const PhraseView& bv = views_[b];
        if (words(b) < s_.latest_min_words) return;
        // The later phrase may be somewhat shorter but not a mere excerpt. With the default ratio
        // of 0.68, a phrase of 10 words needs a partner of at least 6.8, so 7 words pass and 6
        // don't.
        if (static_cast<double>(words(b)) <
            static_cast<double>(words(a)) * s_.latest_min_later_words_ratio - kEps)
          return;
        if (bv.tokens.empty()) return;
        if (s_.latest_require_complete && !tail(b).complete_tail) return;
        const auto sim = similarity(a, b);
        // Similarity can only reject. When a vector is missing, the decision rests on the token
        // measures.
        if (sim && !at_least(*sim, s_.latest_min_semantic)) return;
        const double overlap =
            common::to_float(lexical_gate_stats(av.tokens, bv.tokens, gate_, &av.token_set, &bv.token_set)
                                 .second["overlapRatio"],
                             0.0);
        const double bigram = ngram_overlap_ratio(av.tokens, bv.tokens, 2);
        const auto [score, detail] =
            hybrid_partial_score(av.tokens, bv.tokens, Json(0.0), &av.token_set, &bv.token_set);
        // The largest of the three readings is used, so that neither phrase is at a disadvantage
        // for being the longer one.
        const double contain =
            std::max({common::to_float(detail["containTok"], 0.0), contain_ratio(a, b), contain_ratio(b, a)});
        const double prefix = std::max(prefix_chain_stats(av.tokens, bv.tokens, 2).ratio,
                                       prefix_chain_stats(bv.tokens, av.tokens, 2).ratio);
        bool anchors_shared = false;
        for (std::size_t t = 0; t < bv.tokens.size() && t < 2; ++t) {
          const std::string n = normalize_token(bv.tokens[t]);
          if (!n.empty() && std::find(anchors.begin(), anchors.end(), n) != anchors.end())
            anchors_shared = true;
        }
        // Each of these limits is at least as high as the configured minimum. A strong pair has
        // therefore passed the overlap, containment, bigram and prefix checks already, and what it
        // can be excused from is the partial score.
        const bool strong = at_least(overlap, std::max(0.7, s_.latest_min_overlap)) &&
                            at_least(contain, std::max(0.7, s_.latest_min_contain)) &&
                            at_least(bigram, std::max(0.34, s_.latest_min_ngram2)) &&
                            at_least(prefix, std::max(0.36, s_.latest_min_prefix));
        // This counts compared pairs, not phrases, and only those that got past the length, tail
        // and similarity checks.
        bump(stats_, "latestFullDuplicateSweepChecked");
        const bool below = !at_least(overlap, s_.latest_min_overlap) ||
                           !at_least(score, s_.latest_min_partial) ||
                           !at_least(contain, s_.latest_min_contain) ||
                           !at_least(bigram, s_.latest_min_ngram2) || !at_least(prefix, s_.latest_min_prefix);
        if (below && !strong) return;
        // Without a common word among the first two tokens, the prefix ratio has to make up for
        // it. With the default of 0.36 the limit is the larger of 0.45 and 0.44, so 0.45.
        if (!anchors_shared && !at_least(prefix, std::max(0.45, s_.latest_min_prefix + 0.08))) return;
        partner = std::make_pair(b, gap);
      });
      // The removal is tried once. If it is vetoed, the phrase stays and no farther partner is
      // looked for.
      if (partner &&
          remove(a, "latest_full_sweep", "latest_full_duplicate", partner->first, partner->second)) {
        bump(stats_, "latestFullDuplicateSweepRemoved");
      }
    }
  }

  // The demands on a partner, plus the caps for the three terms of its score. The same search thus
  // serves both the glued bridge and the looser noise stub.
  struct GluedLimits {
    long long min_long_words;
    long long word_adv;
    double max_gap;
    bool require_complete;
    double min_fuzzy;
    long long min_common;
    double common_cap, words_cap, gap_cap;
  };

  // Finds the best later phrase whose run-together letters resemble those of the phrase at pos.
  // The caller must have made sure that this phrase has valid times.
  std::optional<std::pair<std::size_t, double>> glued_partner(const std::vector<std::size_t>& list,
                                                              std::size_t pos, const GluedLimits& lim) {
    const std::size_t si = list[pos];
    const PhraseView& sv = views_[si];
    std::optional<std::pair<std::size_t, double>> best;
    double best_score = 0.0;
    for_partners(list, pos, lim.max_gap, [&](std::size_t l, double gap) {
      const PhraseView& lv = views_[l];
      // The partner has to meet an absolute length and also be longer than the short phrase by
      // word_adv words.
      if (words(l) < lim.min_long_words || words(l) < words(si) + lim.word_adv) return;
      if (lim.require_complete && !tail(l).complete_tail) return;
      if (lv.compact.empty()) return;
      const double fuzzy = char_fuzzy_ratio(sv.compact, lv.compact);
      if (!at_least(fuzzy, lim.min_fuzzy)) return;
      const auto common = static_cast<long long>(longest_common_block(sv.compact, lv.compact));
      if (common < lim.min_common) return;
      // Letter similarity leads, and the capped terms refine it. A ratio of 0.8 with 6 common
      // letters, 8 words and a gap of 4 s gives 0.8 + 0.18 + 0.08 - 0.06 = 1.0. With the glued
      // caps, common letters stop adding at 8 and words at 18.
      const double score = fuzzy + std::min(lim.common_cap, 0.03 * static_cast<double>(common)) +
                           std::min(lim.words_cap, 0.01 * static_cast<double>(words(l))) -
                           std::min(lim.gap_cap, 0.015 * gap);
      // The strict comparison lets the earlier partner win a tie.
      if (!best || score > best_score) {
        best = std::make_pair(l, gap);
        best_score = score;
      }
    });
    return best;
  }

  // Handles very short phrases that are alone in their group, so that no group mate could replace
  // them. The strict letter match is tried first, and a one-word phrase that fails it gets a
  // second try with the noise limits.
  void singleton_glued_bridge() {
    const std::vector<std::size_t> list = kept();
    const GluedLimits glued{s_.glued_min_long_words,
                            s_.glued_min_word_adv,
                            s_.glued_max_gap,
                            s_.glued_require_complete,
                            s_.glued_min_fuzzy,
                            s_.glued_min_common,
                            0.24,
                            0.18,
                            0.22};
    // No word advantage is asked for here, because the minimum partner length is already above the
    // longest phrase accepted as a stub.
    const GluedLimits noise{s_.noise_min_long_words,
                            0,
                            s_.noise_max_gap,
                            s_.noise_require_complete,
                            s_.noise_min_fuzzy,
                            s_.noise_min_common,
                            0.2,
                            0.14,
                            0.2};
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t si = list[pos];
      if (removed(si)) continue;
      // A phrase beyond the end of the map counts as ungrouped and is skipped, like one with a
      // group number outside the list.
      const long long group = si < state_.group_id_map.size() ? state_.group_id_map[si] : -1;
      if (group < 0 || static_cast<std::size_t>(group) >= state_.groups.size() ||
          state_.groups[static_cast<std::size_t>(group)].size() != 1) {
        continue;
      }
      const PhraseView& sv = views_[si];
      if (words(si) < 1 || words(si) > s_.glued_max_short_words) continue;
      const double score = tail_score(si);
      // A high tail score means that the phrase ends well, so only phrases with a weak ending go
      // on.
      if (!at_most(score, s_.glued_max_short_tail_score) || !sv.valid_time) continue;
      // Very short letter strings would match inside almost any phrase. The default minimum is 7
      // characters, counted without spaces.
      if (static_cast<long long>(common::char_length(sv.compact)) < s_.glued_min_short_chars) continue;
      bump(stats_, "singletonGluedBridgeChecked");
      auto partner = glued_partner(list, pos, glued);
      bool noise_stub = false;
      if (!partner && s_.noise_on) {
        const Phrase& S = state_.phrases[si];
        const std::string text = common::trim(S.text);
        // The text itself must be a single word between spaces; this is checked besides
        // word_count, which is a stored figure.
        const bool one_word = !text.empty() && common::split_ws(text).size() == 1;
        if (words(si) <= s_.noise_max_short_words && at_most(S.duration, s_.noise_max_duration) &&
            at_most(score, s_.noise_max_tail_score) && one_word) {
          bump(stats_, "singletonNoiseStubChecked");
          partner = glued_partner(list, pos, noise);
          if (partner && remove(si, "singleton_noise_stub", "singleton_noise_stub_relaxed", partner->first,
                                partner->second)) {
            bump(stats_, "singletonNoiseStubRemoved");
            // Set only after a successful removal, so that the glued removal below doesn't handle
            // the same phrase again.
            noise_stub = true;
          }
        }
      }
      if (!partner) continue;
      if (!noise_stub && remove(si, "singleton_glued_bridge", "singleton_glued_bridge_char", partner->first,
                                partner->second)) {
        // The recorded provenance decides which counter applies, so a phrase noted as a noise stub
        // isn't counted as a glued bridge too.
        const Json* payload = state_.phrase_removal_provenance.payload(static_cast<long long>(si));
        if (!payload || common::member(*payload, "removedByPass") != "singleton_noise_stub") {
          bump(stats_, "singletonGluedBridgeRemoved");
        }
      }
    }
  }

  // A possible partner for a fragment with the score that ranks it. The mode names the kind of
  // match and is later used as the reason for the removal.
  struct FragmentChoice {
    std::size_t partner = 0;
    double gap = 0.0;
    double score = 0.0;
    std::string mode;
  };

  // A kept short phrase the late sweep may remove, with the forms its partners are compared on.
  struct FragmentShort {
    std::size_t index = 0;
    long long words = 0;
    bool cross = false;       // only as a bridge to another group's phrase
    std::string last, first;  // its last and first tokens, normalised
    TokenSet norm_set;        // its tokens, normalised
  };

  // What a short phrase and a later long one share.
  struct FragmentMeasures {
    std::optional<double> sim;
    double overlap = 0.0, bigram = 0.0, partial = 0.0, contain = 0.0;
    long long prefix_matches = 0;
  };

  // Step 1: a short phrase whose tail looks unfinished, or one of at most three words without
  // terminal punctuation, or (with the cross-group bridge on) a short one without terminal
  // punctuation.
  std::optional<FragmentShort> fragment_short(std::size_t si, long long cap) {
    const long long sw = words(si);
    if (sw < 1 || sw > cap) return std::nullopt;
    const TailCompletionInfo& st = tail(si);
    // Any one of these signs is enough to treat the ending as broken off.
    const bool tail_candidate =
        st.incomplete_tail || st.fragment_like_tail || st.short_tail_token || st.stem_stopword_tail;
    // A phrase with a sound tail can qualify only as a cross-group candidate while the bridge is
    // on. The bridge's length limit is never below 3, so the three-word rule in the next condition
    // makes a difference only when the bridge is off.
    const bool cross =
        s_.cross_on && !tail_candidate && sw <= s_.cross_max_short_words && !st.has_terminal_punct;
    if (!(tail_candidate || (sw <= 3 && !st.has_terminal_punct) || cross)) return std::nullopt;
    const PhraseView& sv = views_[si];
    if (!sv.valid_time || sv.tokens.empty()) return std::nullopt;
    FragmentShort s{si, sw, cross, normalize_token(sv.tokens.back()), normalize_token(sv.tokens.front()), {}};
    TokenList norm;
    for (const auto& t : sv.tokens) norm.push_back(normalize_token(t));
    // The normalised set is needed later to tell whether the long phrase's last word is new to the
    // short one.
    s.norm_set = TokenSet::of(norm);
    return s;
  }

  // Step 2: the measures of the pair.
  FragmentMeasures fragment_measures(std::size_t si, std::size_t l) const {
    const PhraseView& sv = views_[si];
    const PhraseView& lv = views_[l];
    FragmentMeasures m;
    m.sim = similarity(si, l);
    m.overlap = common::to_float(
        lexical_gate_stats(sv.tokens, lv.tokens, gate_, &sv.token_set, &lv.token_set).second["overlapRatio"],
        0.0);
    m.bigram = ngram_overlap_ratio(sv.tokens, lv.tokens, 2);
    const auto [partial, detail] =
        hybrid_partial_score(sv.tokens, lv.tokens, Json(0.0), &sv.token_set, &lv.token_set);
    m.partial = partial;
    // Containment is asked in one direction only: a fragment should be found in the long phrase,
    // while the reverse would be low for a genuine match.
    m.contain = std::max(common::to_float(detail["containTok"], 0.0), contain_ratio(si, l));
    m.prefix_matches = prefix_chain_stats(sv.tokens, lv.tokens, 2).matches;
    return m;
  }

  // Whether some token of the long phrase is the same word as the short phrase's last token
  // (tail_tokens_alike), and the long phrase's last non-empty token, normalised.
  static std::pair<bool, std::string> tail_echo(const std::string& s_last, const PhraseView& lv) {
    bool echoed = false;
    std::string l_last;
    for (const auto& t : lv.tokens) {
      const std::string n = normalize_token(t);
      if (n.empty()) continue;
      l_last = n;
      // The loop goes on after an echo was found, because l_last must still reach the final token.
      if (echoed || s_last.empty()) continue;
      if (tail_tokens_alike(s_last, n)) echoed = true;
    }
    return {echoed, l_last};
  }

  // True when the first tokens of the two phrases open with the same two letters.
  static bool heads_agree(const std::string& s_first, const std::string& l_first) {
    // An empty token has to be refused, since an empty prefix would match anything. "record" and
    // "recall" agree through "re", and a one-letter token is compared by that letter.
    if (s_first.empty() || l_first.empty()) return false;
    return common::starts_with(l_first, common::substr_chars(s_first, 0, 2)) ||
           common::starts_with(s_first, common::substr_chars(l_first, 0, 2));
  }

  // Step 2, glued fallback: the short phrase's letters, run together, match the long
  // phrase's (whole, or its first two or three tokens) closely enough.
  bool glued_fallback(const FragmentShort& s, std::size_t l, double gap, const std::optional<double>& sim) {
    const PhraseView& sv = views_[s.index];
    const PhraseView& lv = views_[l];
    // The fallback has its own limits on length, gap and similarity; the smaller of the two gaps
    // applies, and a missing similarity doesn't count against the pair.
    if (!(s_.glued_fallback_on && s.words <= s_.gf_max_short_words && words(l) >= s_.gf_min_long_words &&
          at_most(gap, std::min(s_.frag_max_gap, s_.gf_max_gap)) &&
          (!sim || at_least(*sim, s_.gf_min_semantic)) && !sv.compact.empty())) {
      return false;
    }
    double best_fuzzy = 0.0;
    std::size_t best_common = 0;
    // A word may have been recognised in one piece once and in several the next time. For the
    // short form "backup" and the tokens "back", "up", "every", "night", the two-token form
    // "backup" matches exactly, whereas the whole phrase would blur the comparison.
    std::string forms[3];
    for (std::size_t t = 0; t < lv.plain_norm.size(); ++t) {
      forms[0] += lv.plain_norm[t];
      if (t < 2) forms[1] += lv.plain_norm[t];
      if (t < 3) forms[2] += lv.plain_norm[t];
    }
    for (const auto& form : forms) {
      if (form.empty()) continue;
      best_fuzzy = std::max(best_fuzzy, char_fuzzy_ratio(sv.compact, form));
      // The best ratio and the longest block are tracked separately and may come from different
      // forms.
      best_common = std::max(best_common, longest_common_block(sv.compact, form));
    }
    return at_least(best_fuzzy, s_.gf_min_fuzzy) && static_cast<long long>(best_common) >= s_.gf_min_common;
  }

  // Step 4, cross-group bridge: the bonus for a long phrase that ends on a word of its own;
  // nothing when the pair is in one group or misses the bridge's thresholds.
  std::optional<double> cross_bridge_bonus(const FragmentShort& s, std::size_t l, const FragmentMeasures& m,
                                           const std::string& l_last) const {
    const long long sg = s.index < state_.group_id_map.size() ? state_.group_id_map[s.index] : -1;
    const long long lg = l < state_.group_id_map.size() ? state_.group_id_map[l] : -1;
    // Two ungrouped phrases both have -1 here, so they count as one group and get no bridge.
    if (sg == lg) return std::nullopt;
    if (!at_least(m.overlap, s_.cross_min_overlap) || !at_least(m.partial, s_.cross_min_partial) ||
        !at_least(m.contain, s_.cross_min_contain)) {
      return std::nullopt;
    }
    if (m.sim && !at_least(*m.sim, s_.cross_min_semantic)) return std::nullopt;
    // The bonus favours a long phrase that carries the thought further: its last word has at least
    // four characters and doesn't occur in the fragment.
    if (common::char_length(l_last) >= 4 && l_last != s.last && !s.norm_set.contains(l_last)) return 0.24;
    return 0.0;
  }

  // Steps 2 to 5 for one later long phrase: the match, how it was made and its score; nothing when
  // the pair does not match.
  std::optional<FragmentChoice> fragment_choice(const FragmentShort& s, std::size_t l, double gap) {
    const PhraseView& lv = views_[l];
    const long long lw = words(l);
    // The partner must be longer than the fragment even when the setting would allow less: with a
    // minimum of 5, a six-word fragment needs at least seven words.
    if (lw < std::max(s_.frag_min_long_words, s.words + 1)) return std::nullopt;
    if (s_.frag_require_complete && !tail(l).complete_tail) return std::nullopt;
    if (lv.tokens.empty()) return std::nullopt;
    const FragmentMeasures m = fragment_measures(s.index, l);
    // Step 2, fuzzy fallback: a very short phrase whose last word the long one echoes.
    const auto [tail_fuzzy, l_last] = tail_echo(s.last, lv);
    const bool head_anchor = heads_agree(s.first, normalize_token(lv.tokens.front()));
    // A single word has no separate opening to compare, so the echo alone suffices for it; two or
    // three words must also begin alike. The floor of 5 words and the ceiling of 12 s hold even if
    // the settings are looser.
    bool fuzzy_fb = s.words <= 3 && lw >= std::max<long long>(s_.frag_min_long_words, 5) &&
                    at_most(gap, std::min(s_.frag_max_gap, 12.0)) && tail_fuzzy &&
                    (head_anchor || s.words == 1);
    bool glued_fb = glued_fallback(s, l, gap, m.sim);
    // Step 3: below a minimum, only a fallback or a cross-group candidate goes on.
    bump(stats_, "shortFragmentLateSweepChecked");
    if (s.cross) bump(stats_, "shortFragmentCrossGroupBridgeChecked");
    // These are the ways past the regular minimums. A cross-group candidate is let through here
    // because it meets its own thresholds in cross_bridge_bonus.
    const bool relaxed = fuzzy_fb || glued_fb || s.cross;
    const bool sim_below = m.sim && !at_least(*m.sim, s_.frag_min_semantic);
    // One missed minimum is enough to fail. A missing similarity, by contrast, isn't treated as
    // low.
    const bool below = !at_least(m.overlap, s_.frag_min_overlap) ||
                       !at_least(m.partial, s_.frag_min_partial) ||
                       !at_least(m.contain, s_.frag_min_contain) || !at_least(m.bigram, s_.frag_min_ngram2) ||
                       m.prefix_matches < s_.frag_min_prefix_tokens;
    if ((sim_below || below) && !relaxed) return std::nullopt;
    // A fallback names the match only when the regular evidence was not enough on its own.
    if (!sim_below && !below) glued_fb = fuzzy_fb = false;
    // Step 4: the mode.
    double tail_bonus = 0.0;
    std::string mode;
    // The cross-group case comes first, so such a candidate must pass the bridge's test even if a
    // fallback matched as well. Among the fallbacks, glued takes precedence over fuzzy.
    if (s.cross) {
      const std::optional<double> bonus = cross_bridge_bonus(s, l, m, l_last);
      if (!bonus) return std::nullopt;
      tail_bonus = *bonus;
      mode = "short_fragment_cross_group_bridge";
    } else if (glued_fb) {
      mode = "short_fragment_late_glued";
    } else if (fuzzy_fb) {
      mode = "short_fragment_late_fuzzy";
    } else {
      mode = "short_fragment_late_full";
    }
    // Step 5: the score that ranks the matches of one short phrase (the first wins ties).
    const double score = r4(m.contain) + r4(m.partial) + r4(m.overlap) + r4(m.bigram) +
                         (m.sim ? r4(*m.sim) : 0.0) + tail_bonus +
                         std::min(0.25, 0.01 * static_cast<double>(lw)) - std::min(0.35, 0.02 * gap) +
                         (glued_fb ? 0.06 : (fuzzy_fb ? 0.03 : 0.0));
    // For a full match with containment 0.5, partial 0.2, overlap 0.4, bigram 0, similarity 0.6, 8
    // words and a gap of 3 s, the score is 0.5 + 0.2 + 0.4 + 0 + 0.6 + 0.08 - 0.06 = 1.72. The
    // score ranks partners of the same fragment and isn't compared with a threshold.
    return FragmentChoice{l, gap, score, mode};
  }

  // Step 6: the counters of a removal.
  void count_fragment_removal(const std::string& mode) {
    // The total rises for every mode; a regular full match has no counter of its own.
    bump(stats_, "shortFragmentLateSweepRemoved");
    if (mode == "short_fragment_late_glued") bump(stats_, "shortFragmentLateSweepGluedAccepted");
    if (mode == "short_fragment_late_fuzzy") bump(stats_, "shortFragmentLateSweepFuzzyAccepted");
    if (mode == "short_fragment_cross_group_bridge") bump(stats_, "shortFragmentCrossGroupBridgeRemoved");
  }

  // Removes each short fragment in favour of the best-scoring later long phrase it matches.
  void short_fragment_late_sweep() {
    const std::vector<std::size_t> list = kept();
    // The cap is the wider of the two limits, since fragment_short doesn't know yet which kind of
    // candidate it has. With the defaults and the bridge on it is 6, which also admits five or six
    // words with an unfinished tail.
    const long long cap =
        s_.cross_on ? std::max(s_.frag_max_short_words, s_.cross_max_short_words) : s_.frag_max_short_words;
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t si = list[pos];
      if (removed(si)) continue;
      const std::optional<FragmentShort> s = fragment_short(si, cap);
      if (!s) continue;
      std::optional<FragmentChoice> best;
      for_partners(list, pos, s_.frag_max_gap, [&](std::size_t l, double gap) {
        std::optional<FragmentChoice> choice = fragment_choice(*s, l, gap);
        if (choice && (!best || choice->score > best->score)) best = std::move(choice);
      });
      // If the removal is vetoed, the fragment stays; the next-best partner isn't tried.
      if (!best || !remove(si, "short_fragment_late_sweep", best->mode, best->partner, best->gap)) continue;
      count_fragment_removal(best->mode);
    }
  }

  SemanticState& state_;
  // A reference into state_.values, so the counters are written straight to the state.
  Json& stats_;
  Settings s_;
  LexicalGateSettings gate_;
  std::vector<PhraseView> views_;
};

}  // namespace

double char_fuzzy_ratio(std::string_view text_a, std::string_view text_b) {
  // Spacing out the letters makes a word-based comparison work on single characters, so
  // differently placed word breaks don't count as differences.
  return fuzzy_partial_ratio_text(spaced_chars(text_a), spaced_chars(text_b));
}

// Returns the length, in characters, of the longest run of text that both strings share; if either
// is empty the result is 0.
std::size_t longest_common_block(std::string_view text_a, std::string_view text_b) {
  const std::u32string a = common::to_u32(text_a);
  const std::u32string b = common::to_u32(text_b);
  if (a.empty() || b.empty()) return 0;
  // Characters frequent in a long second text are left out of the search, as in the sequence
  // ratio; the block found is then extended over any equal characters at its ends.
  std::unordered_map<char32_t, std::size_t> counts;
  for (char32_t c : b) ++counts[c];
  // The limit grows with the text: at 250 characters it is 3, so a character occurring four times
  // is left out. Below 200 characters nothing is excluded.
  const std::size_t popular_limit = b.size() / 100 + 1;
  auto searchable = [&](char32_t c) { return b.size() < 200 || counts[c] <= popular_limit; };
  // Two rows are enough, because a run ending at one pair of characters depends only on the pair
  // before it. The extra first column holds 0 and lets a run start at the first character without
  // a special case.
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  std::size_t best = 0, best_i = 0, best_j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // After the swap this row still holds older values, and skipped pairs don't write to it, so it
    // has to be cleared.
    std::fill(cur.begin(), cur.end(), 0);
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (b[j] != a[i] || !searchable(b[j])) continue;
      const std::size_t k = prev[j] + 1;
      cur[j + 1] = k;
      if (k > best) {
        best = k;
        // The start is worked out from the end of the run: for "xabcy" and "zabcw" the run of 3
        // ends at index 3, which gives a start of 1 in both.
        best_i = i + 1 - k;
        best_j = j + 1 - k;
      }
    }
    std::swap(prev, cur);
  }
  // This restores frequent characters that were excluded from the search but border on the block.
  while (best_i > 0 && best_j > 0 && a[best_i - 1] == b[best_j - 1]) {
    --best_i;
    --best_j;
    ++best;
  }
  while (best_i + best < a.size() && best_j + best < b.size() && a[best_i + best] == b[best_j + best]) ++best;
  return best;
}

void run_postpass_sweeps(SemanticState& state) {
  // The comparison forms are built anew for each call, so changes made to the phrases beforehand
  // are taken into account.
  Sweeps(state).run();
}

}  // namespace sonotrim::cleaner
