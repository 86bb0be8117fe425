/*
 * Removes short, broken or repeated phrases that a later kept phrase says better. One run
 * precomputes comparable forms of each phrase, then applies up to three sweeps in order: full
 * duplicates, one-phrase groups, and short fragments. Each sweep lists the phrases still kept,
 * looks for partners that start later within a time limit, and removes the earlier phrase if its
 * evidence passes the limits and the unique-content check agrees. Removals and counters go
 * straight into the shared SemanticState, so later sweeps see what earlier ones did.
 */
#include "semantic_cleaner/postpass_sweeps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "semantic_cleaner/lexical.hpp"
#include "semantic_cleaner/phase_support.hpp"
#include "semantic_cleaner/semantic_context.hpp"
#include "semantic_cleaner/settings.hpp"
#include "semantic_cleaner/unique_content.hpp"

namespace sonotrim::cleaner {

namespace {

// Tolerance for rounding in ratio and time comparisons: a computed 0.6799995 still passes a
// minimum of 0.68.
constexpr double kEps = 1e-6;

bool at_least(double value, double minimum) {
  return value + kEps >= minimum;
}
bool at_most(double value, double maximum) {
  return value <= maximum + kEps;
}

void bump(Json& record, const char* key) {
  // A missing key is created as null, which counts as 0, so the first bump stores 1; other
  // non-numeric values are also replaced.
  Json& slot = record[key];
  slot = (slot.is_number() ? slot.get<long long>() : 0) + 1;
}

// Puts a space between code points, "abc" becoming "a b c", so that a word-based comparison works
// character by character.
std::string spaced_chars(std::string_view text) {
  const std::u32string chars = common::to_u32(text);
  std::u32string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i) out.push_back(U' ');
    out.push_back(chars[i]);
  }
  return common::to_utf8(out);
}

// Limits as they apply after clamping; the sweeps use them without checking ranges again. The
// prefixes latest, glued, noise, frag, cross and gf (glued fallback) show which rule reads a
// value.
struct Settings {
  // Latest full duplicate sweep.
  bool latestOn;
  long long latestMinWords;
  double latestMaxGap, latestMinOverlap, latestMinPartial, latestMinContain, latestMinNgram2;
  double latestMinPrefix, latestMinSemantic, latestMinLaterWordsRatio;
  bool latestRequireComplete;
  // Singleton glued bridge and the noise stub.
  bool gluedOn;
  long long gluedMaxShortWords, gluedMinLongWords, gluedMinWordAdv;
  double gluedMaxGap, gluedMinFuzzy;
  long long gluedMinCommon, gluedMinShortChars;
  bool gluedRequireComplete;
  double gluedMaxShortTailScore;
  bool noiseOn;
  long long noiseMaxShortWords;
  double noiseMaxDuration, noiseMaxTailScore, noiseMaxGap;
  long long noiseMinLongWords;
  double noiseMinFuzzy;
  long long noiseMinCommon;
  bool noiseRequireComplete;
  // Short fragment late sweep.
  bool fragOn;
  long long fragMaxShortWords, fragMinLongWords;
  double fragMaxGap, fragMinOverlap, fragMinPartial, fragMinContain, fragMinNgram2;
  long long fragMinPrefixTokens;
  double fragMinSemantic;
  bool fragRequireComplete;
  bool crossOn;
  long long crossMaxShortWords;
  double crossMinOverlap, crossMinPartial, crossMinContain, crossMinSemantic;
  bool gluedFallbackOn;
  long long gfMaxShortWords, gfMinLongWords;
  double gfMaxGap, gfMinSemantic, gfMinFuzzy;
  long long gfMinCommon;
};

Settings read_settings(const Json& o, bool full_pipeline) {
  // Four readers with different bounds: f takes the number as it is, ratio clamps to 0..1, gap
  // raises negatives to 0, and i enforces a floor. A value outside the range is adjusted, not
  // rejected.
  auto f = [&](const char* key, double fallback) { return setting_float(o, key, fallback); };
  auto ratio = [&](const char* key, double fallback) { return clamp01(setting_float(o, key, fallback)); };
  auto gap = [&](const char* key, double fallback) { return std::max(0.0, setting_float(o, key, fallback)); };
  auto i = [&](const char* key, long long fallback, long long floor) {
    return std::max(floor, setting_int(o, key, fallback));
  };
  // Switches default to on; those combined with full_pipeline below also need that mode.
  auto flag = [&](const char* key) { return setting_flag(o, key, true); };
  Settings s{};
  s.latestOn = flag("retakeLatestFullDuplicateSweepEnabled");
  s.latestMinWords = i("retakeLatestFullDuplicateMinWords", 5, 3);
  s.latestMaxGap = gap("retakeLatestFullDuplicateMaxGapSec", 14.0);
  s.latestMinOverlap = ratio("retakeLatestFullDuplicateMinOverlapRatio", 0.68);
  s.latestMinPartial = ratio("retakeLatestFullDuplicateMinPartialScore", 0.16);
  s.latestMinContain = ratio("retakeLatestFullDuplicateMinContainTok", 0.68);
  s.latestMinNgram2 = ratio("retakeLatestFullDuplicateMinNgram2", 0.34);
  s.latestMinPrefix = ratio("retakeLatestFullDuplicateMinPrefixRatio", 0.36);
  s.latestMinSemantic = ratio("retakeLatestFullDuplicateMinSemantic", 0.35);
  s.latestMinLaterWordsRatio = ratio("retakeLatestFullDuplicateMinLaterWordsRatio", 0.68);
  s.latestRequireComplete = flag("retakeLatestFullDuplicateRequireLaterCompleteTail");

  s.gluedOn = full_pipeline && flag("retakeSingletonGluedBridgeEnabled");
  s.gluedMaxShortWords = i("retakeSingletonGluedBridgeMaxShortWords", 2, 1);
  // The floor depends on the short limit read just before, so the order of these lines matters.
  // With a short limit of 5 the long minimum becomes 6 even if 4 is configured, which keeps a
  // partner longer than the phrase it replaces.
  s.gluedMinLongWords = i("retakeSingletonGluedBridgeMinLongWords", 4, s.gluedMaxShortWords + 1);
  s.gluedMinWordAdv = i("retakeSingletonGluedBridgeMinWordAdv", 2, 1);
  s.gluedMaxGap = gap("retakeSingletonGluedBridgeMaxGapSec", 12.0);
  s.gluedMinFuzzy = ratio("retakeSingletonGluedBridgeMinFuzzy", 0.64);
  s.gluedMinCommon = i("retakeSingletonGluedBridgeMinCommonChars", 5, 3);
  s.gluedMinShortChars = i("retakeSingletonGluedBridgeMinShortChars", 7, 5);
  s.gluedRequireComplete = flag("retakeSingletonGluedBridgeRequireLaterCompleteTail");
  s.gluedMaxShortTailScore = f("retakeSingletonGluedBridgeMaxShortTailScore", 0.36);
  s.noiseOn = full_pipeline && flag("retakeSingletonNoiseStubEnabled");
  s.noiseMaxShortWords = i("retakeSingletonNoiseStubMaxShortWords", 1, 1);
  s.noiseMaxDuration = gap("retakeSingletonNoiseStubMaxDurationSec", 1.4);
  s.noiseMaxTailScore = f("retakeSingletonNoiseStubMaxTailScore", 0.36);
  s.noiseMaxGap = gap("retakeSingletonNoiseStubMaxGapSec", 10.0);
  // Same dependency as above, here on noiseMaxShortWords. The noise limits rely on it because they
  // ask for no extra word advantage.
  s.noiseMinLongWords = i("retakeSingletonNoiseStubMinLongWords", 3, s.noiseMaxShortWords + 1);
  s.noiseMinFuzzy = ratio("retakeSingletonNoiseStubMinFuzzy", 0.44);
  s.noiseMinCommon = i("retakeSingletonNoiseStubMinCommonChars", 4, 2);
  s.noiseRequireComplete = flag("retakeSingletonNoiseStubRequireLaterCompleteTail");

  s.fragOn = flag("retakeShortFragmentLateSweepEnabled");
  s.fragMaxShortWords = i("retakeShortFragmentLateSweepMaxShortWords", 4, 1);
  s.fragMinLongWords = i("retakeShortFragmentLateSweepMinLongWords", 5, 2);
  s.fragMaxGap = gap("retakeShortFragmentLateSweepMaxGapSec", 14.0);
  s.fragMinOverlap = ratio("retakeShortFragmentLateSweepMinOverlapRatio", 0.3);
  s.fragMinPartial = ratio("retakeShortFragmentLateSweepMinPartialScore", 0.08);
  s.fragMinContain = ratio("retakeShortFragmentLateSweepMinContainTok", 0.3);
  s.fragMinNgram2 = ratio("retakeShortFragmentLateSweepMinNgram2", 0.0);
  s.fragMinPrefixTokens = i("retakeShortFragmentLateSweepMinPrefixTokens", 1, 1);
  s.fragMinSemantic = ratio("retakeShortFragmentLateSweepMinSemantic", 0.25);
  s.fragRequireComplete = flag("retakeShortFragmentLateSweepRequireLaterCompleteTail");
  s.crossOn = full_pipeline && flag("retakeShortFragmentCrossGroupBridgeEnabled");
  s.crossMaxShortWords = i("retakeShortFragmentCrossGroupMaxShortWords", 6, 3);
  s.crossMinOverlap = ratio("retakeShortFragmentCrossGroupMinOverlapRatio", 0.4);
  s.crossMinPartial = ratio("retakeShortFragmentCrossGroupMinPartialScore", 0.1);
  s.crossMinContain = ratio("retakeShortFragmentCrossGroupMinContainTok", 0.34);
  s.crossMinSemantic = ratio("retakeShortFragmentCrossGroupMinSemantic", 0.22);
  s.gluedFallbackOn = full_pipeline && flag("retakeShortFragmentLateSweepGluedFallbackEnabled");
  s.gfMaxShortWords = i("retakeShortFragmentLateSweepGluedMaxShortWords", 2, 1);
  // Again a floor derived from the line above, so gfMaxShortWords has to be read first.
  s.gfMinLongWords = i("retakeShortFragmentLateSweepGluedMinLongWords", 4, s.gfMaxShortWords + 1);
  s.gfMaxGap = gap("retakeShortFragmentLateSweepGluedMaxGapSec", 12.0);
  s.gfMinSemantic = ratio("retakeShortFragmentLateSweepGluedMinSemantic", 0.48);
  s.gfMinFuzzy = ratio("retakeShortFragmentLateSweepGluedMinFuzzy", 0.52);
  s.gfMinCommon = i("retakeShortFragmentLateSweepGluedMinCommonChars", 4, 3);
  return s;
}

// Per-phrase forms the sweeps compare, computed once per run.
struct PhraseView {
  TokenList tokens;  // stemmed or plain per the morph setting, text fallback
  TokenSet token_set;
  TokenList plain_norm;  // plain tokens normalised (empty ones dropped)
  std::string compact;   // plain_norm concatenated
  // Dereferenced only where valid_time is true, which guarantees that both are present and the end
  // lies after the start.
  std::optional<double> start, end;
  bool valid_time = false;
};

// Holds the state of one run. Views are indexed like state.phrases, so the phrase list must not be
// reordered or resized while the object exists.
class Sweeps {
 public:
  explicit Sweeps(SemanticState& state)
      : state_(state),
        stats_(state.values["pass2_stats"]),
        s_(read_settings(state.options, state.retake_full_pipeline_mode)),
        gate_(LexicalGateSettings::from(state.options)) {
    // Anything but an object is replaced, because the counters are addressed by key.
    if (!stats_.is_object()) stats_ = Json::object();
    const bool morph = _phase_use_morph(state.options);
    views_.resize(state.phrases.size());
    for (std::size_t i = 0; i < state.phrases.size(); ++i) {
      const Phrase& p = state.phrases[i];
      PhraseView& v = views_[i];
      v.tokens = _phase_tokens(p, morph);
      v.token_set = TokenSet::of(v.tokens);
      // The character comparisons use unstemmed tokens whatever the morph setting, since stemming
      // would cut away letters they depend on.
      for (const auto& t : _phase_tokens(p, false)) {
        std::string n = _normalize_token(t);
        if (!n.empty()) v.plain_norm.push_back(std::move(n));
      }
      for (const auto& t : v.plain_norm) v.compact += t;
      const PhraseBounds b = phrase_bounds(p);
      v.start = b.first;
      v.end = b.second;
      v.valid_time = b.first && b.second && *b.second > *b.first;
    }
  }

  // The order is part of the result: a phrase removed by one sweep can be neither a candidate nor
  // a partner in the next.
  void run() {
    for (const char* key :
         {"latestFullDuplicateSweepChecked", "latestFullDuplicateSweepRemoved", "singletonGluedBridgeChecked",
          "singletonGluedBridgeRemoved", "singletonNoiseStubChecked", "singletonNoiseStubRemoved",
          "shortFragmentLateSweepChecked", "shortFragmentLateSweepRemoved",
          "shortFragmentLateSweepGluedAccepted", "shortFragmentLateSweepFuzzyAccepted",
          "shortFragmentCrossGroupBridgeChecked", "shortFragmentCrossGroupBridgeRemoved"}) {
      // Presets give a switched-off sweep a visible 0, while counts already in the state are
      // continued.
      if (!stats_.contains(key)) stats_[key] = 0;
    }
    if (s_.latestOn) latest_full_duplicate_sweep();
    if (s_.gluedOn) singleton_glued_bridge();
    if (s_.fragOn) short_fragment_late_sweep();
  }

 private:
  bool removed(std::size_t i) const { return state_.is_removed(static_cast<long long>(i)); }
  long long words(std::size_t i) const { return state_.phrases[i].wordCount; }
  const TailCompletionInfo& tail(std::size_t i) {
    return state_.tails.tail_completion_info(static_cast<long long>(i));
  }
  double tail_score(std::size_t i) {
    return state_.tails.tail_quality_score_info(static_cast<long long>(i)).score;
  }
  std::optional<double> similarity(std::size_t a, std::size_t b) const {
    return _phase_similarity(state_.vectors, a, b);
  }

  // A snapshot in index order. It goes stale as the calling sweep removes phrases, which is why
  // the loops test removed() again.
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
    // The caller must have checked valid_time for this phrase, because its start and end are
    // dereferenced below without a test.
    const std::size_t a = kept[pos];
    const PhraseView& av = views_[a];
    for (std::size_t k = pos + 1; k < kept.size(); ++k) {
      const std::size_t l = kept[k];
      if (removed(l)) continue;
      const PhraseView& lv = views_[l];
      // Partners need usable times and a strictly later start; two phrases starting together do
      // not pair.
      if (!lv.valid_time || !(*lv.start > *av.start)) continue;
      // An end of 10.0 and a start of 12.5 give 2.5 s; overlapping phrases give 0.
      const double gap = std::max(0.0, *lv.start - *av.end);
      // Stopping here instead of skipping relies on the phrases being in order of start time.
      if (!at_most(gap, max_gap)) break;
      visit(l, gap);
    }
  }

  // The ratio has a direction, a against b, so a caller that wants either containment asks twice
  // with the arguments swapped.
  double contain_ratio(std::size_t a, std::size_t b) const {
    return _contain_tok_ratio(views_[a].tokens, views_[a].token_set, views_[b].tokens, views_[b].token_set);
  }

  // Asks the unique-content check before touching the state, so a veto leaves the phrase in place
  // and returns false. Callers must count a removal only on true. The partner and rounded gap are
  // passed along with the reason.
  bool remove(std::size_t idx, const char* pass, const std::string& reason, std::size_t paired, double gap) {
    if (!unique_content_allows_removal(state_, idx, pass)) return false;
    return state_.remove_phrase(static_cast<long long>(idx), pass, reason, static_cast<long long>(paired),
                                Json{{"gapSec", r3(gap)}, {"mode", reason}});
  }

  // For each long enough phrase, takes the first later phrase that repeats nearly all of it and
  // removes the earlier one. The later phrase is not changed, but may itself be removed when its
  // turn comes.
  void latest_full_duplicate_sweep() {
    const std::vector<std::size_t> list = kept();
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t a = list[pos];
      if (removed(a)) continue;
      const PhraseView& av = views_[a];
      if (words(a) < s_.latestMinWords || !av.valid_time || av.tokens.empty()) continue;
      // The normalised first two tokens of the earlier phrase. Sharing one of them with the
      // partner's first two, in either position, suggests both takes begin alike.
      TokenList anchors;
      for (std::size_t t = 0; t < av.tokens.size() && anchors.size() < 2; ++t) {
        anchors.push_back(_normalize_token(av.tokens[t]));
      }
      std::optional<std::pair<std::size_t, double>> partner;
      for_partners(list, pos, s_.latestMaxGap, [&](std::size_t b, double gap) {
        // The visitor cannot stop the walk, so once a partner is found the remaining visits return
        // at once and the earliest match stays.
        if (partner) return;
        const PhraseView& bv = views_[b];
        if (words(b) < s_.latestMinWords) return;
        // The later take must not be much shorter: with 10 words and a ratio of 0.68 the bound is
        // 6.8, so 6 words fail and 7 pass.
        if (static_cast<double>(words(b)) <
            static_cast<double>(words(a)) * s_.latestMinLaterWordsRatio - kEps)
          return;
        if (bv.tokens.empty()) return;
        if (s_.latestRequireComplete && !tail(b).completeTail) return;
        const auto sim = similarity(a, b);
        // A similarity that is not available does not block the pair; only a known low one does.
        if (sim && !at_least(*sim, s_.latestMinSemantic)) return;
        const double overlap =
            _to_float(_lexical_gate_stats(av.tokens, bv.tokens, gate_, &av.token_set, &bv.token_set)
                          .second["overlapRatio"],
                      0.0);
        const double bigram = _ngram_overlap_ratio(av.tokens, bv.tokens, 2);
        const auto [score, detail] =
            _hybrid_partial_score(av.tokens, bv.tokens, Json(0.0), &av.token_set, &bv.token_set);
        // The best of the detail value and both directions, so the pair counts as contained
        // whichever phrase holds the other.
        const double contain =
            std::max({_to_float(detail["containTok"], 0.0), contain_ratio(a, b), contain_ratio(b, a)});
        // Tried both ways round as well, since the chain may match better when started from the
        // other phrase.
        const double prefix = std::max(_prefix_chain_stats(av.tokens, bv.tokens, 2).ratio,
                                       _prefix_chain_stats(bv.tokens, av.tokens, 2).ratio);
        bool anchors_shared = false;
        for (std::size_t t = 0; t < bv.tokens.size() && t < 2; ++t) {
          const std::string n = _normalize_token(bv.tokens[t]);
          if (!n.empty() && std::find(anchors.begin(), anchors.end(), n) != anchors.end())
            anchors_shared = true;
        }
        // Each bound is at least as high as the matching limit in below, so strong can only
        // outweigh a low partial score, not a low overlap, containment, bigram or prefix value.
        const bool strong = at_least(overlap, std::max(0.7, s_.latestMinOverlap)) &&
                            at_least(contain, std::max(0.7, s_.latestMinContain)) &&
                            at_least(bigram, std::max(0.34, s_.latestMinNgram2)) &&
                            at_least(prefix, std::max(0.36, s_.latestMinPrefix));
        // Counts compared pairs, not phrases, and only those that passed the cheaper tests above.
        bump(stats_, "latestFullDuplicateSweepChecked");
        const bool below = !at_least(overlap, s_.latestMinOverlap) || !at_least(score, s_.latestMinPartial) ||
                           !at_least(contain, s_.latestMinContain) || !at_least(bigram, s_.latestMinNgram2) ||
                           !at_least(prefix, s_.latestMinPrefix);
        if (below && !strong) return;
        // Without a shared opening token the prefix has to be clearer. With the default 0.36 the
        // sum is 0.44, so the bound is 0.45.
        if (!anchors_shared && !at_least(prefix, std::max(0.45, s_.latestMinPrefix + 0.08))) return;
        partner = std::make_pair(b, gap);
      });
      if (partner &&
          remove(a, "latest_full_sweep", "latest_full_duplicate", partner->first, partner->second)) {
        bump(stats_, "latestFullDuplicateSweepRemoved");
      }
    }
  }

  // Lets the glued and noise rules share one partner search with different strictness. The three
  // caps bound how far block length, word count and distance can move the score.
  struct GluedLimits {
    long long min_long_words;
    long long word_adv;
    double max_gap;
    bool require_complete;
    double min_fuzzy;
    long long min_common;
    double common_cap, words_cap, gap_cap;
  };

  // Returns the best-scoring partner rather than the first. On equal scores the earlier one stays,
  // because only a strictly higher score replaces it.
  std::optional<std::pair<std::size_t, double>> glued_partner(const std::vector<std::size_t>& list,
                                                              std::size_t pos, const GluedLimits& lim) {
    const std::size_t si = list[pos];
    const PhraseView& sv = views_[si];
    std::optional<std::pair<std::size_t, double>> best;
    double best_score = 0.0;
    for_partners(list, pos, lim.max_gap, [&](std::size_t l, double gap) {
      const PhraseView& lv = views_[l];
      if (words(l) < lim.min_long_words || words(l) < words(si) + lim.word_adv) return;
      if (lim.require_complete && !tail(l).completeTail) return;
      if (lv.compact.empty()) return;
      // Compares the joined letters without word breaks, so words run together or split
      // differently can still match.
      const double fuzzy = _char_fuzzy_ratio(sv.compact, lv.compact);
      if (!at_least(fuzzy, lim.min_fuzzy)) return;
      const auto common = static_cast<long long>(_longest_common_block(sv.compact, lv.compact));
      if (common < lim.min_common) return;
      // Worked example with the glued caps: fuzzy 0.8, 6 common characters, 10 words and a 4 s gap
      // give 0.8 + 0.18 + 0.10 - 0.06 = 1.02.
      const double score = fuzzy + std::min(lim.common_cap, 0.03 * static_cast<double>(common)) +
                           std::min(lim.words_cap, 0.01 * static_cast<double>(words(l))) -
                           std::min(lim.gap_cap, 0.015 * gap);
      if (!best || score > best_score) {
        best = std::make_pair(l, gap);
        best_score = score;
      }
    });
    return best;
  }

  // Handles very short phrases that are alone in their group, and so have no group member to be
  // compared with. The strict glued limits are tried first, then the looser noise limits for a
  // single brief word.
  void singleton_glued_bridge() {
    const std::vector<std::size_t> list = kept();
    // With these caps the score stops growing at 8 common characters and 18 words, and the gap
    // penalty stops at about 14.7 s.
    const GluedLimits glued{s_.gluedMinLongWords,
                            s_.gluedMinWordAdv,
                            s_.gluedMaxGap,
                            s_.gluedRequireComplete,
                            s_.gluedMinFuzzy,
                            s_.gluedMinCommon,
                            0.24,
                            0.18,
                            0.22};
    // No word advantage is needed here: noiseMinLongWords is above noiseMaxShortWords, so the
    // partner is longer anyway.
    const GluedLimits noise{s_.noiseMinLongWords,
                            0,
                            s_.noiseMaxGap,
                            s_.noiseRequireComplete,
                            s_.noiseMinFuzzy,
                            s_.noiseMinCommon,
                            0.2,
                            0.14,
                            0.2};
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t si = list[pos];
      if (removed(si)) continue;
      // A phrase outside the group map gets -1 and is skipped, as is one whose group does not have
      // exactly one member.
      const long long group = si < state_.group_id_map.size() ? state_.group_id_map[si] : -1;
      if (group < 0 || static_cast<std::size_t>(group) >= state_.groups.size() ||
          state_.groups[static_cast<std::size_t>(group)].size() != 1) {
        continue;
      }
      const PhraseView& sv = views_[si];
      // These tests come before the noise rule too, so a noise word limit above gluedMaxShortWords
      // admits no further phrases.
      if (words(si) < 1 || words(si) > s_.gluedMaxShortWords) continue;
      const double score = tail_score(si);
      if (!at_most(score, s_.gluedMaxShortTailScore) || !sv.valid_time) continue;
      // Counts characters, not bytes, so letters that take several bytes in UTF-8 do not make a
      // phrase look longer.
      if (static_cast<long long>(common::char_length(sv.compact)) < s_.gluedMinShortChars) continue;
      bump(stats_, "singletonGluedBridgeChecked");
      auto partner = glued_partner(list, pos, glued);
      bool noise_stub = false;
      if (!partner && s_.noiseOn) {
        const Phrase& S = state_.phrases[si];
        const std::string text = common::trim(S.text);
        // Checks the written text as well as wordCount, since the two may disagree about what one
        // word is.
        const bool one_word = !text.empty() && common::split_ws(text).size() == 1;
        if (words(si) <= s_.noiseMaxShortWords && at_most(S.duration, s_.noiseMaxDuration) &&
            at_most(score, s_.noiseMaxTailScore) && one_word) {
          bump(stats_, "singletonNoiseStubChecked");
          partner = glued_partner(list, pos, noise);
          if (partner && remove(si, "singleton_noise_stub", "singleton_noise_stub_relaxed", partner->first,
                                partner->second)) {
            bump(stats_, "singletonNoiseStubRemoved");
            // Remembers that the phrase is already gone, so the removal below is not attempted a
            // second time.
            noise_stub = true;
          }
        }
      }
      if (!partner) continue;
      if (!noise_stub && remove(si, "singleton_glued_bridge", "singleton_glued_bridge_char", partner->first,
                                partner->second)) {
        const Json* payload = state_.phrase_removal_provenance.payload(static_cast<long long>(si));
        if (!payload || common::member(*payload, "removedByPass") != "singleton_noise_stub") {
          bump(stats_, "singletonGluedBridgeRemoved");
        }
      }
    }
  }

  // The best partner so far for one fragment. The mode serves both as the recorded removal reason
  // and as the choice of counter afterwards.
  struct FragmentChoice {
    std::size_t partner = 0;
    double gap = 0.0;
    double score = 0.0;
    std::string mode;
  };

  // Removes a fragment when a longer later phrase covers it. A pair qualifies through the regular
  // limits or through one of three relaxed routes (fuzzy, glued, cross-group), and of the
  // qualifying partners the best-scoring one is recorded.
  void short_fragment_late_sweep() {
    const std::vector<std::size_t> list = kept();
    // With the defaults this is 6 with the cross-group rule and 4 without. The wider cap also lets
    // unfinished phrases of 5 or 6 words into the regular comparison.
    const long long cap =
        s_.crossOn ? std::max(s_.fragMaxShortWords, s_.crossMaxShortWords) : s_.fragMaxShortWords;
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::size_t si = list[pos];
      if (removed(si)) continue;
      const long long sw = words(si);
      if (sw < 1 || sw > cap) continue;
      const TailCompletionInfo& st = tail(si);
      // Signs of a broken-off ending, each enough to make the phrase a candidate whatever its
      // punctuation.
      const bool tail_candidate =
          st.incompleteTail || st.fragmentLikeTail || st.shortTailToken || st.stemStopwordTail;
      // The cross-group route is for phrases whose ending looks whole but has no closing
      // punctuation.
      const bool cross = s_.crossOn && !tail_candidate && sw <= s_.crossMaxShortWords && !st.hasTerminalPunct;
      if (!(tail_candidate || (sw <= 3 && !st.hasTerminalPunct) || cross)) continue;
      const PhraseView& sv = views_[si];
      if (!sv.valid_time || sv.tokens.empty()) continue;
      const std::string s_last = _normalize_token(sv.tokens.back());
      const std::string s_first = _normalize_token(sv.tokens.front());
      // The fragment's normalised words, used below to tell whether the partner's last word is
      // new.
      TokenSet s_norm_set;
      {
        TokenList norm;
        for (const auto& t : sv.tokens) norm.push_back(_normalize_token(t));
        s_norm_set = TokenSet::of(norm);
      }
      std::optional<FragmentChoice> best;
      for_partners(list, pos, s_.fragMaxGap, [&](std::size_t l, double gap) {
        const PhraseView& lv = views_[l];
        const long long lw = words(l);
        // The partner must always be longer than the fragment: by default a 6-word fragment needs
        // 7 words, a 2-word one needs 5.
        if (lw < std::max(s_.fragMinLongWords, sw + 1)) return;
        if (s_.fragRequireComplete && !tail(l).completeTail) return;
        if (lv.tokens.empty()) return;
        const auto sim = similarity(si, l);
        const double overlap =
            _to_float(_lexical_gate_stats(sv.tokens, lv.tokens, gate_, &sv.token_set, &lv.token_set)
                          .second["overlapRatio"],
                      0.0);
        const double bigram = _ngram_overlap_ratio(sv.tokens, lv.tokens, 2);
        const auto [partial, detail] =
            _hybrid_partial_score(sv.tokens, lv.tokens, Json(0.0), &sv.token_set, &lv.token_set);
        const double contain = std::max(_to_float(detail["containTok"], 0.0), contain_ratio(si, l));
        const long long prefix_matches = _prefix_chain_stats(sv.tokens, lv.tokens, 2).matches;

        bool tail_fuzzy = false;
        std::string l_last;
        // The loop has two results, so it must not stop at the first match: l_last has to end up
        // as the last non-empty token, while tail_fuzzy notes whether the fragment's last word
        // resembles any token.
        for (const auto& t : lv.tokens) {
          const std::string n = _normalize_token(t);
          if (n.empty()) continue;
          l_last = n;
          if (tail_fuzzy || s_last.empty()) continue;
          if (common::starts_with(n, s_last) || common::ends_with(n, s_last) ||
              common::starts_with(s_last, n) || at_least(_char_fuzzy_ratio(s_last, n), 0.72)) {
            tail_fuzzy = true;
          }
        }
        bool head_anchor = false;
        const std::string l_first = _normalize_token(lv.tokens.front());
        // Two starting characters are enough, taken from either side, so a first word that was cut
        // short or inflected differently still counts.
        if (!s_first.empty() && !l_first.empty()) {
          head_anchor = common::starts_with(l_first, common::substr_chars(s_first, 0, 2)) ||
                        common::starts_with(s_first, common::substr_chars(l_first, 0, 2));
        }
        // Only for fragments of up to 3 words that are close in time. A resembling last word must
        // be backed by a matching start, except for a single word, where first and last are the
        // same.
        bool fuzzy_fb = sw <= 3 && lw >= std::max<long long>(s_.fragMinLongWords, 5) &&
                        at_most(gap, std::min(s_.fragMaxGap, 12.0)) && tail_fuzzy && (head_anchor || sw == 1);
        bool glued_fb = false;
        if (s_.gluedFallbackOn && sw <= s_.gfMaxShortWords && lw >= s_.gfMinLongWords &&
            at_most(gap, std::min(s_.fragMaxGap, s_.gfMaxGap)) &&
            (!sim || at_least(*sim, s_.gfMinSemantic)) && !sv.compact.empty()) {
          double best_fuzzy = 0.0;
          std::size_t best_common = 0;
          // Joined forms of the whole partner, its first two and its first three tokens. For "in",
          // "ter", "view", "now" they are "interviewnow", "inter" and "interview", so a glued
          // fragment can match just the opening.
          std::string forms[3];
          for (std::size_t t = 0; t < lv.plain_norm.size(); ++t) {
            forms[0] += lv.plain_norm[t];
            if (t < 2) forms[1] += lv.plain_norm[t];
            if (t < 3) forms[2] += lv.plain_norm[t];
          }
          for (const auto& form : forms) {
            if (form.empty()) continue;
            // The two maxima are independent and may come from different forms.
            best_fuzzy = std::max(best_fuzzy, _char_fuzzy_ratio(sv.compact, form));
            best_common = std::max(best_common, _longest_common_block(sv.compact, form));
          }
          glued_fb =
              at_least(best_fuzzy, s_.gfMinFuzzy) && static_cast<long long>(best_common) >= s_.gfMinCommon;
        }
        bump(stats_, "shortFragmentLateSweepChecked");
        if (cross) bump(stats_, "shortFragmentCrossGroupBridgeChecked");
        // A relaxed route sets aside both the regular limits and a low similarity; the cross-group
        // route then applies its own limits below.
        const bool relaxed = fuzzy_fb || glued_fb || cross;
        const bool sim_below = sim && !at_least(*sim, s_.fragMinSemantic);
        // The bigram limit is 0 by default, so it rejects nothing unless it is configured.
        const bool below = !at_least(overlap, s_.fragMinOverlap) || !at_least(partial, s_.fragMinPartial) ||
                           !at_least(contain, s_.fragMinContain) || !at_least(bigram, s_.fragMinNgram2) ||
                           prefix_matches < s_.fragMinPrefixTokens;
        if ((sim_below || below) && !relaxed) return;
        // A fallback names the match only when the regular evidence was not enough on its own.
        if (!sim_below && !below) glued_fb = fuzzy_fb = false;
        double tail_bonus = 0.0;
        std::string mode;
        if (cross) {
          const long long sg = si < state_.group_id_map.size() ? state_.group_id_map[si] : -1;
          const long long lg = l < state_.group_id_map.size() ? state_.group_id_map[l] : -1;
          // The pair must span two groups. Two phrases missing from the map both give -1 and are
          // turned away here as well.
          if (sg == lg) return;
          if (!at_least(overlap, s_.crossMinOverlap) || !at_least(partial, s_.crossMinPartial) ||
              !at_least(contain, s_.crossMinContain)) {
            return;
          }
          if (sim && !at_least(*sim, s_.crossMinSemantic)) return;
          // Rewards a partner that ends on a word of 4 or more characters which the fragment
          // lacks, a sign that it carries the sentence further.
          if (common::char_length(l_last) >= 4 && l_last != s_last && !s_norm_set.contains(l_last))
            tail_bonus = 0.24;
          mode = "short_fragment_cross_group_bridge";
        } else if (glued_fb) {
          mode = "short_fragment_late_glued";
        } else if (fuzzy_fb) {
          mode = "short_fragment_late_fuzzy";
        } else {
          mode = "short_fragment_late_full";
        }
        // For containment 0.5, partial 0.2, overlap 0.5, bigram 0, similarity 0.6, 12 words and a
        // 5 s gap the score is 1.8 + 0.12 - 0.10 = 1.82; a glued match would add 0.06. A missing
        // similarity adds nothing, so such partners rank lower.
        const double score = r4(contain) + r4(partial) + r4(overlap) + r4(bigram) + (sim ? r4(*sim) : 0.0) +
                             tail_bonus + std::min(0.25, 0.01 * static_cast<double>(lw)) -
                             std::min(0.35, 0.02 * gap) + (glued_fb ? 0.06 : (fuzzy_fb ? 0.03 : 0.0));
        if (!best || score > best->score) best = FragmentChoice{l, gap, score, mode};
      });
      // Removal waits until all partners have been scored. If the unique-content check refuses,
      // the fragment stays and no second-best partner is tried.
      if (!best || !remove(si, "short_fragment_late_sweep", best->mode, best->partner, best->gap)) continue;
      bump(stats_, "shortFragmentLateSweepRemoved");
      if (best->mode == "short_fragment_late_glued") bump(stats_, "shortFragmentLateSweepGluedAccepted");
      if (best->mode == "short_fragment_late_fuzzy") bump(stats_, "shortFragmentLateSweepFuzzyAccepted");
      if (best->mode == "short_fragment_cross_group_bridge")
        bump(stats_, "shortFragmentCrossGroupBridgeRemoved");
    }
  }

  SemanticState& state_;
  Json& stats_;
  Settings s_;
  LexicalGateSettings gate_;
  std::vector<PhraseView> views_;
};

}  // namespace

// Works on characters instead of words, so the result depends on spelling and not on where words
// are divided.
double _char_fuzzy_ratio(std::string_view text_a, std::string_view text_b) {
  return _fuzzy_partial_ratio_text(spaced_chars(text_a), spaced_chars(text_b));
}

// Length in code points of the longest run found in both texts, using a table of matching run
// lengths. Empty input gives 0.
std::size_t _longest_common_block(std::string_view text_a, std::string_view text_b) {
  const std::u32string a = common::to_u32(text_a);
  const std::u32string b = common::to_u32(text_b);
  if (a.empty() || b.empty()) return 0;
  // Characters frequent in a long second text are left out of the search, as in the sequence
  // ratio; the block found is then extended over any equal characters at its ends.
  std::unordered_map<char32_t, std::size_t> counts;
  for (char32_t c : b) ++counts[c];
  // Applies from 200 characters on: with 250 the limit is 250 / 100 + 1 = 3, so a character
  // occurring 4 times cannot start or carry a run.
  const std::size_t popular_limit = b.size() / 100 + 1;
  auto searchable = [&](char32_t c) { return b.size() < 200 || counts[c] <= popular_limit; };
  // Two rolling rows are enough because a run ending at a[i], b[j] only extends the one ending at
  // a[i-1], b[j-1]. Columns are shifted by one, so index 0 stands for "nothing before".
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  std::size_t best = 0, best_i = 0, best_j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The swapped-in row still holds older lengths, and cells skipped below must read as 0.
    std::fill(cur.begin(), cur.end(), 0);
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (b[j] != a[i] || !searchable(b[j])) continue;
      const std::size_t k = prev[j] + 1;
      cur[j + 1] = k;
      if (k > best) {
        best = k;
        // Start of the run, worked back from its end. For "xabc" and "abcd" the match on 'c' has i
        // = 3, j = 2 and k = 3, giving starts 1 and 0.
        best_i = i + 1 - k;
        best_j = j + 1 - k;
      }
    }
    std::swap(prev, cur);
  }
  // Runs broken by left-out characters are regrown here, first to the left, moving both starts,
  // then to the right.
  while (best_i > 0 && best_j > 0 && a[best_i - 1] == b[best_j - 1]) {
    --best_i;
    --best_j;
    ++best;
  }
  while (best_i + best < a.size() && best_j + best < b.size() && a[best_i + best] == b[best_j + best]) ++best;
  return best;
}

// Changes the state in place. The views are rebuilt on each call, so changes made to the phrases
// between calls are picked up.
void run_postpass_sweeps(SemanticState& state) {
  Sweeps(state).run();
}

}  // namespace sonotrim::cleaner
