/*
 * Picks one take to keep in each non-empty group of similar phrases and removes the other members
 * unless they hold content the kept take lacks. A pass scores a group's members, settles ties, may
 * move the keep to a nearby take with more content or a better ending, and then sends each other
 * member through the drop guard and the unique content check before flagging it. Keeps, counters
 * and traces go into the shared run state. Phrases, groups, removal flags and the pairwise cache
 * must be in place before the pass starts.
 */
#include "cleaner/semantic_dedup.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cleaner/dedup_trace.hpp"
#include "cleaner/grouping.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

using common::round_to;

// Adds to a counter and keeps its type: an integer slot stays an integer for whole steps, while a
// key that did not exist starts from 0.0 and becomes a float. Counters that should be reported as
// integers must therefore be preset to 0, as empty_pass2_stats does.
void bump(Json& map, const std::string& key, double by = 1.0) {
  Json& slot = map[key];
  if (slot.is_number_integer() && std::floor(by) == by)
    slot = slot.get<long long>() + static_cast<long long>(by);
  else
    slot = (slot.is_number() ? slot.get<double>() : 0.0) + by;
}

std::string head(const std::string& text, std::size_t chars) {
  return common::substr_chars(text, 0, chars);
}

// Length in words, or in seconds when the phrase has no words. The two units are compared directly
// by the callers, so a phrase without words lasting 3.5 s ranks between phrases of three and four
// words.
double phrase_length(const Phrase& phrase) {
  return phrase.word_count > 0 ? static_cast<double>(phrase.word_count) : phrase.duration;
}

// Distance between two phrase spans; 0 when they overlap.
double span_gap(const Phrase& a, const Phrase& b) {
  // A span of 1.0 to 2.0 and one of 2.5 to 3.0 give max(0, 0.5, -2.0) = 0.5; the order of the
  // arguments does not matter.
  return std::max({0.0, b.start - a.end, a.start - b.end});
}

// An unclamped number for which 0 and empty values also mean the default; any other value that
// is not a number fails like the other unclamped settings.
double option_float_direct_or_default(const Json& options, const std::string& key, double fallback) {
  // Tested before the strict reader, so that an empty value takes the default here instead of
  // raising an error there.
  if (!common::truthy(option_value(options, key))) return fallback;
  return option_float_direct(options, key, fallback);
}

// An overlap that cannot be read counts as 0, which lowers the lexical mean and, at the default
// minimum of 0.45, rules the pair out of near-pair promotion.
double overlap_ratio(const Json& stats) {
  return common::to_float(common::member(stats, "overlapRatio"), 0.0);
}

// The outcome for one group. keep and the keys of scores are phrase indices, not positions in the
// group, and each member has a score. The reason is more than a label: the drop guard turns
// stricter for last_tie_pass2 and longer_pass2, and remember_keeps looks for the two complete-tail
// reasons, so renaming one means changing those comparisons too.
struct KeepChoice {
  std::size_t keep = 0;
  std::string reason;
  std::map<std::size_t, double> scores;
};

// The informative tokens of each member, whether its tail looks like a fragment, and in how many
// members each token occurs.
struct GroupTokens {
  std::map<std::size_t, TokenSet> informative;
  std::map<std::size_t, bool> fragment;
  std::map<std::string, long long> frequency;
};
GroupTokens group_tokens(SemanticState& state, const GroupKeepSettings& s, const PhraseGroup& group) {
  auto& cache = *state.pairwise_cache;
  GroupTokens out;
  for (std::size_t i : group) {
    out.informative[i] =
        informative_token_set(cache.tokens(static_cast<long long>(i), s.use_morph), s.unique_token_min_chars);
    out.fragment[i] = is_fragment_like_tail(state.phrases[i], s.unique_token_min_chars);
    // Each member holds a token at most once in its set, so this counts members and not
    // occurrences: a word said three times in one take still has frequency 1.
    for (const auto& token : out.informative[i]) ++out.frequency[token];
  }
  return out;
}

// A member's pass-2 score: mean similarity and overlap with the others, length, lateness and the
// boost of its unique tokens, less the penalties of repeats and bad tails.
double pass2_score(SemanticState& state, const GroupKeepSettings& s, const PhraseGroup& group, std::size_t i,
                   GroupTokens& tokens, double scale, double last_position, Json& stats) {
  // Works on a group whose tokens are already collected for all members, because the unique token
  // count needs the frequencies of the whole group. scale and last_position must be positive, as
  // both are divisors; choose_pass2 keeps each at 1 or more.
  auto& cache = *state.pairwise_cache;
  const auto& phrases = state.phrases;
  auto& informative = tokens.informative;
  auto& fragment = tokens.fragment;
  auto& frequency = tokens.frequency;
  const auto ii = static_cast<long long>(i);
  double semantic_sum = 0.0, lexical_sum = 0.0;
  long long semantic_pairs = 0, lexical_pairs = 0;
  for (std::size_t j : group) {
    if (j == i) continue;
    // A pair without a similarity is left out of the mean instead of counting as 0, so a missing
    // vector does not pull down the members it is compared with.
    if (auto sim = cache.cosine(ii, static_cast<long long>(j))) {
      semantic_sum += *sim;
      ++semantic_pairs;
    }
    lexical_sum += overlap_ratio(cache.lexical_gate_stats(ii, static_cast<long long>(j), s.use_morph).second);
    ++lexical_pairs;
  }
  const double semantic = semantic_pairs ? semantic_sum / static_cast<double>(semantic_pairs) : 0.0;
  const double lexical = lexical_pairs ? lexical_sum / static_cast<double>(lexical_pairs) : 0.0;
  // scale is the longest length in the group or 1, whichever is larger, so this stays within 0 to
  // 1 for lengths that are not negative.
  const double length_score = phrase_length(phrases[i]) / scale;
  // Lateness is the position in the whole run, not in the group. Among 61 phrases, index 30 gives
  // 30 / 60 = 0.5, worth 0.05 at the default weight, so close neighbours differ very little by it.
  const double lateness = static_cast<double>(i) / last_position;

  long long unique_count = 0;
  // A frequency of 1 means that no other member of the group has the token.
  for (const auto& token : informative[i])
    if (frequency[token] <= 1) ++unique_count;
  double signal = 0.0;
  if (auto it = state.intra_repeat_index.find(i); it != state.intra_repeat_index.end())
    signal = it->second.penalty_signal;
  // At the defaults a signal of 1.0 costs min(0.35, 0.18) = 0.18. A member without an entry in the
  // repeat index has signal 0 and pays nothing.
  double repeat_penalty = std::min(s.repeat_penalty_max, clamp01(signal) * s.repeat_penalty_weight);
  // Repeats weigh less when the take also says something of its own: with two unique tokens and
  // the default relief of 0.65, a penalty of 0.18 shrinks to 0.18 * 0.35 = 0.063.
  if (repeat_penalty > 0.0 && unique_count >= s.repeat_relief_min_unique) {
    repeat_penalty *= std::max(0.0, 1.0 - s.repeat_penalty_relief);
    bump(stats, "repeatPenaltyReliefApplied");
  }
  // Tested again after the relief, because a relief of 1 brings the penalty to 0, and then it must
  // not count as applied.
  if (repeat_penalty > 0.0) {
    bump(stats, "repeatPenaltyApplied");
    stats["repeatPenaltyTotal"] = common::to_float(stats["repeatPenaltyTotal"], 0.0) + repeat_penalty;
    stats["repeatPenaltyMaxSeen"] =
        std::max(common::to_float(stats["repeatPenaltyMaxSeen"], 0.0), repeat_penalty);
  }
  // The boost grows with the unique tokens up to the maximum: two of the default three give 2 / 3
  // * 0.08, about 0.053, and five give the full 0.08.
  const double unique_boost = static_cast<double>(std::min(s.unique_token_max, unique_count)) /
                              static_cast<double>(s.unique_token_max) * s.unique_token_boost;
  if (unique_boost > 0.0) bump(stats, "uniqueBoostApplied");

  const auto& tail = state.tails.tail_completion_info(ii);
  // The three tail adjustments are tested separately, so a take can pay both the fragment and the
  // incomplete tail penalty, 0.24 + 0.3 = 0.54 at the defaults.
  double fragment_penalty = 0.0, incomplete_penalty = 0.0, complete_bonus = 0.0;
  if (fragment[i]) {
    fragment_penalty = s.fragment_tail_penalty;
    bump(stats, "fragmentPenaltyApplied");
  }
  if (tail.incomplete_tail) {
    incomplete_penalty = s.incomplete_tail_penalty;
    bump(stats, "incompleteTailPenaltyApplied");
  }
  if (tail.complete_tail) {
    complete_bonus = s.complete_tail_bonus;
    bump(stats, "completeTailBonusApplied");
  }
  // The weighted parts are not normalised: the default weights add up to 1, but boosts and
  // penalties can move the result above 1 or below 0. Only differences between members of the same
  // group carry meaning.
  return s.w_semantic * semantic + s.w_lexical * lexical + s.w_length * length_score + s.w_late * lateness +
         unique_boost + complete_bonus - repeat_penalty - fragment_penalty - incomplete_penalty;
}

// The best-scored member, or the last one on a tie (unless it is much shorter), or a clearly
// longer member scored about as high.
void settle_pass2_keep(KeepChoice& choice, const SemanticState& state, const GroupKeepSettings& s,
                       const PhraseGroup& group, Json& stats) {
  // Needs a group of at least two members, since the two top scores are read without a size check.
  // The three steps run in order, and each may override the one before it.
  const auto& phrases = state.phrases;
  auto by_score = [&](std::size_t a, std::size_t b) {
    // The index breaks equal scores, so the ordering is total and the later phrase comes out on
    // top.
    return std::tie(choice.scores[a], a) < std::tie(choice.scores[b], b);
  };
  std::vector<std::size_t> ordered(group.begin(), group.end());
  std::sort(ordered.begin(), ordered.end(), by_score);
  const std::size_t best = ordered.back();
  const std::size_t last = group.back();
  choice.keep = best;
  choice.reason = "pass2_score";
  // Only the gap between the two best scores is tested. Scores of 0.80 and 0.78 lie within the
  // default 0.03, so the group's last member becomes the keep.
  if (choice.scores[ordered[ordered.size() - 1]] - choice.scores[ordered[ordered.size() - 2]] <= s.tie_eps) {
    choice.keep = last;
    choice.reason = "last_tie_pass2";
    bump(stats, "tiesResolvedByLast");
    bump(stats, "groupsTieOnly");
  }
  // Undoes the move to the last take when that take is much shorter than the best one: with 10
  // words against 5, 5 is below 10 * 0.6, so the best-scored take returns. The tie counters keep
  // the tie they have already counted.
  if (choice.keep == last && phrase_length(phrases[best]) > 0.0 &&
      phrase_length(phrases[last]) < phrase_length(phrases[best]) * s.abort_last_ratio) {
    choice.keep = best;
    choice.reason = "score_abort_last";
  }

  std::size_t longest = group.front();
  for (std::size_t i : group)
    if (std::make_pair(phrase_length(phrases[i]), i) >
        std::make_pair(phrase_length(phrases[longest]), longest))
      longest = i;
  const double keep_length = phrase_length(phrases[choice.keep]);
  // Two conditions hold this promotion back: at least 15 percent more length and a score close to
  // the keep's. Against a keep of 8 words, 9 are too few (9.2 needed) and 10 are enough, provided
  // the scores differ by no more than 0.08 or the tie margin, whichever is larger.
  if (longest != choice.keep && keep_length > 0.0 && phrase_length(phrases[longest]) >= keep_length * 1.15 &&
      std::fabs(choice.scores[longest] - choice.scores[choice.keep]) <= std::max(s.tie_eps, 0.08)) {
    choice.keep = longest;
    choice.reason = "longer_pass2";
    bump(stats, "promotedLongerTake");
  }
}

// Near-pair promotion: a nearby member that completes what the chosen take leaves out.
void promote_near_pair(KeepChoice& choice, SemanticState& state, const GroupKeepSettings& s,
                       const PhraseGroup& group, GroupTokens& tokens, Json& stats) {
  auto& cache = *state.pairwise_cache;
  const auto& phrases = state.phrases;
  auto& informative = tokens.informative;
  auto& fragment = tokens.fragment;
  // Each candidate is measured against the take chosen by score, not against the best candidate so
  // far; the keep changes only after the loop, so the order of the group does not influence the
  // result.
  const std::size_t keep = choice.keep;
  const auto keep_idx = static_cast<long long>(keep);
  const Phrase& keep_phrase = phrases[keep];
  // There are two ways to be promoted: by a complete tail where the keep's tail is incomplete, or
  // by additional informative tokens. Both need tokens on either side, enough overlap and a small
  // gap in time.
  const auto& keep_tail = state.tails.tail_completion_info(keep_idx);
  using Rank = std::tuple<bool, bool, bool, long long, double, std::size_t>;
  // Candidates are compared field by field from the left: a forced complete tail beats a preferred
  // one, which beats mere extra content, and then tail, token advantage, duration and finally the
  // later index decide.
  std::optional<Rank> best_rank;
  std::string best_reason;
  for (std::size_t c : group) {
    if (c == keep) continue;
    const auto ci = static_cast<long long>(c);
    if (cache.tokens(ci, s.use_morph).empty() || cache.tokens(keep_idx, s.use_morph).empty()) continue;
    const double overlap = overlap_ratio(cache.lexical_gate_stats(keep_idx, ci, s.use_morph).second);
    if (overlap < s.near_pair_min_overlap_ratio) continue;
    const double gap = span_gap(keep_phrase, phrases[c]);
    if (gap > s.near_pair_max_gap_sec) continue;
    // Counts informative tokens of the candidate that the keep lacks; what the keep has and the
    // candidate lacks is not subtracted.
    const auto advantage = static_cast<long long>(informative[c].difference(informative[keep]).size());
    const auto& c_tail = state.tails.tail_completion_info(ci);
    const bool prefer = s.prefer_complete_tail_enabled && keep_tail.incomplete_tail && c_tail.complete_tail &&
                        phrases[c].word_count >= s.prefer_complete_tail_min_words &&
                        overlap >= s.prefer_complete_tail_min_overlap_ratio &&
                        gap <= s.prefer_complete_tail_max_gap_sec;
    // A candidate with a complete tail and at least as many words as the keep is promoted whatever
    // its score; a shorter one must also pass the score margin below.
    const bool hard =
        prefer && phrases[c].word_count >= std::max(keep_phrase.word_count, s.prefer_complete_tail_min_words);
    if (!prefer) {
      // Without the tail argument the candidate has to add enough tokens, two by default, and must
      // not end like a fragment itself. Unless the keep is a fragment, it must also last at least
      // 5 percent longer: 2.1 s against 2.0 s.
      if (advantage < s.near_pair_min_inf_adv || fragment[c] ||
          (!fragment[keep] && phrases[c].duration < keep_phrase.duration * 1.05))
        continue;
    } else if (!hard && choice.scores[keep] - choice.scores[c] > s.prefer_complete_tail_score_margin) {
      // The margin limits only how far the candidate may fall behind. At the default 0.08, a
      // candidate at 0.70 cannot replace a keep at 0.80, while one that scores higher than the
      // keep passes.
      continue;
    }
    const Rank rank{hard, prefer, c_tail.complete_tail, advantage, phrases[c].duration, c};
    if (!best_rank || rank > *best_rank) {
      best_rank = rank;
      best_reason = hard     ? "near_pair_force_complete_tail"
                    : prefer ? "near_pair_prefer_complete_tail"
                             : "near_pair_prefer_full";
    }
  }
  if (best_rank) {
    choice.keep = std::get<5>(*best_rank);
    choice.reason = best_reason;
    bump(stats, "nearPairPromotedFull");
    // nearPairPromotedFull counts all promotions of this step, and nearPairPromotedCompleteTail
    // the subset owed to the tail.
    if (best_reason != "near_pair_prefer_full") bump(stats, "nearPairPromotedCompleteTail");
  }
}

// Pass-2 scoring of a group of at least two members.
KeepChoice choose_pass2(SemanticState& state, const GroupKeepSettings& s, const PhraseGroup& group,
                        Json& stats) {
  // The tokens are collected before scoring and then used again by the near-pair step, which comes
  // last and can therefore override the tie and length rules.
  const auto& phrases = state.phrases;
  bump(stats, "groupsProcessed");
  bump(stats, "groupsAmbiguous");

  // Starting at 1.0 avoids a division by zero when the phrases have neither words nor duration.
  double scale = 1.0;
  for (std::size_t i : group) scale = std::max(scale, phrase_length(phrases[i]));
  GroupTokens tokens = group_tokens(state, s, group);
  // Raising the phrase count to at least 2 keeps this divisor at 1 or more in a run with a single
  // phrase.
  const double last_position = static_cast<double>(std::max<std::size_t>(phrases.size(), 2) - 1);
  KeepChoice choice;
  for (std::size_t i : group)
    choice.scores[i] = pass2_score(state, s, group, i, tokens, scale, last_position, stats);
  settle_pass2_keep(choice, state, s, group, stats);
  promote_near_pair(choice, state, s, group, tokens, stats);
  return choice;
}

// Legacy scoring: word count first, then duration, lateness and the tail.
KeepChoice choose_legacy(SemanticState& state, const GroupKeepSettings& s, const PhraseGroup& group) {
  // Also serves groups of one member, so the tie test below checks the size before it reads a
  // second score.
  const auto& phrases = state.phrases;
  const double last_position = static_cast<double>(std::max<std::size_t>(phrases.size(), 2) - 1);
  KeepChoice choice;
  for (std::size_t i : group) {
    const auto& tail = state.tails.tail_completion_info(static_cast<long long>(i));
    // Words dominate and the rest mostly separates near equals, but the tail can outweigh a word:
    // 6 words in 2.0 s with an incomplete tail give 6 + 0.2 - 0.95 = 5.25, and 5 words in 3.0 s
    // with a complete one give 5 + 0.3 + 0.15 = 5.45, before at most 0.05 for lateness.
    double score = static_cast<double>(phrases[i].word_count) +
                   phrases[i].duration * s.legacy_duration_weight +
                   static_cast<double>(i) / last_position * s.legacy_late_bias;
    if (tail.complete_tail) score += s.legacy_complete_tail_bonus;
    if (tail.incomplete_tail) score -= s.legacy_incomplete_tail_penalty;
    choice.scores[i] = score;
  }
  std::vector<std::size_t> ordered(group.begin(), group.end());
  std::sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(choice.scores[a], a) < std::tie(choice.scores[b], b);
  });
  const std::size_t best = ordered.back();
  const std::size_t last = group.back();
  choice.keep = best;
  choice.reason = "score";
  if (ordered.size() >= 2 &&
      choice.scores[ordered[ordered.size() - 1]] - choice.scores[ordered[ordered.size() - 2]] <=
          s.legacy_tie_eps) {
    choice.keep = last;
    choice.reason = "last_tie";
  }
  // The same length check as in the pass-2 choice: a last take below the abort ratio of the best
  // one's length does not win by position.
  if (choice.keep == last && phrase_length(phrases[best]) > 0.0 &&
      phrase_length(phrases[last]) < phrase_length(phrases[best]) * s.abort_last_ratio) {
    choice.keep = best;
    choice.reason = "score_abort_last";
  }
  return choice;
}

// Presets the counters so that a report lists them even when nothing happened, and so that bump
// keeps them as integers. A new counter belongs in this list.
Json empty_pass2_stats() {
  Json stats = Json::object();
  for (const char* key : {"groupsProcessed",
                          "groupsAmbiguous",
                          "groupsTieOnly",
                          "tiesResolvedByLast",
                          "promotedLongerTake",
                          "keptByScore",
                          "removedByScore",
                          "extendLastOccurrenceUsed",
                          "globalPassPairsChecked",
                          "globalPassPairsRemoved",
                          "globalPassInvariantBlocked",
                          "globalPassInvariantReassigned",
                          "globalPassSoftGapBlocked",
                          "shortTemplateBypassAccepted",
                          "shortTemplateRemovedByRule",
                          "shortSemanticBypassAccepted",
                          "clusterPairsChecked",
                          "clusterComponents",
                          "clusterRemoved",
                          "repeatPenaltyApplied",
                          "repeatPenaltyTotal",
                          "repeatPenaltyMaxSeen",
                          "repeatPenaltyReliefApplied",
                          "fragmentPenaltyApplied",
                          "incompleteTailPenaltyApplied",
                          "completeTailBonusApplied",
                          "uniqueBoostApplied",
                          "nearPairPromotedFull",
                          "nearPartialPromotedFull",
                          "nearPairPromotedCompleteTail",
                          "nearPairCompletionSignalApplied",
                          "nearPairHeadContaminationPenaltyApplied",
                          "nearPairUniqueVetoHeadContamBypasses",
                          "latestFullDuplicateSweepChecked",
                          "latestFullDuplicateSweepRemoved",
                          "shortFragmentLateSweepChecked",
                          "shortFragmentLateSweepRemoved",
                          "shortFragmentLateSweepGluedAccepted",
                          "shortFragmentLateSweepFuzzyAccepted",
                          "shortFragmentCrossGroupBridgeChecked",
                          "shortFragmentCrossGroupBridgeRemoved",
                          "globalPassSafeProfileOverrides",
                          "preserveSwapFragmentBlocked",
                          "globalPassHeadContaminationSwaps",
                          "singletonGluedBridgeChecked",
                          "singletonGluedBridgeRemoved",
                          "singletonNoiseStubChecked",
                          "singletonNoiseStubRemoved"})
    stats[key] = 0;
  // Counts per length mode of the last-occurrence extension, filled by the duplicate passes.
  stats["extendLastOccurrenceUsed"] =
      Json{{"sentence_end", 0}, {"longest_occurrence", 0}, {"phrase_size", 0}};
  // Replaces the integer zeros from the loop, because these two hold sums and maxima of fractional
  // penalties.
  stats["repeatPenaltyTotal"] = 0.0;
  stats["repeatPenaltyMaxSeen"] = 0.0;
  return stats;
}

}  // namespace

double option_float_direct(const Json& options, const std::string& key, double fallback) {
  // Only an absent key takes the fallback. A present value must read as a number; otherwise the
  // error names the key and shows the value, so that a mistyped weight does not silently turn into
  // the default.
  if (!options.is_object() || !options.contains(key)) return fallback;
  const Json& value = options.at(key);
  if (auto number = common::read_fraction(value)) return *number;
  throw std::runtime_error("option " + key + " is not a number: " + common::plain_text(value));
}

Json initial_pass2_stats() {
  return empty_pass2_stats();
}

// Holds two capped sample lists, one for drops and one for members the guard protected, each with
// its own limit and a counter for samples left out by the cap. GroupKeepPass reads the switch and
// the limits back from this record.
Json initial_group_score_removal_traces(const GroupKeepSettings& settings, bool debug_enabled) {
  return Json{{"enabled", debug_enabled},
              {"traceLimit", settings.trace_limit},
              {"droppedByCap", 0},
              {"samples", Json::array()},
              {"guardEnabled", true},
              {"guardBlocked", 0},
              {"guardBlockedByReason", Json::object()},
              {"guardBlockedSampleLimit", settings.guard_blocked_sample_limit},
              {"guardBlockedSamplesDroppedByCap", 0},
              {"guardBlockedSamples", Json::array()}};
}

// Floors applied here are relied on by the scoring and the guard, which do not check again.
// Scoring weights, tie margins and the abort ratio are taken exactly as given, including negative
// numbers.
GroupKeepSettings read_group_keep_settings(const Json& o) {
  GroupKeepSettings s;
  s.pass2_enabled = setting_flag(o, "retakePass2Enabled", true);
  s.use_morph = setting_flag(o, "retakeLexicalUseMorph", true);
  // The four weights default to a sum of 1; changing one does not rescale the others.
  s.w_semantic = option_float_direct(o, "retakePass2SemanticWeight", 0.55);
  s.w_lexical = option_float_direct(o, "retakePass2LexicalWeight", 0.25);
  s.w_length = option_float_direct(o, "retakePass2LengthWeight", 0.1);
  s.w_late = option_float_direct(o, "retakePass2LateWeight", 0.1);
  s.tie_eps = option_float_direct(o, "retakePass2TieEps", 0.03);
  s.repeat_penalty_weight = clamp01(setting_float(o, "retakePass2RepeatPenaltyWeight", 0.18));
  s.repeat_penalty_max = clamp01(setting_float(o, "retakePass2RepeatPenaltyMax", 0.35));
  s.repeat_penalty_relief = clamp01(setting_float(o, "retakePass2RepeatPenaltyRelief", 0.65));
  s.repeat_relief_min_unique =
      std::max(1LL, setting_int(o, "retakePass2RepeatPenaltyReliefMinUniqueTokens", 2));
  s.fragment_tail_penalty = clamp01(setting_float(o, "retakePass2FragmentTailPenalty", 0.24));
  s.unique_token_boost = clamp01(setting_float(o, "retakePass2UniqueTokenBoost", 0.08));
  // At least 1, because pass2_score divides by it.
  s.unique_token_max = std::max(1LL, setting_int(o, "retakePass2UniqueTokenMax", 3));
  s.unique_token_min_chars = std::max(1LL, setting_int(o, "retakePass2UniqueTokenMinChars", 3));
  s.incomplete_tail_penalty = clamp01(setting_float(o, "retakePass2IncompleteTailPenalty", 0.3));
  s.complete_tail_bonus = clamp01(setting_float(o, "retakePass2CompleteTailBonus", 0.1));
  s.near_pair_max_gap_sec = std::max(0.0, setting_float(o, "retakePass2NearPairMaxGapSec", 1.2));
  s.near_pair_min_overlap_ratio = clamp01(setting_float(o, "retakePass2NearPairMinOverlapRatio", 0.45));
  s.near_pair_min_inf_adv = std::max(1LL, setting_int(o, "retakePass2NearPairMinInformativeAdv", 2));
  s.prefer_complete_tail_enabled = setting_flag(o, "retakePass2PreferCompleteTailEnabled", true);
  s.prefer_complete_tail_max_gap_sec =
      std::max(0.0, setting_float(o, "retakePass2PreferCompleteTailMaxGapSec", 2.4));
  s.prefer_complete_tail_min_overlap_ratio =
      clamp01(setting_float(o, "retakePass2PreferCompleteTailMinOverlapRatio", 0.42));
  s.prefer_complete_tail_score_margin =
      std::max(0.0, setting_float(o, "retakePass2PreferCompleteTailScoreMargin", 0.08));
  // The floor of 2 means that a single word never counts as the better ending, however complete
  // its tail looks.
  s.prefer_complete_tail_min_words =
      std::max(2LL, setting_int(o, "retakePass2PreferCompleteTailMinWords", 3));
  s.legacy_tie_eps = option_float_direct(o, "retakeSemanticScoreTieEps", 0.1);
  s.legacy_late_bias = option_float_direct(o, "retakeSemanticScoreLateBias", 0.05);
  s.legacy_duration_weight = option_float_direct(o, "retakeSemanticScoreDurationWeight", 0.1);
  s.legacy_incomplete_tail_penalty =
      std::max(0.0, setting_float(o, "retakeSemanticScoreIncompleteTailPenalty", 0.95));
  s.legacy_complete_tail_bonus =
      std::max(0.0, setting_float(o, "retakeSemanticScoreCompleteTailBonus", 0.15));
  s.abort_last_ratio = option_float_direct(o, "retakeSemanticScoreAbortLastRatio", 0.6);
  s.guard_enabled = setting_flag(o, "retakeGroupScoreContentCoverageGuardEnabled", true);
  s.guard_min_drop_words =
      std::max(1LL, setting_int(o, "retakeGroupScoreContentCoverageGuardMinDropWords", 4));
  s.guard_min_unique_tokens =
      std::max(1LL, setting_int(o, "retakeGroupScoreContentCoverageGuardMinUniqueTokens", 2));
  s.guard_min_unique_ratio =
      clamp01(setting_float(o, "retakeGroupScoreContentCoverageGuardMinUniqueRatio", 0.34));
  // Defaults to the general minimum read just above, floor included, so that setting has to be
  // read first. The targeted ratio below has its own default of 0.22 instead.
  s.guard_targeted_min_unique_tokens =
      std::max(1LL, setting_int(o, "retakeGroupScoreContentCoverageGuardTargetedMinUniqueTokens",
                                s.guard_min_unique_tokens));
  s.guard_targeted_min_unique_ratio =
      clamp01(setting_float(o, "retakeGroupScoreContentCoverageGuardTargetedMinUniqueRatio", 0.22));
  s.guard_chain_min_group =
      std::max(2LL, setting_int(o, "retakeGroupScoreContentCoverageGuardChainMinGroup", 3));
  s.guard_skip_low_quality_drop =
      setting_flag(o, "retakeGroupScoreContentCoverageGuardSkipLowQualityDropEnabled", true);
  // This limit and the next margin go through the reader for which 0 means the default, unlike the
  // scoring weights above.
  s.guard_low_quality_tail_score_max =
      option_float_direct_or_default(o, "retakeGroupScoreContentCoverageGuardLowQualityTailScoreMax", 0.05);
  s.guard_low_quality_keep_better_delta = option_float_direct_or_default(
      o, "retakeGroupScoreContentCoverageGuardLowQualityKeepBetterDelta", 0.08);
  s.guard_low_quality_min_group =
      std::max(2LL, setting_int(o, "retakeGroupScoreContentCoverageGuardLowQualityMinGroup", 2));
  s.trace_limit = setting_int(o, "retakeGroupScoreRemovalTraceLimit", 80);
  s.guard_blocked_sample_limit = setting_int(o, "retakeGroupScoreGuardBlockedSampleLimit", 40);
  return s;
}

// Decides whether dropping one member would lose content the keep does not have. Only the
// block_unique_content decision denies the drop; the early exits allow it and leave coverage at
// zero and quality empty, so a zero there can mean that nothing was measured. The function changes
// no removal flag: acting on the answer is left to the caller.
Json evaluate_group_score_drop_guard(SemanticState& state, const GroupKeepSettings& s, long long drop_idx,
                                     long long keep_idx, std::size_t group_size,
                                     const std::string& keep_reason) {
  // A keep chosen by position or length in a larger group says less about content than one chosen
  // by score, so the targeted limits, lower by default, protect its rivals sooner.
  const bool targeted = (keep_reason == "last_tie_pass2" || keep_reason == "longer_pass2") &&
                        static_cast<long long>(group_size) >= s.guard_chain_min_group;
  const std::string suffix = targeted ? "_targeted" : "";
  Json result{{"allowDrop", true},
              {"guardDecision", "coverage_ok"},
              {"targetedStrict", targeted},
              {"contentCoverage", Json{{"dropInfoCount", 0},
                                       {"keepInfoCount", 0},
                                       {"uniqueDropCount", 0},
                                       {"uniqueDropRatio", 0.0},
                                       {"uniqueDropTokens", Json::array()}}},
              {"quality", Json::object()}};
  const auto count = static_cast<long long>(state.phrases.size());
  if (!s.guard_enabled) {
    result["guardDecision"] = "guard_disabled";
    return result;
  }
  if (drop_idx == keep_idx) {
    result["guardDecision"] = "invalid_pair";
    return result;
  }
  // Must stay ahead of the phrase and token reads below, which do not check the indices.
  if (drop_idx < 0 || keep_idx < 0 || drop_idx >= count || keep_idx >= count) {
    result["guardDecision"] = "index_error";
    return result;
  }
  const Phrase& drop = state.phrases[static_cast<std::size_t>(drop_idx)];
  // Short members, under four words by default, may be dropped without comparing their content.
  if (drop.word_count < s.guard_min_drop_words) {
    result["guardDecision"] = "drop_below_min_words";
    return result;
  }
  const TokenList& drop_tokens = state.pairwise_cache->tokens(drop_idx, s.use_morph);
  const TokenSet drop_info = informative_token_set(drop_tokens, s.unique_token_min_chars);
  const TokenSet keep_info =
      informative_token_set(state.pairwise_cache->tokens(keep_idx, s.use_morph), s.unique_token_min_chars);
  const TokenSet unique = drop_info.difference(keep_info);
  // The share of the dropped take's distinct informative tokens that the keep lacks. The empty
  // case avoids dividing by zero and is answered further down as no_informative_tokens.
  const double ratio =
      drop_info.empty() ? 0.0 : static_cast<double>(unique.size()) / static_cast<double>(drop_info.size());
  Json unique_head = Json::array();
  for (const auto& token : unique) {
    // At most eight tokens are recorded, to keep the traces small; uniqueDropCount still gives the
    // full number.
    if (unique_head.size() >= 8) break;
    unique_head.push_back(token);
  }
  result["contentCoverage"] = Json{{"dropInfoCount", drop_info.size()},
                                   {"keepInfoCount", keep_info.size()},
                                   {"uniqueDropCount", unique.size()},
                                   {"uniqueDropRatio", round_to(ratio, 3)},
                                   {"uniqueDropTokens", unique_head}};

  const auto drop_tail = state.tails.tail_completion_info(drop_idx);
  const auto keep_tail = state.tails.tail_completion_info(keep_idx);
  const double drop_score = state.tails.tail_quality_score_info(drop_idx).score;
  const double keep_score = state.tails.tail_quality_score_info(keep_idx).score;
  // The same token twice at the start is taken as a sign of a stumble; an empty token does not
  // count.
  const bool repeated_head =
      drop_tokens.size() >= 2 && !drop_tokens[0].empty() && drop_tokens[0] == drop_tokens[1];
  // One sign is enough to mark the dropped take as poor.
  const bool drop_low = drop_tail.incomplete_tail || drop_tail.fragment_like_tail ||
                        drop_tail.short_tail_token || drop_tail.stem_stopword_tail || repeated_head ||
                        drop_score <= s.guard_low_quality_tail_score_max;
  // The keep is clearly better when it alone has a complete tail, or when its tail score leads by
  // the margin, 0.08 by default.
  const bool keep_better = (keep_tail.complete_tail && !drop_tail.complete_tail) ||
                           keep_score >= drop_score + s.guard_low_quality_keep_better_delta;
  result["quality"] = Json{{"dropTailQualityScore", round_to(drop_score, 3)},
                           {"keepTailQualityScore", round_to(keep_score, 3)},
                           {"dropLowQuality", drop_low},
                           {"keepClearlyBetter", keep_better},
                           {"dropTailIncomplete", drop_tail.incomplete_tail},
                           {"dropFragmentLike", drop_tail.fragment_like_tail},
                           {"dropRepeatedHead", repeated_head}};
  // Comes after the quality record is filled, so that the traces show the quality for this case
  // too.
  if (drop_info.empty()) {
    result["guardDecision"] = "no_informative_tokens";
    return result;
  }
  const long long min_unique = targeted ? s.guard_targeted_min_unique_tokens : s.guard_min_unique_tokens;
  const double min_ratio = targeted ? s.guard_targeted_min_unique_ratio : s.guard_min_unique_ratio;
  // Both the count and the share must be reached. With 2 unique tokens out of 6 the ratio is
  // 0.333: under the default 0.34 the drop goes ahead, but the targeted 0.22 blocks it.
  if (static_cast<long long>(unique.size()) >= min_unique && ratio >= min_ratio) {
    // A poor take may go in spite of its unique tokens, but only if the keep is clearly better as
    // well; either condition alone leaves the block in place.
    if (s.guard_skip_low_quality_drop &&
        static_cast<long long>(group_size) >= s.guard_low_quality_min_group && drop_low && keep_better) {
      result["guardDecision"] = "coverage_guard_skipped_low_quality_drop" + suffix;
    } else {
      result["allowDrop"] = false;
      result["guardDecision"] = "block_unique_content" + suffix;
    }
    return result;
  }
  result["guardDecision"] = "coverage_ok" + suffix;
  return result;
}

namespace {

// One choice of the take to keep in every group: the keep of each group, then each other member
// either dropped or protected by the drop guard, with the counters and traces that records.
class GroupKeepPass {
 public:
  // The initialisers depend on the order of the member declarations: prepared_values creates both
  // records before the references to them are bound, and the trace switch and limits are then read
  // through traces_.
  GroupKeepPass(SemanticState& state, const GroupKeepSettings& s)
      : state_(state),
        s_(s),
        values_(prepared_values(state, s)),
        stats_(values_["pass2_stats"]),
        traces_(values_["group_score_removal_traces"]),
        semantic_samples_(values_.contains("semantic_samples") ? values_["semantic_samples"] : Json::array()),
        traces_on_(common::truthy(traces_["enabled"])),
        trace_limit_(common::to_int(traces_["traceLimit"], 80)),
        blocked_limit_(common::to_int(traces_["guardBlockedSampleLimit"], 40)) {}

  void run() {
    // All phrases start without a group; those in no group keep -1 at the end.
    state_.group_id_map.assign(state_.phrases.size(), -1);
    for (std::size_t gid = 0; gid < state_.groups.size(); ++gid) {
      // Held by reference throughout the group's turn, so nothing called from here may change
      // state.groups. Its entries must be valid phrase indices, because they are used without a
      // check.
      const PhraseGroup& group = state_.groups[gid];
      // An empty group gets no keep and no report entry, yet the ids of the groups after it stay
      // equal to their positions.
      if (group.empty()) continue;
      for (std::size_t i : group) state_.group_id_map[i] = static_cast<long long>(gid);
      // The keep is settled for the whole group before the first member is dropped, since guard
      // and provenance both refer to it.
      const KeepChoice choice = choose_keep(gid, group);
      for (std::size_t d : group)
        if (d != choice.keep) drop_member(gid, group, choice, d);
    }
    remember_keeps();
  }

 private:
  // Makes sure the counters and traces this pass writes exist.
  static Json& prepared_values(SemanticState& state, const GroupKeepSettings& s) {
    Json& values = state.values;
    if (!values.contains("pass2_stats")) values["pass2_stats"] = empty_pass2_stats();
    if (!values.contains("group_score_removal_traces"))
      values["group_score_removal_traces"] =
          initial_group_score_removal_traces(s, state.settings.debug_enabled);
    return values;
  }

  // The take to keep (by the second-pass score for a group of two or more when it is on), with
  // the group's keep reason and details.
  KeepChoice choose_keep(std::size_t gid, const PhraseGroup& group) {
    // The size test is needed, as the pass-2 tie check reads the second-best score. A group of one
    // therefore goes through the legacy scoring and gets the reason score.
    KeepChoice choice = (s_.pass2_enabled && group.size() >= 2) ? choose_pass2(state_, s_, group, stats_)
                                                                : choose_legacy(state_, s_, group);
    const double keep_score = choice.scores.at(choice.keep);
    // Counts once per non-empty group, whichever scoring chose the keep.
    bump(stats_, "keptByScore");
    Json indices = Json::array();
    for (std::size_t i : group) indices.push_back(i);
    keep_reasons_.push_back(Json{{"groupId", gid},
                                 {"groupSize", group.size()},
                                 {"keep", choice.reason},
                                 {"keepIndex", choice.keep},
                                 {"bestScore", round_to(keep_score, 3)}});
    details_.push_back(Json{{"groupId", gid},
                            {"indices", indices},
                            {"keepIndex", choice.keep},
                            {"keepReason", choice.reason},
                            {"keepScore", round_to(keep_score, 3)}});
    return choice;
  }

  // A member that is not kept: dropped unless the drop guard protects it or the drop would
  // leave words of the sentence behind.
  void drop_member(std::size_t gid, const PhraseGroup& group, const KeepChoice& choice, std::size_t d) {
    const std::size_t keep = choice.keep;
    // The content guard comes first, and a member it protects goes no further. One it lets through
    // must still pass the unique content check, so either of the two can save a take.
    Json guard = evaluate_group_score_drop_guard(state_, s_, static_cast<long long>(d),
                                                 static_cast<long long>(keep), group.size(), choice.reason);
    if (!guard["allowDrop"].get<bool>()) {
      protect_member(gid, group, choice, d, guard);
      return;
    }
    append_capped_trace(traces_, "samples", "droppedByCap",
                        Json{{"groupId", gid},
                             {"groupSize", group.size()},
                             {"keepIndex", keep},
                             {"dropIndex", d},
                             {"keepReason", choice.reason},
                             {"scoreKeep", round_to(choice.scores.at(keep), 3)},
                             {"scoreDrop", round_to(choice.scores.at(d), 3)},
                             {"contentCoverage", guard["contentCoverage"]},
                             {"quality", guard["quality"]},
                             {"guardDecision", guard["guardDecision"].get<std::string>()},
                             {"whyRemoved", "group_score_winner"},
                             {"removed", true}},
                        trace_limit_, traces_on_);
    // Of the takes of one sentence one always stays: the drop must leave no words behind.
    if (!unique_content_allows_removal(state_, d, "group_score")) return;
    // Returns false for a phrase that is already removed, so a drop is counted and sampled only
    // when this pass made it.
    if (state_.remove_phrase(static_cast<long long>(d), "group_score", choice.reason,
                             static_cast<long long>(keep))) {
      bump(stats_, "removedByScore");
      if (semantic_samples_.size() < 5)
        semantic_samples_.push_back(Json{{"text", state_.phrases[d].text}, {"similarity", nullptr}});
    }
  }

  // A member the drop guard protects: remembered with the guard's details, and traced.
  void protect_member(std::size_t gid, const PhraseGroup& group, const KeepChoice& choice, std::size_t d,
                      Json& guard) {
    const std::size_t keep = choice.keep;
    const std::string decision = guard["guardDecision"].get<std::string>();
    // Keyed by phrase index, so that the reason for sparing a phrase can be looked up without
    // searching the groups.
    state_.protected_drops[d] = Json{{"groupId", gid},
                                     {"groupSize", group.size()},
                                     {"keepIndex", keep},
                                     {"keepReason", choice.reason},
                                     {"guardDecision", decision},
                                     {"contentCoverage", guard["contentCoverage"]},
                                     {"quality", guard["quality"]}};
    // The two counters rise for each protected member, whether or not tracing is on or the sample
    // list is full. Reasons ending in _targeted are counted apart from the general ones.
    bump(traces_, "guardBlocked");
    bump(traces_["guardBlockedByReason"], decision);
    append_capped_trace(traces_, "guardBlockedSamples", "guardBlockedSamplesDroppedByCap",
                        Json{{"groupId", gid},
                             {"groupSize", group.size()},
                             {"keepIndex", keep},
                             {"dropIndex", d},
                             {"keepReason", choice.reason},
                             {"scoreKeep", round_to(choice.scores.at(keep), 3)},
                             {"scoreDrop", round_to(choice.scores.at(d), 3)},
                             {"guardDecision", decision},
                             {"contentCoverage", guard["contentCoverage"]},
                             {"quality", guard["quality"]},
                             {"keepText", head(state_.phrases[keep].text, 180)},
                             {"dropText", head(state_.phrases[d].text, 180)},
                             {"removed", false}},
                        blocked_limit_, traces_on_);
  }

  // The keep of each group for the later passes, and the records of this pass.
  void remember_keeps() {
    // Cleared first, so that keeps from an earlier selection do not linger beside the new ones.
    state_.group_keep_map.clear();
    state_.group_keep_reason_map.clear();
    state_.near_pair_complete_tail_keeps.clear();
    for (const auto& entry : details_) {
      const auto gid = entry["groupId"].get<std::size_t>();
      const auto keep = entry["keepIndex"].get<std::size_t>();
      const auto reason = entry["keepReason"].get<std::string>();
      state_.group_keep_map[gid] = keep;
      state_.group_keep_reason_map[gid] = reason;
      // Keeps promoted only for their extra tokens, with the reason near_pair_prefer_full, are
      // left out of this set.
      if (reason == "near_pair_prefer_complete_tail" || reason == "near_pair_force_complete_tail")
        state_.near_pair_complete_tail_keeps.insert(keep);
    }
    // The lists are moved out only after the loop above has read details_. The pass object is
    // spent afterwards, so a new selection needs a new object.
    values_["group_keep_reasons"] = std::move(keep_reasons_);
    values_["group_details"] = std::move(details_);
    values_["semantic_samples"] = std::move(semantic_samples_);
  }

  SemanticState& state_;
  const GroupKeepSettings& s_;
  Json& values_;
  // This and traces_ point into the run values, so their updates take effect at once. The reason,
  // detail and sample lists below are the pass's own and reach the run values only in
  // remember_keeps.
  Json& stats_;
  Json& traces_;
  Json keep_reasons_ = Json::array();
  Json details_ = Json::array();
  Json semantic_samples_;
  bool traces_on_;
  long long trace_limit_;
  long long blocked_limit_;
};

}  // namespace

// The pairwise cache must have been built by attach_vectors, because scoring and the guard use it
// without a null check, and state.removed needs one flag per phrase or remove_phrase refuses the
// drop. The settings are held by reference only while this call runs.
void select_group_keeps(SemanticState& state, const GroupKeepSettings& s) {
  GroupKeepPass(state, s).run();
}

}  // namespace sonotrim::cleaner
