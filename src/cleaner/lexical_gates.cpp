/*
 * Decides from two token lists whether a pair of phrases is alike enough to be compared further or
 * to count as a partial take. Options are first turned into threshold structs; the overloads that
 * take options do this on each call and forward to those that take the structs. Both tests combine
 * list lengths with the number of distinct shared tokens and return the verdict together with a
 * JSON record of the measures behind it.
 */
#include "cleaner/lexical.hpp"

#include <algorithm>
#include <vector>

#include "cleaner/settings.hpp"
#include "common/numbers.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

}  // namespace

// ---- gates ----------------------------------------------------------------------------------

LexicalGateSettings LexicalGateSettings::from(const Json& options) {
  LexicalGateSettings s;
  s.min_shared = setting_int_exact(options, "retakeLexicalMinSharedTokens", 0);
  s.short_max = setting_int_exact(options, "retakeLexicalShortMaxWords", 5);
  s.overlap_short = setting_float_exact(options, "retakeLexicalOverlapMinShort", 0.3);
  s.overlap_long = setting_float_exact(options, "retakeLexicalOverlapMinLong", 0.2);
  s.length_min = setting_float_exact(options, "retakeLexicalMinLengthRatio", 0.2);
  // Falls back to the general length ratio read just before, so the order of these two lines
  // matters: configuring only the general ratio as 0.4 makes 0.4 apply to short pairs too.
  s.length_min_short = setting_float_exact(options, "retakeLexicalMinLengthRatioShort", s.length_min);
  return s;
}

PartialMatchSettings PartialMatchSettings::from(const Json& options) {
  PartialMatchSettings s;
  // At least 1, because a prefix of 0 tokens would compare as equal for every pair of non-empty
  // lists and all of them would pass.
  s.prefix_min = std::max<long long>(1, setting_int(options, "retakePartialPrefixMinTokens", 2));
  s.shared_min = setting_float(options, "retakePartialSharedRatioMin", 0.4);
  s.containment_min = setting_float(options, "retakePartialContainmentMin", 0.55);
  s.short_shared_min = setting_float(options, "retakePartialShortSharedRatioMin", 0.3);
  return s;
}

std::pair<bool, Json> lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                         const Json& options, const TokenSet* a_set, const TokenSet* b_set) {
  return lexical_gate_stats(a_tokens, b_tokens, LexicalGateSettings::from(options), a_set, b_set);
}

// Passes when the shared count, the length ratio and the overlap ratio all reach their limits.
// Sets handed in must hold the tokens of the matching lists, since lengths come from the lists and
// the overlap from the sets.
std::pair<bool, Json> lexical_gate_stats(const TokenList& a_tokens, const TokenList& b_tokens,
                                         const LexicalGateSettings& settings, const TokenSet* a_set,
                                         const TokenSet* b_set) {
  Json details = Json::object();
  const auto a_count = static_cast<long long>(a_tokens.size());
  const auto b_count = static_cast<long long>(b_tokens.size());
  // Returns early because the ratios below divide by the list lengths. This record has no
  // lengthRatioReq, so readers must allow for its absence.
  if (a_tokens.empty() || b_tokens.empty()) {
    details["overlap"] = 0;
    details["overlapRatio"] = 0.0;
    details["lengthRatio"] = 0.0;
    details["aCount"] = a_count;
    details["bCount"] = b_count;
    return {false, details};
  }
  // A set is built only when the caller gave none. The named locals keep it alive for the
  // references below.
  const TokenSet own_a = a_set ? TokenSet() : TokenSet::of(a_tokens);
  const TokenSet own_b = b_set ? TokenSet() : TokenSet::of(b_tokens);
  const TokenSet& sa = a_set ? *a_set : own_a;
  const TokenSet& sb = b_set ? *b_set : own_b;
  const auto overlap = static_cast<long long>(sa.intersection_size(sb));
  const auto min_len = std::min(a_count, b_count);
  const auto max_len = std::max(a_count, b_count);
  // Distinct shared tokens are divided by a length that counts repeats, so a list of 4 tokens with
  // 2 distinct ones reaches only 2/4 = 0.5 even against itself.
  const double overlap_ratio = static_cast<double>(overlap) / static_cast<double>(min_len);
  const double length_ratio = static_cast<double>(min_len) / static_cast<double>(max_len);

  const long long min_shared = settings.min_shared;
  const long long short_max = settings.short_max;
  const double overlap_short = settings.overlap_short;
  const double overlap_long = settings.overlap_long;
  const double length_min = settings.length_min;
  const double length_min_short = settings.length_min_short;
  // The shorter list alone picks the limits. With 4 and 10 tokens and 2 shared, the defaults treat
  // the pair as short: overlap 2/4 = 0.5 meets 0.3, length 4/10 = 0.4 meets 0.2, and it passes.
  const bool is_short = min_len <= short_max;
  const double overlap_req = is_short ? overlap_short : overlap_long;
  const double length_req = is_short ? length_min_short : length_min;
  const bool passes = overlap >= min_shared && length_ratio >= length_req && overlap_ratio >= overlap_req;

  details["overlap"] = overlap;
  // The record is rounded but the verdict used the exact values, so an overlap of 0.2996 is shown
  // as 0.3 and still fails a limit of 0.3.
  details["overlapRatio"] = round_to(overlap_ratio, 3);
  details["lengthRatio"] = round_to(length_ratio, 3);
  details["lengthRatioReq"] = round_to(length_req, 3);
  details["aCount"] = a_count;
  details["bCount"] = b_count;
  return {passes, details};
}

std::pair<bool, Json> partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                const Json& options, const TokenSet* a_set,
                                                const TokenSet* b_set) {
  return partial_match_diagnostics(a_tokens, b_tokens, PartialMatchSettings::from(options), a_set, b_set);
}

// Tries four tests in turn and stops at the first that holds, so the reason names the first match
// and not necessarily the strongest. The cheap prefix comparison comes before the sets and the
// common run are computed.
std::pair<bool, Json> partial_match_diagnostics(const TokenList& a_tokens, const TokenList& b_tokens,
                                                const PartialMatchSettings& settings, const TokenSet* a_set,
                                                const TokenSet* b_set) {
  Json details = Json::object();
  if (a_tokens.empty() || b_tokens.empty()) {
    details["reason"] = "empty_tokens";
    return {false, details};
  }
  const long long prefix_min = settings.prefix_min;
  const double shared_min = settings.shared_min;
  const double containment_min = settings.containment_min;
  const double short_shared_min = settings.short_shared_min;

  // On equal lengths the first list counts as the shorter one. All ratios below are relative to
  // the shorter list.
  const bool a_shorter = a_tokens.size() <= b_tokens.size();
  const TokenList& shorter = a_shorter ? a_tokens : b_tokens;
  const TokenList& longer = a_shorter ? b_tokens : a_tokens;
  const auto min_len = static_cast<long long>(shorter.size());

  // The length check must come first: it guarantees that both lists hold prefix_min tokens, so
  // std::equal stays in bounds. Only exact equality counts here.
  if (min_len >= prefix_min && std::equal(shorter.begin(), shorter.begin() + prefix_min, longer.begin())) {
    details["reason"] = "prefix";
    details["prefixMin"] = prefix_min;
    return {true, details};
  }

  const TokenSet own_a = a_set ? TokenSet() : TokenSet::of(a_tokens);
  const TokenSet own_b = b_set ? TokenSet() : TokenSet::of(b_tokens);
  const TokenSet& sa = a_set ? *a_set : own_a;
  const TokenSet& sb = b_set ? *b_set : own_b;
  const auto shared = static_cast<long long>(sa.intersection_size(sb));
  const double shared_ratio = static_cast<double>(shared) / static_cast<double>(min_len);
  // Requiring 2 shared tokens keeps a single common word from deciding: two one-token lists have a
  // ratio of 1.0 but fail here.
  if (shared_ratio >= shared_min && shared >= 2) {
    details["reason"] = "shared_ratio";
    details["shared"] = shared;
    details["sharedRatio"] = round_to(shared_ratio, 3);
    details["sharedRatioMin"] = round_to(shared_min, 3);
    return {true, details};
  }

  // A run counts repeated tokens, which the sets do not. For "x x x x y" and "z x x x x" only 1
  // distinct token is shared, yet the common run is 4 and 4/5 = 0.8 passes the default of 0.55.
  const auto longest = static_cast<long long>(longest_common_run(shorter, longer));
  const double containment = static_cast<double>(longest) / static_cast<double>(min_len);
  if (containment >= containment_min && longest >= 2) {
    details["reason"] = "containment";
    details["longestCommon"] = longest;
    details["containmentRatio"] = round_to(containment, 3);
    details["containmentMin"] = round_to(containment_min, 3);
    return {true, details};
  }

  // A lower ratio is enough for lists of up to 6 tokens. With the defaults this matters for 2
  // shared tokens out of 6: 0.333 misses 0.4 but reaches 0.3, while 2 out of 5 has already passed
  // as a shared ratio.
  if (min_len <= 6 && shared >= 2 && shared_ratio >= short_shared_min) {
    details["reason"] = "short_bonus";
    details["shared"] = shared;
    details["sharedRatio"] = round_to(shared_ratio, 3);
    details["shortBonusMin"] = round_to(short_shared_min, 3);
    return {true, details};
  }

  // A rejection records all the measures and most limits, so the record shows how far the pair was
  // from passing.
  details["reason"] = "below_partial_threshold";
  details["shared"] = shared;
  details["sharedRatio"] = round_to(shared_ratio, 3);
  details["sharedRatioMin"] = round_to(shared_min, 3);
  details["longestCommon"] = longest;
  details["containmentRatio"] = round_to(containment, 3);
  details["containmentMin"] = round_to(containment_min, 3);
  details["prefixMin"] = prefix_min;
  details["shortLen"] = min_len;
  return {false, details};
}

// Reads the thresholds from the options on each call; loops over many pairs should use the
// overload that takes settings.
bool is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens, const Json& options,
                          const TokenSet* a_set, const TokenSet* b_set) {
  return partial_match_diagnostics(a_tokens, b_tokens, options, a_set, b_set).first;
}

bool is_partial_candidate(const TokenList& a_tokens, const TokenList& b_tokens,
                          const PartialMatchSettings& settings, const TokenSet* a_set,
                          const TokenSet* b_set) {
  // The details are built and then dropped, so a caller that also needs the reason should call
  // partial_match_diagnostics once instead of both.
  return partial_match_diagnostics(a_tokens, b_tokens, settings, a_set, b_set).first;
}

}  // namespace sonotrim::cleaner
