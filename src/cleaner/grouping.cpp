/*
 * Puts phrases into groups of likely takes by linking each phrase, in transcript order, to one
 * earlier phrase. For each phrase a pool of nearby candidates is gathered from the current group,
 * from shared tokens and from a backward walk. The candidates are tested in that order until one
 * passes, and the link decision then places the phrase in a group or opens a new one. The choice
 * for one phrase depends on those before it, because the current group, the anchor index and the
 * group numbers are updated after each placement. Counters and samples are collected along the way
 * and returned with the groups and links.
 */
#include "cleaner/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "cleaner/lexical.hpp"
#include "cleaner/phrases.hpp"
#include "cleaner/settings.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

using common::round_to;
using semantic_embed::EmbeddingVector;

// Similarities and overlap ratios are on a 0 to 1 scale and gaps are in seconds. The values here
// mirror the fallbacks in read_settings, which overwrites them all, so a changed default has to be
// changed in both places.
struct GroupingSettings {
  double link_gap = 22.0;
  double cross_block_gap = 1.0;
  bool use_morph = true;
  bool lexical_veto = false;
  bool veto_suppressed = false;
  bool require_evidence = true;
  double evidence_overlap_min = 0.25;
  double evidence_bigram_min = 0.25;
  double short_bonus_overlap_min = 0.45;
  double short_bonus_bigram_min = 0.35;
  double long_gap = 10.0;
  double long_gap_bigram_min = 0.35;
  bool unique_veto = true;
  long long unique_veto_tokens = 1;
  long long unique_veto_chars = 3;
  bool gap_penalty = true;
  double gap_penalty_start = 4.0;
  double gap_penalty_ref = 24.0;
  double gap_penalty_max = 0.08;
  long long short_words = 5;
  double short_boost = 0.05;
  double soft_margin = 0.02;
  double rep_min = 0.84;
  double centroid_min = 0.82;
  double rep_soft_margin = 0.02;
  std::size_t candidate_cap = 200;
  long long anchor_hits = 2;
  std::size_t backtrack_window = 200;
  double backtrack_gap = 22.0;
  long long partial_promoted_max = 16;
  double partial_semantic_floor = 0.3;
  bool forced_ngram = true;
  long long forced_min_words = 4;
  double forced_ngram2_min = 0.72;
  double forced_ngram3_min = 0.62;
  long long bridge_short_words = 2;
  double bridge_short_gap = 1.65;
  std::size_t partial_sample_cap = 20;
  std::size_t partial_example_cap = 20;
  std::size_t link_cap = 0;
  LexicalGateSettings lexical;
  PartialMatchSettings partial;
};

GroupingSettings read_settings(const Json& options, double max_gap_sec, const Json& budget) {
  GroupingSettings s;
  // Options can widen the link gap but not narrow it: with max_gap_sec 22, a retakeWindowSec of 30
  // gives 30, while 10 leaves 22.
  s.link_gap = std::max({max_gap_sec, setting_float_exact(options, "retakeWindowSec", max_gap_sec),
                         setting_float_exact(options, "retakeSemanticGroupMaxGapSec", max_gap_sec)});
  s.cross_block_gap = setting_float_exact(options, "retakeBlockJoinMaxGapSec", 1.0);
  s.use_morph = setting_flag(options, "retakeLexicalUseMorph", true);
  const bool lexical_on = setting_flag(options, "retakeLexicalEnabled", true);
  // The veto follows the lexical switch unless it is set itself. So veto_suppressed becomes true
  // only when the veto was asked for explicitly while the lexical checks are off.
  const bool veto_requested = setting_flag(options, "retakeLexicalVetoEnabled", lexical_on);
  s.lexical_veto = lexical_on && veto_requested;
  s.veto_suppressed = veto_requested && !lexical_on;
  s.require_evidence = setting_flag(options, "retakeSemanticRequireTextEvidence", true);
  s.evidence_overlap_min = setting_float_exact(options, "retakeSemanticEvidenceMinOverlapRatio", 0.25);
  s.evidence_bigram_min = setting_float_exact(options, "retakeSemanticEvidenceMinNgram2", 0.25);
  s.short_bonus_overlap_min =
      setting_float_exact(options, "retakeSemanticEvidenceShortBonusMinOverlapRatio", 0.45);
  s.short_bonus_bigram_min = setting_float_exact(options, "retakeSemanticEvidenceShortBonusMinNgram2", 0.35);
  s.long_gap = std::max(0.0, setting_float(options, "retakeSemanticEvidenceLongGapSec", 10.0));
  s.long_gap_bigram_min =
      std::clamp(setting_float(options, "retakeSemanticEvidenceLongGapMinNgram2", 0.35), 0.0, 1.0);
  s.unique_veto = setting_flag(options, "retakeSemanticLongGapUniqueVetoEnabled", true);
  s.unique_veto_tokens = std::max(1LL, setting_int(options, "retakeSemanticLongGapUniqueVetoMinTokens", 1));
  s.unique_veto_chars = std::max(1LL, setting_int(options, "retakeSemanticLongGapUniqueVetoMinChars", 3));
  s.gap_penalty = setting_flag(options, "retakeSemanticGapPenaltyEnabled", true);
  s.gap_penalty_start = std::max(0.0, setting_float(options, "retakeSemanticGapPenaltyStartSec", 4.0));
  // The floor of 0.1 keeps evaluate from dividing by zero when it scales the penalty.
  s.gap_penalty_ref = std::max(0.1, setting_float(options, "retakeSemanticGapPenaltyRefSec", 24.0));
  s.gap_penalty_max = std::clamp(setting_float(options, "retakeSemanticGapPenaltyMax", 0.08), 0.0, 0.3);
  s.short_words = setting_int_exact(options, "retakeLexicalShortMaxWords", 5);
  s.short_boost = setting_float_exact(options, "retakeSemanticShortBoost", 0.05);
  s.soft_margin = setting_float_exact(options, "retakeSemanticSoftMargin", 0.02);
  s.rep_min = setting_float_exact(options, "retakeSemanticGroupRepMinSim", 0.84);
  s.centroid_min = setting_float_exact(options, "retakeSemanticGroupCentroidMinSim", 0.82);
  s.rep_soft_margin = setting_float_exact(options, "retakeSemanticGroupSoftMargin", 0.02);
  s.candidate_cap =
      static_cast<std::size_t>(std::max(10LL, setting_int_exact(options, "retakeCandidateMaxCount", 200)));
  s.anchor_hits = std::max(1LL, setting_int_exact(options, "retakeCandidateAnchorMinTokens", 2));
  // The walk window follows the candidate cap within 32 to 256: a cap of 10 gives 32, 200 stays
  // 200 and 1000 gives 256.
  s.backtrack_window = std::max<std::size_t>(32, std::min<std::size_t>(256, s.candidate_cap));
  s.backtrack_gap = std::max(0.0, setting_float(options, "retakePartialBacktrackGapSec", s.link_gap));
  s.partial_promoted_max = std::max(1LL, setting_int_exact(options, "retakePartialPromotedMaxPerPhrase", 16));
  s.partial_semantic_floor = setting_float_exact(options, "retakePartialSemanticFloor", 0.3);
  s.forced_ngram = setting_flag(options, "retakeForcedNgramEnabled", true);
  // At least three words are demanded whatever the option says, since a shorter phrase has no
  // trigram to compare.
  s.forced_min_words = std::max(3LL, setting_int_exact(options, "retakeForcedNgramMinWords", 4));
  s.forced_ngram2_min = setting_float_exact(options, "retakeForcedNgram2Min", 0.72);
  s.forced_ngram3_min = setting_float_exact(options, "retakeForcedNgram3Min", 0.62);
  s.bridge_short_words = setting_int_exact(options, "retakeBridgeShortMaxWords", 2);
  s.bridge_short_gap = std::max(0.0, setting_float(options, "retakeBridgeShortMaxGapSec", 1.65));
  const long long sample_cap = std::max(0LL, setting_int(budget, "partialSampleLimit", 20));
  s.partial_sample_cap = static_cast<std::size_t>(sample_cap);
  // Without its own limit, the example list takes the sample list's limit.
  s.partial_example_cap =
      static_cast<std::size_t>(std::max(0LL, setting_int(budget, "partialExampleLimit", sample_cap)));
  // Zero, the default, means that links are not capped.
  s.link_cap = static_cast<std::size_t>(std::max(0LL, setting_int_exact(budget, "groupLinkLimit", 0)));
  s.lexical = LexicalGateSettings::from(options);
  s.partial = PartialMatchSettings::from(options);
  return s;
}

// All keys exist from the start, so an empty transcript returns the same shape as a full one and
// readers need not test for missing counters.
Json empty_candidate_stats() {
  return Json{{"total", 0},
              {"partialCount", 0},
              {"partialChecked", 0},
              {"partialRejected", 0},
              {"partialRejectReasons", Json::object()},
              {"partialSamples", Json::array()},
              {"partialScoreAccepted", 0},
              {"partialScoreRejected", 0},
              {"partialScoreHist", Json::object()},
              {"partialTopRejectReasons", Json::object()},
              {"partialExamples", Json::array()},
              {"anchorCount", 0},
              {"droppedByCap", 0},
              {"linksDroppedByCap", 0},
              {"rejectReasons", Json::object()},
              {"lexicalVetoSuppressed", 0}};
}

// A missing key starts as null and counts as zero, so new reject reasons and histogram buckets
// need no setup. A value that is not a number is replaced by the increment.
void bump(Json& map, const std::string& key, long long by = 1) {
  Json& slot = map[key];
  slot = (slot.is_number() ? slot.get<long long>() : 0LL) + by;
}

// A value that was not measured becomes null, which keeps it apart from a measured 0.0 in the
// records.
Json opt3(const std::optional<double>& value) {
  return value ? Json(round_to(*value, 3)) : Json(nullptr);
}

std::string first_chars(const std::string& text, std::size_t count) {
  return common::substr_chars(text, 0, count);
}

// Histogram bucket "lo-hi" of width 0.2 (0.47 -> "0.4-0.6").
std::string score_bucket(double score) {
  // A score on an edge goes to the upper bucket, so a perfect 1.0 is counted under "1.0-1.2".
  const double lo = std::floor(score * 5.0) / 5.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f-%.1f", lo, lo + 0.2);
  return buffer;
}

// Matches by prefix, so the short-bonus and long-gap variants set by text_evidence count as well.
// A new variant must keep this prefix to get the same precedence in evaluate.
bool is_text_evidence_reason(const std::string& reason) {
  return reason.rfind("insufficient_text_evidence", 0) == 0;
}

// One evaluated candidate, kept as a typed record; converted to JSON for the link only.
struct CandidateEval {
  std::size_t index = 0;
  std::string source;
  // These three stay empty unless the lexical gate let the pair through and both phrases have
  // vectors. An empty sim is what evaluate reports as "no_similarity".
  std::optional<double> sim;
  std::optional<double> effective_sim;
  std::optional<double> threshold;
  double gap = 0.0;
  double gap_penalty = 0.0;
  bool lexical_ok = true;
  Json lexical = Json::object();
  bool similar = false;
  bool evidence_ok = true;
  Json evidence = Json::object();
  std::string decision;
  std::string reject_reason;
  bool passed = false;
  // The gate and soft-hit flags below are only recorded. They are measured after the candidate has
  // already passed and do not change the grouping.
  bool rep_gate_fail = false;
  bool centroid_gate_fail = false;
  bool rep_soft_hit = false;
  bool centroid_soft_hit = false;
  std::optional<double> rep_sim;
  std::optional<double> centroid_sim;

  // The gap and the text evidence are left out here; the link record carries them for the chosen
  // predecessor.
  Json to_json() const {
    return Json{{"index", index},
                {"source", source},
                {"sim", opt3(sim)},
                {"effectiveSim", opt3(effective_sim)},
                {"threshold", opt3(threshold)},
                {"gapPenalty", round_to(gap_penalty, 4)},
                {"lexicalOk", lexical_ok},
                {"lexical", lexical},
                {"decision", decision},
                {"rejectReason", reject_reason.empty() ? Json(nullptr) : Json(reject_reason)},
                {"repGateFail", rep_gate_fail},
                {"centroidGateFail", centroid_gate_fail},
                {"repSim", opt3(rep_sim)},
                {"centroidSim", opt3(centroid_sim)},
                {"repSoftHit", rep_soft_hit},
                {"centroidSoftHit", centroid_soft_hit}};
  }
};

// Used when no candidate was examined. The keys must stay the same as in CandidateEval::to_json so
// that each link record has one shape.
Json null_candidate() {
  Json out = Json::object();
  for (const char* key : {"index", "source", "sim", "effectiveSim", "threshold", "gapPenalty", "lexicalOk",
                          "lexical", "decision", "rejectReason", "repGateFail", "centroidGateFail", "repSim",
                          "centroidSim", "repSoftHit", "centroidSoftHit"})
    out[key] = nullptr;
  return out;
}

struct PoolEntry {
  // The candidate's position in the phrase list, always lower than that of the phrase being
  // placed.
  std::size_t index;
  // Points to a string literal passed to push, so nothing has to own or free it.
  const char* source;
  double gap;
};

// Holds the state of one grouping run. The phrases, vectors and settings are kept by reference and
// must outlive the object. The phrases should be in time order, because the backward scans stop at
// the first one that is too far away.
class Grouper {
 public:
  Grouper(const std::vector<Phrase>& phrases, const std::vector<EmbeddingVector>& vectors, double threshold,
          std::size_t max_group_size, const GroupingSettings& settings)
      : phrases_(phrases),
        vectors_(vectors),
        threshold_(threshold),
        max_group_size_(max_group_size),
        s_(settings),
        pushed_stamp_(phrases.size(), SIZE_MAX),
        group_of_(phrases.size(), 0) {}

  // Meant to be called once per object: the groups are moved out at the end, and stats_ points
  // into the local result, so it is not valid after the return.
  GroupingResult run() {
    GroupingResult result;
    result.candidate_stats = empty_candidate_stats();
    stats_ = &result.candidate_stats;
    if (phrases_.empty()) return result;
    if (s_.veto_suppressed) (*stats_)["lexicalVetoSuppressed"] = 1;

    // The first phrase has nothing before it, so it opens group 0 without a link record. The loop
    // starts at 1, which is why p - 1 is valid in all the steps below.
    groups_.push_back({0});
    current_ = 0;
    add_to_anchor_index(0);
    for (std::size_t p = 1; p < phrases_.size(); ++p) process(p, result);

    // A merge in place() leaves an empty group behind, and those are skipped here. The rest keep
    // the order in which they were created.
    for (auto& group : groups_)
      if (!group.empty()) result.groups.push_back(std::move(group));
    result.comparisons = comparisons_;
    result.block_bypass_count = block_bypass_;
    result.rep_centroid_checks = rep_checks_;
    return result;
  }

 private:
  // Anchors, lexical gate, partial scores and n-grams all read their tokens through these two
  // accessors, so one setting switches them together between plain and morph tokens.
  const TokenList& tokens(std::size_t i) const { return phrases_[i].tokens_for(s_.use_morph); }
  const TokenSet& token_set(std::size_t i) const { return phrases_[i].token_set_for(s_.use_morph); }
  // Null when the vector list is shorter than the phrase list or the entry is empty. Callers treat
  // that as "cannot be compared" and not as an error.
  const EmbeddingVector* vector(std::size_t i) const {
    if (i >= vectors_.size() || vectors_[i].empty()) return nullptr;
    return &vectors_[i];
  }
  // Negative when the phrases overlap: an earlier end at 12.5 and a later start at 12.0 give -0.5.
  double gap(std::size_t earlier, std::size_t later) const {
    return phrases_[later].start - phrases_[earlier].end;
  }

  // Phrases are added in rising order, which the newest-first scan in build_pool relies on. Going
  // through the token set lists a phrase once per token, so its hits count distinct shared tokens.
  void add_to_anchor_index(std::size_t p) {
    for (const auto& token : token_set(p)) anchors_[token].push_back(p);
  }

  // Adds c unless it is already in this phrase's pool or lies beyond the link gap. The first
  // source to offer a candidate gives it its place and label, so a later offer of the same phrase
  // changes nothing.
  bool push(std::vector<PoolEntry>& pool, std::size_t c, std::size_t p, const char* source) {
    if (c >= p || pushed_stamp_[c] == p) return false;
    const double g = gap(c, p);
    if (g > s_.link_gap) return false;
    pushed_stamp_[c] = p;
    pool.push_back({c, source, g});
    return true;
  }

  // The order of the pool decides the result, because search_pool stops at the first candidate
  // that passes. Current-group members come first, last added first, then anchor candidates, then
  // those found by the partial walk.
  std::vector<PoolEntry> build_pool(std::size_t p) {
    std::vector<PoolEntry> pool;
    const auto& current = groups_[current_];
    for (auto it = current.rbegin(); it != current.rend(); ++it) push(pool, *it, p, "current");

    std::unordered_map<std::size_t, long long> hits;
    for (const auto& token : token_set(p)) {
      auto found = anchors_.find(token);
      if (found == anchors_.end()) continue;
      const auto& list = found->second;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // The list is read from newest to oldest, so once one phrase is too far back the older
        // ones are taken to be too far as well.
        if (gap(*it, p) > s_.link_gap) break;
        ++hits[*it];
      }
    }
    std::vector<std::size_t> anchor_candidates;
    for (const auto& [index, count] : hits)
      if (count >= s_.anchor_hits) anchor_candidates.push_back(index);
    // Puts the latest phrase first. The sort also removes the hash map's unspecified order, which
    // would otherwise make the grouping vary between platforms.
    std::sort(anchor_candidates.rbegin(), anchor_candidates.rend());
    // Counts the candidates with enough shared tokens, including those that the current group has
    // already put in the pool.
    bump(*stats_, "anchorCount", static_cast<long long>(anchor_candidates.size()));
    for (std::size_t c : anchor_candidates) push(pool, c, p, "anchor");

    partial_walk(p, pool);

    // The cut falls on the tail, so partial-walk candidates are lost first and current-group
    // members last.
    if (pool.size() > s_.candidate_cap) {
      bump(*stats_, "droppedByCap", static_cast<long long>(pool.size() - s_.candidate_cap));
      pool.resize(s_.candidate_cap);
    }
    bump(*stats_, "total", static_cast<long long>(pool.size()));
    return pool;
  }

  // Walks back from p - 1 and scores phrases that neither the current group nor the anchors
  // supplied. Being accepted here only earns a place in the pool; the candidate must still pass
  // evaluate.
  void partial_walk(std::size_t p, std::vector<PoolEntry>& pool) {
    long long promoted = 0;
    // A window of 200 reaches at most 199 phrases back. Phrases already in the pool use up a step
    // too.
    const std::size_t steps = s_.backtrack_window > 0 ? s_.backtrack_window - 1 : 0;
    const TokenList& p_tokens = tokens(p);
    for (std::size_t k = 1; k <= steps && k <= p; ++k) {
      const std::size_t c = p - k;
      if (pushed_stamp_[c] == p) continue;
      if (gap(c, p) > s_.backtrack_gap) break;
      bump(*stats_, "partialChecked");
      const TokenList& c_tokens = tokens(c);
      const long long short_len = static_cast<long long>(std::min(p_tokens.size(), c_tokens.size()));
      const double threshold = partial_threshold_for_len(short_len);
      std::string reason;
      Json detail;
      bool accepted = false;
      // Records a rejection made without computing a hybrid score. The detail keeps a score of 0.0
      // and says why, and no histogram bucket is raised.
      auto prefiltered = [&](const std::string& why, const Json& semantic) {
        reason = why;
        detail = Json{{"score", 0.0},
                      {"prefiltered", true},
                      {"reason", why},
                      {"shortLen", short_len},
                      {"semanticScore", semantic}};
      };
      if (short_len < 2) {
        prefiltered("too_short", nullptr);
      } else if (promoted >= s_.partial_promoted_max) {
        // Once enough candidates were accepted the walk goes on without scoring, so the remaining
        // phrases still appear in the counters and samples.
        prefiltered("partial_promoted_cap", nullptr);
      } else {
        const auto* a = vector(p);
        const auto* b = vector(c);
        // A missing vector counts as 0.0 here, so a short pair can still be accepted on its words
        // alone.
        const double semantic = (a && b) ? semantic_embed::cosine_similarity(*a, *b) : 0.0;
        // The semantic floor applies only when the shorter phrase has 12 tokens or more. With the
        // floor at 0.3, a similarity of 0.25 rejects a 12-token pair, while an 11-token pair still
        // gets its hybrid score.
        if (short_len >= 12 && semantic < s_.partial_semantic_floor) {
          prefiltered("below_semantic_floor", round_to(semantic, 3));
        } else {
          auto [score, score_detail] =
              hybrid_partial_score(p_tokens, c_tokens, Json(semantic), &token_set(p), &token_set(c));
          detail = std::move(score_detail);
          bump((*stats_)["partialScoreHist"], score_bucket(score));
          if (score < threshold)
            reason = "below_partial_threshold";
          else
            accepted = true;
        }
      }
      if (accepted) {
        push(pool, c, p, "partial_score");
        ++promoted;
        bump(*stats_, "partialCount");
        bump(*stats_, "partialScoreAccepted");
      } else {
        // Prefiltered candidates are counted here as well, so these totals can be higher than the
        // sum of the score histogram.
        bump(*stats_, "partialRejected");
        bump(*stats_, "partialScoreRejected");
        bump((*stats_)["partialRejectReasons"], reason);
        bump((*stats_)["partialTopRejectReasons"], reason);
      }
      // The sample is built only while one of the two capped lists still takes it.
      std::optional<Json> sample;
      auto built_sample = [&]() -> const Json& {
        if (!sample)
          sample = Json{{"index", p},
                        {"candIndex", c},
                        {"accepted", accepted},
                        {"detail", detail},
                        {"curText", first_chars(phrases_[p].text, 120)},
                        {"candText", first_chars(phrases_[c].text, 120)}};
        return *sample;
      };
      Json& examples = (*stats_)["partialExamples"];
      if (examples.size() < s_.partial_example_cap) {
        // Works on a copy, because the threshold and reason belong only to the example and must
        // not show up in the shared sample.
        Json example = built_sample();
        example["threshold"] = round_to(threshold, 3);
        example["reason"] = accepted ? std::string("accepted") : reason;
        examples.push_back(std::move(example));
      }
      Json& samples = (*stats_)["partialSamples"];
      if (samples.is_array() && samples.size() < s_.partial_sample_cap)
        append_limited_sample(&samples, built_sample(), s_.partial_sample_cap);
    }
  }

  // Checks that a semantically similar pair also shares wording. Sets ok and, on failure,
  // fail_reason; the returned record explains the outcome. evaluate relies on fail_reason being
  // filled whenever ok is false, as it takes an empty reason for a pass.
  Json text_evidence(std::size_t c, std::size_t p, double g, const CandidateEval& cand, bool& ok,
                     std::string& fail_reason) const {
    const TokenList& c_tokens = tokens(c);
    const TokenList& p_tokens = tokens(p);
    // The overlap was computed by the lexical gate. If the gate did not run it is 0.0, and the
    // evidence then rests on bigrams and the partial match.
    const double overlap = (cand.lexical.is_object() && cand.lexical.contains("overlapRatio"))
                               ? common::to_float(cand.lexical["overlapRatio"], 0.0)
                               : 0.0;
    const double bigram = ngram_overlap_ratio(c_tokens, p_tokens, 2);
    auto [partial_ok, partial_detail] =
        partial_match_diagnostics(c_tokens, p_tokens, s_.partial, &token_set(c), &token_set(p));
    std::string partial_reason = partial_detail.is_object() && partial_detail.contains("reason") &&
                                         partial_detail["reason"].is_string()
                                     ? partial_detail["reason"].get<std::string>()
                                     : std::string();
    bool short_bonus_strong = true;
    if (partial_reason == "short_bonus") {
      // A partial match that rests on the short bonus needs both ratios, and failing this rejects
      // the pair whatever else holds. With minimums 0.45 and 0.35, overlap 0.5 and bigrams 0.3
      // fail, although 0.5 is well above the general 0.25.
      short_bonus_strong = overlap >= s_.short_bonus_overlap_min && bigram >= s_.short_bonus_bigram_min;
      partial_ok = partial_ok && short_bonus_strong;
    }
    const bool base = partial_ok || overlap >= s_.evidence_overlap_min || bigram >= s_.evidence_bigram_min;
    const bool long_gap_mode = g > s_.long_gap;
    // A long gap asks for more than the base test. At 12 seconds with default settings, overlap
    // 0.30 and bigrams 0.20 satisfy the base minimum of 0.25 but not 0.45 or 0.35, so only a
    // partial match can save the pair.
    const bool long_gap_ok = !long_gap_mode || partial_ok || bigram >= s_.long_gap_bigram_min ||
                             overlap >= std::max(s_.evidence_overlap_min, s_.short_bonus_overlap_min);
    ok = base && short_bonus_strong && long_gap_ok;
    bool veto = false;
    TokenSet unique_a, unique_b;
    if (ok && s_.unique_veto && long_gap_mode) {
      const TokenSet info_c = informative_token_set(c_tokens, s_.unique_veto_chars);
      const TokenSet info_p = informative_token_set(p_tokens, s_.unique_veto_chars);
      unique_a = info_c.difference(info_p);
      unique_b = info_p.difference(info_c);
      // Both sides must have words of their own. Informative sets {open, file, today} and {open,
      // file, tomorrow} are vetoed, while {open, file} against {open, file, today} is kept, since
      // an unfinished take adds nothing of its own.
      if (static_cast<long long>(unique_a.size()) >= s_.unique_veto_tokens &&
          static_cast<long long>(unique_b.size()) >= s_.unique_veto_tokens) {
        ok = false;
        veto = true;
        partial_reason = "long_gap_unique_veto";
      }
    }
    if (!ok) {
      // The most specific cause is tested first. The veto comes before the long-gap test because
      // it is raised only after that test has passed.
      if (partial_reason == "short_bonus" && !short_bonus_strong)
        fail_reason = "insufficient_text_evidence_short_bonus";
      else if (veto)
        fail_reason = "insufficient_text_evidence_long_gap_unique";
      else if (!long_gap_ok)
        fail_reason = "insufficient_text_evidence_long_gap";
      else
        fail_reason = "insufficient_text_evidence";
    }
    Json record{{"required", true},
                {"ok", ok},
                {"overlapRatio", round_to(overlap, 3)},
                {"ngram2Overlap", round_to(bigram, 3)},
                {"minOverlapRatio", round_to(s_.evidence_overlap_min, 3)},
                {"minNgram2Overlap", round_to(s_.evidence_bigram_min, 3)},
                {"partialOk", partial_ok},
                {"partialReason", partial_reason},
                {"shortBonusStrongOk", short_bonus_strong},
                {"shortBonusMinOverlapRatio", round_to(s_.short_bonus_overlap_min, 3)},
                {"shortBonusMinNgram2", round_to(s_.short_bonus_bigram_min, 3)},
                {"longGapSec", round_to(g, 3)},
                {"longGapModeActive", long_gap_mode},
                {"longGapStrictOk", long_gap_ok},
                {"longGapThresholdSec", round_to(s_.long_gap, 3)},
                {"longGapMinNgram2", round_to(s_.long_gap_bigram_min, 3)}};
    if (veto) {
      record["longGapUniqueVeto"] = true;
      record["longGapUniqueTokensA"] = unique_a.to_json();
      record["longGapUniqueTokensB"] = unique_b.to_json();
    }
    return record;
  }

  // Compares p with the first member and the centroid of the current group, which need not be the
  // group of the candidate that passed. A group of one gets no centroid, as it would only repeat
  // the first comparison.
  void measure_representatives(std::size_t p, CandidateEval& cand) {
    const auto* pv = vector(p);
    const auto& current = groups_[current_];
    if (pv && !current.empty()) {
      if (const auto* rv = vector(current.front()))
        cand.rep_sim = semantic_embed::cosine_similarity(*rv, *pv);
      if (current.size() > 1) {
        std::vector<EmbeddingVector> members;
        for (std::size_t m : current)
          if (const auto* mv = vector(m)) members.push_back(*mv);
        const EmbeddingVector centroid = normalize_vector(mean_vector(members));
        if (!centroid.empty()) cand.centroid_sim = semantic_embed::cosine_similarity(centroid, *pv);
      }
    }
    // Counts once per measured candidate, even when both similarities were found.
    if (cand.rep_sim || cand.centroid_sim) ++rep_checks_;
    if (cand.rep_sim) {
      // With a minimum of 0.84 and a margin of 0.02 the floor is 0.82: a similarity of 0.83 is a
      // soft hit and 0.81 a gate failure.
      const double floor = s_.rep_min - s_.rep_soft_margin;
      cand.rep_gate_fail = *cand.rep_sim < floor;
      cand.rep_soft_hit = *cand.rep_sim >= floor && *cand.rep_sim < s_.rep_min;
    }
    if (cand.centroid_sim) {
      // The centroid shares the representative's margin, so its default floor is 0.80.
      const double floor = s_.centroid_min - s_.rep_soft_margin;
      cand.centroid_gate_fail = *cand.centroid_sim < floor;
      cand.centroid_soft_hit = *cand.centroid_sim >= floor && *cand.centroid_sim < s_.centroid_min;
    }
  }

  // Runs the checks in a fixed order: lexical gate, similarity, text evidence. A pair that fails
  // the gate is not compared by vector. phrase_reason is shared by all candidates of one phrase
  // and is updated on each rejection.
  CandidateEval evaluate(const PoolEntry& entry, std::size_t p, std::string& phrase_reason) {
    CandidateEval cand;
    cand.index = entry.index;
    cand.source = entry.source;
    cand.gap = entry.gap;
    const std::size_t c = entry.index;
    if (s_.lexical_veto) {
      auto [ok, stats] = lexical_gate_stats(tokens(c), tokens(p), s_.lexical, &token_set(c), &token_set(p));
      cand.lexical_ok = ok;
      cand.lexical = std::move(stats);
    }
    const auto* cv = vector(c);
    const auto* pv = vector(p);
    if (cand.lexical_ok && cv && pv) {
      ++comparisons_;
      const double sim = semantic_embed::cosine_similarity(*cv, *pv);
      double threshold = threshold_;
      // The shorter phrase decides. Up to short_words words raise the threshold, for example from
      // 0.80 to 0.85, because short phrases resemble each other more easily. A word count of zero
      // gets no boost.
      const long long short_count = std::min(phrases_[c].word_count, phrases_[p].word_count);
      if (short_count >= 1 && short_count <= s_.short_words)
        threshold = std::min(0.99, threshold_ + s_.short_boost);
      // The margin only helps a candidate to pass the pool search. With threshold 0.80 and margin
      // 0.02, an effective 0.79 passes here and ends the search, but decide_link compares with the
      // full 0.80 and will not join on similarity.
      const double soft = std::max(0.0, threshold - s_.soft_margin);
      double penalty = 0.0;
      // Grows linearly from the start gap up to the maximum. With defaults, a gap of 10 seconds
      // costs (10 - 4) / 24 * 0.08 = 0.02, and from 28 seconds on the cost stays at 0.08.
      if (s_.gap_penalty && entry.gap > s_.gap_penalty_start && s_.gap_penalty_max > 0.0)
        penalty = std::min(s_.gap_penalty_max,
                           (entry.gap - s_.gap_penalty_start) / s_.gap_penalty_ref * s_.gap_penalty_max);
      cand.sim = sim;
      cand.threshold = threshold;
      cand.gap_penalty = penalty;
      cand.effective_sim = sim - penalty;
      cand.similar = *cand.effective_sim >= soft;
    }
    std::string reason;
    if (!cand.lexical_ok) {
      cand.decision = "reject_lexical";
      reason = "lexical_gate";
      // The token lists are attached only to lexical rejections, where they show what the gate
      // compared.
      cand.lexical["candTokens"] = phrases_[c].tokens;
      cand.lexical["currTokens"] = phrases_[p].tokens;
      cand.lexical["candMorphTokens"] = phrases_[c].morph_tokens;
      cand.lexical["currMorphTokens"] = phrases_[p].morph_tokens;
    } else if (!cand.sim) {
      cand.decision = "reject_semantic";
      reason = "no_similarity";
    } else if (!cand.similar) {
      cand.decision = "reject_semantic";
      reason = "below_threshold";
    } else if (s_.require_evidence) {
      std::string fail_reason;
      bool ok = true;
      cand.evidence = text_evidence(c, p, entry.gap, cand, ok, fail_reason);
      cand.evidence_ok = ok;
      if (!ok) {
        cand.decision = "reject_semantic";
        reason = fail_reason;
      }
    }
    // An empty reason is the signal for a pass, so each failing branch above has to set one.
    if (reason.empty()) {
      cand.decision = "accept";
      cand.passed = true;
      measure_representatives(p, cand);
      return cand;
    }
    cand.reject_reason = reason;
    // Missing vectors override any earlier reason and a text-evidence failure replaces what was
    // there; otherwise the first reason stays. After "lexical_gate", a "below_threshold" changes
    // nothing, but "insufficient_text_evidence" takes over.
    if (!cv || !pv)
      phrase_reason = "no_vectors";
    else if (is_text_evidence_reason(reason) || phrase_reason.empty())
      phrase_reason = reason;
    bump((*stats_)["rejectReasons"], phrase_reason);
    return cand;
  }

  // Step 2: the pool's candidates, in order, up to the first that passes.
  struct PoolSearch {
    std::optional<CandidateEval> last;     // the last candidate examined
    std::optional<CandidateEval> passing;  // the candidate that passed, if any
    long long checks = 0;
    std::string phrase_reason;  // the phrase's one reject reason
  };

  PoolSearch search_pool(std::size_t p) {
    PoolSearch search;
    // The first candidate that passes wins, even if a later one would be more similar. This
    // favours the current group and recent phrases.
    for (const auto& entry : build_pool(p)) {
      ++search.checks;
      CandidateEval cand = evaluate(entry, p, search.phrase_reason);
      // Read before the move on the next line, after which cand must not be used.
      const bool passed = cand.passed;
      search.last = std::move(cand);
      if (passed) {
        search.passing = search.last;
        break;
      }
    }
    return search;
  }

  // Step 3: the phrase's predecessor, with what the link record tells of it.
  struct Predecessor {
    std::size_t index = 0;
    double gap = 0.0;
    std::optional<double> sim, effective_sim, threshold;
    double penalty = 0.0;
    // These defaults also describe a fallback predecessor, which had no checks of its own. It
    // still cannot join by similarity, because its sim and threshold stay empty.
    bool lexical_ok = true, evidence_ok = true;
    Json lexical = Json::object();
    Json evidence = Json::object();
    bool best_fallback = false;
  };

  // The passing candidate, else the phrase placed last (p - 1) with no similarity.
  Predecessor choose_predecessor(std::size_t p, const PoolSearch& search) const {
    Predecessor pred;
    if (!search.passing) {
      pred.index = p - 1;
      pred.gap = gap(p - 1, p);
      // True only if candidates were examined and all failed; an empty pool leaves it false.
      pred.best_fallback = search.checks > 0;
      return pred;
    }
    const CandidateEval& passing = *search.passing;
    pred.index = passing.index;
    pred.gap = passing.gap;
    pred.sim = passing.sim;
    pred.effective_sim = passing.effective_sim;
    pred.threshold = passing.threshold;
    pred.penalty = passing.gap_penalty;
    pred.lexical_ok = passing.lexical_ok;
    pred.evidence_ok = passing.evidence_ok;
    pred.lexical = passing.lexical;
    pred.evidence = passing.evidence;
    // For a passing candidate the flag tells whether it is also the phrase directly before p.
    pred.best_fallback = pred.index == p - 1;
    return pred;
  }

  // Steps 4 to 7: whether p joins its predecessor's group, and the link's labels.
  struct LinkDecision {
    bool overlap = false;
    bool barrier = false;  // a block boundary lies between them
    bool same = false;
    bool forced = false;
    std::optional<double> forced2, forced3;
    bool bridge_short = false;
    std::string decision, reason;
  };

  LinkDecision decide_link(std::size_t p, const Predecessor& pred, const PoolSearch& search) {
    LinkDecision link;
    const Phrase& cur = phrases_[p];
    // Step 4: the joining test.
    link.overlap = pred.gap <= 0.0;
    // Within the link gap a pair may join by similarity or by n-grams; beyond it, neither can.
    const bool in_gap = pred.gap <= s_.link_gap;
    // Needs different blocks and a gap above both limits. With limits of 1.0 and 22.0 seconds, a
    // change of block across a 5-second gap is no barrier.
    link.barrier = phrases_[pred.index].block_id != cur.block_id && pred.gap > s_.cross_block_gap &&
                   pred.gap > s_.link_gap;
    const bool similar = pred.effective_sim && pred.threshold && *pred.effective_sim >= *pred.threshold;
    // Overlapping or touching phrases join whatever their similarity or wording. Other pairs need
    // the gap, the full threshold, the lexical gate and the text evidence together.
    link.same = link.overlap || (in_gap && similar && pred.lexical_ok && pred.evidence_ok);
    link.decision = search.last ? search.last->decision : std::string();
    // The reason comes from the candidates rejected so far, so a link whose later candidate passed
    // can still carry one.
    link.reason = search.phrase_reason;
    // A last chance for pairs that did not join, including a fallback to p - 1 after each
    // candidate was rejected. Near-identical wording can therefore overrule a low similarity or a
    // missing vector.
    if (!link.same && in_gap && s_.forced_ngram) force_by_ngrams(pred.index, p, link);
    // Step 6: the short bridge flag, only recorded.
    if (!link.same && in_gap) {
      // Falls back to the token count when the phrase has no word count.
      const long long words = cur.word_count > 0 ? cur.word_count : static_cast<long long>(tokens(p).size());
      link.bridge_short = words >= 1 && words <= s_.bridge_short_words && pred.gap <= s_.bridge_short_gap;
    }
    // Step 7: the block barrier's labels.
    if (link.barrier && !link.same) {
      link.decision = "reject_block";
      link.reason = "block_boundary";
    }
    if (link.same && link.barrier) ++block_bypass_;
    return link;
  }

  // Step 5: a pair of enough words whose bigram or trigram overlap reaches its minimum joins.
  void force_by_ngrams(std::size_t pred, std::size_t p, LinkDecision& link) const {
    const TokenList& a = tokens(pred);
    const TokenList& b = tokens(p);
    // Too few words on either side leave both overlaps empty, which the link record shows as null
    // and not as zero.
    if (static_cast<long long>(a.size()) < s_.forced_min_words ||
        static_cast<long long>(b.size()) < s_.forced_min_words) {
      return;
    }
    link.forced2 = ngram_overlap_ratio(a, b, 2);
    link.forced3 = ngram_overlap_ratio(a, b, 3);
    // One of the two is enough: with minimums 0.72 and 0.62, bigrams at 0.75 join the pair even if
    // trigrams reach only 0.5.
    if (*link.forced2 >= s_.forced_ngram2_min || *link.forced3 >= s_.forced_ngram3_min) {
      link.same = true;
      link.forced = true;
      link.decision = "accept_forced_ngram";
      link.reason.clear();
    }
  }

  // Step 8: the link record, unless the link cap is reached.
  void record_link(std::size_t p, const PoolSearch& search, const Predecessor& pred, const LinkDecision& link,
                   GroupingResult& result) {
    // Only the record is dropped; the phrase is still placed as decided.
    if (s_.link_cap > 0 && result.group_links.size() >= s_.link_cap) {
      bump(*stats_, "linksDroppedByCap");
      return;
    }
    // A forced join is named before the others, and "gap_only" marks a pair that did not join.
    const char* why = link.forced    ? "forced_ngram"
                      : link.overlap ? "overlap"
                                     : (link.same ? "similarity" : "gap_only");
    const auto* pv = vector(p);
    // Taken from the last candidate examined, which differs from the predecessor when the phrase
    // fell back to p - 1.
    const auto* lv = search.last ? vector(search.last->index) : nullptr;
    result.group_links.push_back(
        Json{{"prevIndex", pred.index},
             {"currIndex", p},
             {"candidateChecks", search.checks},
             {"gapSec", round_to(pred.gap, 3)},
             {"similarity", opt3(pred.sim)},
             {"effectiveSimilarity", opt3(pred.effective_sim)},
             {"threshold", opt3(pred.threshold)},
             {"gapPenalty", round_to(pred.penalty, 4)},
             {"lexicalOk", pred.lexical_ok},
             {"lexicalVetoEnabled", s_.lexical_veto},
             {"lexical", pred.lexical},
             {"textEvidenceOk", pred.evidence_ok},
             {"textEvidence", pred.evidence},
             {"decision", link.decision.empty() ? Json(nullptr) : Json(link.decision)},
             {"rejectReason", link.reason.empty() ? Json(nullptr) : Json(link.reason)},
             {"vecALen", lv ? lv->size() : 0},
             {"vecBLen", pv ? pv->size() : 0},
             {"candidate", search.last ? search.last->to_json() : null_candidate()},
             {"bestFallbackUsed", pred.best_fallback},
             {"repSim", search.passing ? opt3(search.passing->rep_sim) : Json(nullptr)},
             {"centroidSim", search.passing ? opt3(search.passing->centroid_sim) : Json(nullptr)},
             {"reason", why},
             {"sameGroup", link.same},
             {"bridgeShort", link.bridge_short},
             {"bridgeShortMaxGapSec", round_to(s_.bridge_short_gap, 3)},
             {"forcedNgram", link.forced},
             {"forcedNgram2Overlap", opt3(link.forced2)},
             {"forcedNgram3Overlap", opt3(link.forced3)}});
  }

  // Links phrase p to one earlier phrase and places it in that phrase's group or a new one.
  void process(std::size_t p, GroupingResult& result) {
    // The link is recorded before placement, so its sameGroup tells what was decided. A full group
    // can still send the phrase to a group of its own.
    const PoolSearch search = search_pool(p);
    const Predecessor pred = choose_predecessor(p, search);
    const LinkDecision link = decide_link(p, pred, search);
    record_link(p, search, pred, link, result);
    // Steps 9 to 11: placement, else a group of its own; then the anchor index.
    bool placed = false;
    if (link.same && !link.barrier) placed = place(p, pred.index);
    if (!placed) {
      // The new group becomes the current one, so the next phrase looks there first.
      groups_.push_back({p});
      current_ = groups_.size() - 1;
      group_of_[p] = current_;
    }
    // Indexed last, so that a phrase is not counted as an anchor hit for itself.
    add_to_anchor_index(p);
  }

  // Puts p into the predecessor's group (pulling the current group along when it fits); false
  // when the chosen group is full.
  bool place(std::size_t p, std::size_t pred) {
    // Linking back to an older group means that the current group belongs there too, so both are
    // merged before p is added. The merge is all or nothing.
    std::size_t target = group_of_[pred];
    if (target != current_) {
      auto& from = groups_[current_];
      auto& into = groups_[target];
      std::vector<std::size_t> moving;
      for (std::size_t m : from)
        if (std::find(into.begin(), into.end(), m) == into.end()) moving.push_back(m);
      // The test leaves out p itself. With a limit of 5, groups of 3 and 2 merge to 5 and stay
      // merged, but p no longer fits and gets a new group.
      if (into.size() + moving.size() <= max_group_size_) {
        for (std::size_t m : moving) {
          into.push_back(m);
          group_of_[m] = target;
        }
        // The emptied group keeps its slot, because erasing it would shift the numbers stored in
        // group_of_.
        from.clear();
        current_ = target;
      } else {
        // With no room for the merge, p goes to the current group and not to its predecessor's.
        // With a limit of 5, a target of 4 and a current group of 2 stay apart and p becomes the
        // third member of the latter.
        target = current_;
      }
    }
    auto& group = groups_[target];
    if (std::find(group.begin(), group.end(), p) != group.end() || group.size() >= max_group_size_)
      return false;
    group.push_back(p);
    group_of_[p] = target;
    current_ = target;
    return true;
  }

  const std::vector<Phrase>& phrases_;
  const std::vector<EmbeddingVector>& vectors_;
  double threshold_;
  std::size_t max_group_size_;
  const GroupingSettings& s_;
  // For each phrase, the last p whose pool it entered. Comparing with p replaces a set that would
  // have to be cleared for each phrase; the start value SIZE_MAX matches no phrase.
  std::vector<std::size_t> pushed_stamp_;
  // The group number of each placed phrase. Entries of phrases not yet placed hold 0 and mean
  // nothing, so only earlier phrases may be looked up.
  std::vector<std::size_t> group_of_;
  std::vector<PhraseGroup> groups_;
  // The group that received the latest phrase, and the first source of candidates for the next
  // one.
  std::size_t current_ = 0;
  // For each token, the placed phrases that contain it, in rising order.
  std::unordered_map<std::string, std::vector<std::size_t>> anchors_;
  // Set by run() before any other step, since the pool and evaluation methods write through it
  // without a null check.
  Json* stats_ = nullptr;
  long long comparisons_ = 0;
  long long block_bypass_ = 0;
  long long rep_checks_ = 0;
};

}  // namespace

GroupingResult group_phrases(const std::vector<Phrase>& phrases, const std::vector<EmbeddingVector>& vectors,
                             double similarity_threshold, double max_gap_sec, long long max_group_size,
                             const Json& options, const Json& diagnostics_budget) {
  // Must stay alive until run() returns, as the grouper keeps only a reference to it.
  const GroupingSettings settings = read_settings(options, max_gap_sec, diagnostics_budget);
  Grouper grouper(phrases, vectors, similarity_threshold,
                  static_cast<std::size_t>(std::max(1LL, max_group_size)), settings);
  return grouper.run();
}

}  // namespace sonotrim::cleaner
