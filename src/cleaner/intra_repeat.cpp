/*
 * Finds words said again inside a phrase and selects the stretches to cut. A phrase is first
 * reduced to rows of normalised tokens with times, then RepeatScan compares runs of those rows and
 * emits candidates. collect_intra_repeat_index ranks the candidates, keeps a few that do not
 * overlap and derives a penalty of at most 1 for each phrase, plus statistics over the phrases it
 * checked. A candidate runs from the start of the first occurrence to the start of the second, so
 * a cut leaves the later wording in place.
 */
#include "cleaner/lexical.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/lexical_internal.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// ---- option reads -----------------------------------------------------------------------------

struct IntraRepeatSettings {
  bool use_morph = true;
  long long min_tokens = 2;
  long long max_tokens = 18;
  // Share of the row pairs in two runs that must be prefix-like. At 0.75 a run of 4 may miss one
  // pair (3/4), while runs of 2 or 3 may miss none, since 2/3 is already too low.
  double token_sim_min = 0.75;
  double char_sim_min = 0.86;
  // Counted in rows between the end of the first run and the start of the second, so words that
  // were given no row do not count.
  long long max_gap = 20;
  // Both duration limits, in seconds, apply to the whole cut from first start to second start,
  // including any words in the gap, not to the repeated words alone.
  double min_dur = 0.25;
  double max_dur = 4.0;
  bool immediate = true;
  double immediate_max_word = 0.8;
};

// Reads the limits and forces them into a consistent order. Each minimum is settled before its
// maximum, because the maximum is raised to it: a configured minimum of 5 tokens with a maximum of
// 3 gives 5 and 5, so the range is never empty.
IntraRepeatSettings read_intra_repeat_settings(const Json& options) {
  IntraRepeatSettings s;
  s.use_morph = setting_flag(options, "retakeIntraRepeatUseMorph", true);
  // At least 1, because the run length divides the count of similar pairs in window_repeats.
  s.min_tokens = std::max<long long>(1, setting_int(options, "retakeIntraRepeatMinTokens", 2));
  s.max_tokens = std::max(s.min_tokens, setting_int(options, "retakeIntraRepeatMaxTokens", 18));
  s.token_sim_min = clamp01(setting_float(options, "retakeIntraRepeatTokenSimMin", 0.75));
  s.char_sim_min = clamp01(setting_float(options, "retakeIntraRepeatCharSimMin", 0.86));
  s.max_gap = std::max<long long>(0, setting_int(options, "retakeIntraRepeatMaxGapTokens", 20));
  s.min_dur = std::max(0.0, setting_float(options, "retakeIntraRepeatMinDurSec", 0.25));
  s.max_dur = std::max(s.min_dur, setting_float(options, "retakeIntraRepeatMaxDurSec", 4.0));
  s.immediate = setting_flag(options, "retakeIntraRepeatImmediateEnabled", true);
  s.immediate_max_word = std::max(0.0, setting_float(options, "retakeIntraRepeatImmediateMaxWordSec", 0.8));
  return s;
}

}  // namespace

using lexical_detail::HashedText;
using lexical_detail::normalized_u32;
using lexical_detail::passing_ratio;
using lexical_detail::prefix_like_normalized;
using lexical_detail::stemmed_length;

// ---- repeats inside one phrase --------------------------------------------------------------

Json IntraRepeatCandidate::to_json() const {
  Json out = Json::object();
  out["start"] = start;
  out["end"] = end;
  out["score"] = score;
  out["tokenSim"] = token_sim;
  out["charSim"] = char_sim;
  out["tokenCount"] = token_count;
  out["firstWordIdx"] = first_word_idx;
  out["secondWordIdx"] = second_word_idx;
  out["repeatGapTokens"] = repeat_gap_tokens;
  out["mode"] = mode;
  return out;
}

// Writes shorter range records than IntraRepeatCandidate::to_json, without the two similarities
// and the gap. The candidate count is taken before selection, so it can exceed the number of
// ranges listed.
Json IntraRepeatEntry::to_json() const {
  Json list = Json::array();
  for (const auto& c : ranges) {
    Json item = Json::object();
    item["start"] = c.start;
    item["end"] = c.end;
    item["score"] = c.score;
    item["tokenCount"] = c.token_count;
    item["mode"] = c.mode;
    item["firstWordIdx"] = c.first_word_idx;
    item["secondWordIdx"] = c.second_word_idx;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["penaltySignal"] = penalty_signal;
  out["ranges"] = std::move(list);
  out["candidatesCount"] = candidates_count;
  return out;
}

namespace {

// A word of the phrase with a text and a time: its index among the phrase's words and its
// normalised token (stemmed with use-morph).
struct RepeatRow {
  // Position in phrase.words, which can run ahead of the row's own position: if word 1 has no
  // usable time, words 0 and 2 become rows 0 and 1 and count as neighbours in the scan.
  long long word_index;
  std::u32string token;
  double start;
  double end;
};

// Builds the rows in word order. Words with an empty normalised token or without both times are
// skipped, and a words value that is not an array gives no rows.
std::vector<RepeatRow> repeat_rows(const Phrase& phrase, bool use_morph) {
  std::vector<RepeatRow> rows;
  if (!phrase.words.is_array()) return rows;
  for (std::size_t w = 0; w < phrase.words.size(); ++w) {
    const Json& word = phrase.words[w];
    std::u32string token = normalized_u32(word_text(word));
    if (token.empty()) continue;
    const auto s = common::read_fraction(common::member(word, "start"));
    const auto e = common::read_fraction(common::member(word, "end"));
    if (!s || !e) continue;
    if (use_morph) token.resize(stemmed_length(token));
    rows.push_back({static_cast<long long>(w), std::move(token), *s, *e});
  }
  return rows;
}

// The scan over one phrase's rows for a run of tokens said again: a window repeat (a run of
// n tokens followed, within the gap, by a similar run) and an immediate repeat (a short word said
// twice in a row).
class RepeatScan {
 public:
  // Keeps references to the rows and the settings, so both must outlive the scan.
  RepeatScan(const std::vector<RepeatRow>& rows, const IntraRepeatSettings& cfg)
      : rows_(rows), cfg_(cfg), row_count_(static_cast<long long>(rows.size())) {
    // Prefix-like flags of the row pairs that the scan compares (rows x and x + d, d up to the
    // longest reach), summed along each diagonal from the end.
    const auto reach = static_cast<std::size_t>(std::max<long long>(
        1,
        std::min(row_count_ - 1, std::min(cfg.max_tokens, row_count_) + std::min(cfg.max_gap, row_count_))));
    // One slot more than there are rows, so that the sum just past the last pair of a diagonal
    // exists and stays 0.
    stride_ = rows.size() + 1;
    diagonal_sums_.assign((reach + 1) * stride_, 0);
    for (std::size_t d = 1; d <= reach; ++d) {
      std::uint32_t* sums = &diagonal_sums_[d * stride_];
      // On diagonal d the last valid x is rows.size() - d - 1. The inner min stops the unsigned
      // subtraction from wrapping when there are fewer than d rows.
      for (std::size_t x = rows.size() - std::min(d, rows.size()); x-- > 0;) {
        sums[x] = sums[x + 1] + (prefix_like_normalized(rows[x].token, rows[x + d].token, 2) ? 1u : 0u);
      }
    }
  }

  // Appends candidates by ascending first row; for one row the window repeats come before the
  // immediate one. With a minimum of 1 token the same neighbouring pair can be added in both
  // modes, and the later selection keeps at most one of them because they overlap.
  void run(std::vector<IntraRepeatCandidate>& out) {
    for (long long i = 0; i + 1 < row_count_; ++i) {
      // Where no run of the minimum length fits twice, the immediate check is skipped too, so the
      // last positions of a phrase are not checked for immediate repeats.
      const long long max_n = std::min(cfg_.max_tokens, (row_count_ - i) / 2);
      if (max_n < cfg_.min_tokens) continue;
      window_repeats(i, max_n, out);
      if (cfg_.immediate && i + 1 < row_count_) immediate_repeat(i, out);
    }
  }

 private:
  const RepeatRow& row(long long i) const { return rows_[static_cast<std::size_t>(i)]; }

  // The number of k < n at which rows i + k and j + k are prefix-like.
  long long similar_in(long long i, long long j, long long n) const {
    // The sums run from the end, so the difference covers exactly pairs i to i + n - 1. With flags
    // 1, 0, 1 the sums are 2, 1, 1, 0, and for i = 0, n = 2 the result is 2 - 1 = 1. This needs j
    // > i, j - i within the reach and j + n no larger than the row count.
    const std::uint32_t* sums = &diagonal_sums_[static_cast<std::size_t>(j - i) * stride_];
    return static_cast<long long>(sums[static_cast<std::size_t>(i)] - sums[static_cast<std::size_t>(i + n)]);
  }

  // The blank-joined tokens of rows pos to pos + count - 1, built once per run.
  const std::u32string& joined_run(long long pos, long long count) {
    // A std::map keeps references to its entries valid while others are inserted, so callers may
    // hold two joined runs at once.
    auto [it, fresh] = joined_.try_emplace({pos, count});
    if (fresh) {
      for (long long k = 0; k < count; ++k) {
        if (k) it->second.push_back(U' ');
        it->second += row(pos + k).token;
      }
    }
    return it->second;
  }

  // The runs starting at row i, longest (max_n) first, each against every later start within
  // the gap.
  void window_repeats(long long i, long long max_n, std::vector<IntraRepeatCandidate>& out) {
    for (long long n = max_n; n >= cfg_.min_tokens; --n) {
      // The second run must end inside the phrase and start at most max_gap rows after the first
      // one ends. With 10 rows, i = 0, n = 2 and a gap limit of 20, j goes from 2 to min(8, 22) =
      // 8.
      const long long j_last = std::min(row_count_ - n, i + n + cfg_.max_gap);
      for (long long j = i + n; j <= j_last; ++j) {
        // The token test costs one subtraction, so it comes first and spares most of the string
        // work below. The 1e-6 margins here keep values that sit on a limit from failing through
        // rounding.
        const long long similar = similar_in(i, j, n);
        const double token_sim = static_cast<double>(similar) / static_cast<double>(n);
        if (token_sim + 1e-6 < cfg_.token_sim_min) continue;
        const auto char_sim =
            passing_ratio(HashedText(joined_run(i, n)), joined_run(j, n), cfg_.char_sim_min);
        if (!char_sim || *char_sim + 1e-6 < cfg_.char_sim_min) continue;
        const double cut_start = row(i).start;
        const double cut_end = row(j).start;
        const double dur = cut_end - cut_start;
        if (cut_end <= cut_start || dur + 1e-6 < cfg_.min_dur || dur - 1e-6 > cfg_.max_dur) continue;
        IntraRepeatCandidate c;
        c.start = cut_start;
        c.end = cut_end;
        c.token_sim = token_sim;
        c.char_sim = *char_sim;
        // Longer runs earn a bonus of 0.05 per token, up to 0.2 at 4 tokens. Two identical runs of
        // 2 score 0.65 + 0.35 + 0.1 = 1.1, so a score can exceed 1.
        c.score = 0.65 * token_sim + 0.35 * *char_sim + std::min(0.2, static_cast<double>(n) / 20.0);
        c.token_count = n;
        c.first_word_idx = row(i).word_index;
        c.second_word_idx = row(j).word_index;
        c.repeat_gap_tokens = std::max<long long>(0, j - (i + n));
        c.mode = "window_repeat";
        out.push_back(std::move(c));
      }
    }
  }

  // Row i said again at once by row i + 1, when row i is a short word.
  void immediate_repeat(long long i, std::vector<IntraRepeatCandidate>& out) {
    const RepeatRow& a = row(i);
    const RepeatRow& b = row(i + 1);
    // With a single pair the similarity is either 1 or 0, so any token threshold clearly above 0
    // demands a prefix-like pair.
    const double token_sim = similar_in(i, i + 1, 1) ? 1.0 : 0.0;
    if (token_sim + 1e-6 < cfg_.token_sim_min) return;
    const auto char_sim =
        passing_ratio(HashedText(joined_run(i, 1)), joined_run(i + 1, 1), cfg_.char_sim_min);
    if (!char_sim || *char_sim + 1e-6 < cfg_.char_sim_min) return;
    // Only the first word's own length is limited; the pause after it counts towards the cut
    // duration below. A word from 1.0 to 1.3 s repeated at 1.35 s has length 0.3 and cut duration
    // 0.35, which the default limits accept.
    if (a.end - a.start > cfg_.immediate_max_word) return;
    // Times that run backwards give 0, which passes only when the minimum duration allows it; the
    // selection in collect_intra_repeat_index then drops ranges that do not end after they start.
    const double dur = std::max(0.0, b.start - a.start);
    if (dur + 1e-6 < cfg_.min_dur || dur - 1e-6 > cfg_.max_dur) return;
    IntraRepeatCandidate c;
    c.start = a.start;
    c.end = b.start;
    c.token_sim = token_sim;
    c.char_sim = *char_sim;
    // There is no length bonus here, so the score stays at or below 1 and an equally similar
    // window repeat ranks higher.
    c.score = 0.6 * token_sim + 0.4 * *char_sim;
    c.token_count = 1;
    c.first_word_idx = a.word_index;
    c.second_word_idx = b.word_index;
    c.repeat_gap_tokens = 0;
    c.mode = "immediate_repeat";
    out.push_back(std::move(c));
  }

  const std::vector<RepeatRow>& rows_;
  const IntraRepeatSettings& cfg_;
  long long row_count_;
  std::size_t stride_ = 0;
  std::vector<std::uint32_t> diagonal_sums_;
  std::map<std::pair<long long, long long>, std::u32string> joined_;
};

}  // namespace

// Returns the unfiltered candidates, which may overlap one another. The result is empty when the
// feature is switched off or the phrase has too few rows.
std::vector<IntraRepeatCandidate> collect_intra_repeat_candidates(const Phrase& phrase, const Json& options) {
  std::vector<IntraRepeatCandidate> out;
  if (!setting_flag(options, "retakeIntraRepeatEnabled", true)) return out;
  const IntraRepeatSettings cfg = read_intra_repeat_settings(options);
  const std::vector<RepeatRow> rows = repeat_rows(phrase, cfg.use_morph);
  if (static_cast<long long>(rows.size()) < std::max<long long>(2, cfg.min_tokens + 1)) return out;
  RepeatScan(rows, cfg).run(out);
  return out;
}

// Gives every checked phrase an entry, even one without candidates, so a missing key means that
// the phrase was removed, had no flag, or that the feature is off.
std::pair<IntraRepeatIndex, Json> collect_intra_repeat_index(const std::vector<Phrase>& phrases,
                                                             const std::vector<bool>& removed,
                                                             const Json& options) {
  IntraRepeatIndex index;
  const bool enabled = setting_flag(options, "retakeIntraRepeatEnabled", true);
  long long checked = 0, with_candidates = 0, with_ranges = 0, candidates_total = 0, ranges_total = 0;
  double penalty_sum = 0.0, penalty_max = 0.0;
  Json samples = Json::array();
  // Captures the counters by reference, so each call reports their values at that moment: zeros on
  // the disabled path, full totals at the end.
  auto stats = [&]() {
    Json s = Json::object();
    s["enabled"] = enabled;
    s["phrasesChecked"] = checked;
    s["phrasesWithCandidates"] = with_candidates;
    s["phrasesWithRanges"] = with_ranges;
    s["candidatesTotal"] = candidates_total;
    s["rangesTotal"] = ranges_total;
    // The average is over all checked phrases, including those without candidates: penalties of
    // 1.0 and 0.5 among 4 checked phrases give 0.375.
    s["avgPenalty"] = checked ? round_to(penalty_sum / static_cast<double>(checked), 4) : 0.0;
    s["maxPenalty"] = round_to(penalty_max, 4);
    s["samples"] = samples;
    return s;
  };
  if (!enabled) return {index, stats()};
  const auto max_ranges = static_cast<std::size_t>(
      std::max<long long>(1, setting_int(options, "retakeIntraRepeatMaxRangesPerPhrase", 2)));

  for (std::size_t p = 0; p < phrases.size(); ++p) {
    if (p >= removed.size() || removed[p]) continue;
    ++checked;
    const Phrase& phrase = phrases[p];
    auto candidates = collect_intra_repeat_candidates(phrase, options);
    IntraRepeatEntry entry;
    entry.candidates_count = static_cast<long long>(candidates.size());
    if (candidates.empty()) {
      index.emplace(p, std::move(entry));
      continue;
    }
    ++with_candidates;
    candidates_total += static_cast<long long>(candidates.size());

    struct Keyed {
      double score;
      long long tokens;
      double start;
      std::size_t pos;
    };
    std::vector<Keyed> order;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      // Sort keys are rounded so that tiny differences count as ties: 1.20003 and 1.2 compare
      // equal and the longer run wins. Rounding beforehand also keeps the ordering consistent,
      // which comparing with a tolerance would not.
      order.push_back(
          {round_to(candidates[c].score, 4), candidates[c].token_count, round_to(candidates[c].start, 4), c});
    }
    std::stable_sort(order.begin(), order.end(), [](const Keyed& x, const Keyed& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.tokens != y.tokens) return x.tokens > y.tokens;
      return x.start < y.start;
    });
    double cut_total = 0.0, top_score = 0.0;
    // Greedy choice from the best candidate down. Ranges that merely touch, such as 1.0 to 1.5 and
    // 1.5 to 2.0, do not overlap and can both be kept.
    for (const auto& k : order) {
      if (entry.ranges.size() >= max_ranges) break;
      const auto& c = candidates[k.pos];
      if (!(c.end > c.start)) continue;
      const bool overlaps =
          std::any_of(entry.ranges.begin(), entry.ranges.end(),
                      [&](const IntraRepeatCandidate& s) { return c.start < s.end && s.start < c.end; });
      if (overlaps) continue;
      top_score = entry.ranges.empty() ? c.score : std::max(top_score, c.score);
      cut_total += c.end - c.start;
      entry.ranges.push_back(c);
    }
    if (!entry.ranges.empty()) {
      const double dur = std::max(1e-6, phrase.duration);
      // Takes the stronger of the best score and the share of the phrase that would be cut, capped
      // at 1 because window scores can exceed it. With the default thresholds the lowest possible
      // score is about 0.6 + 0.4 * 0.86 = 0.944, so the score usually decides. The floor on the
      // duration avoids a division by zero.
      entry.penalty_signal = std::min(1.0, std::max(top_score, cut_total / dur));
      ++with_ranges;
      ranges_total += static_cast<long long>(entry.ranges.size());
    }
    penalty_sum += entry.penalty_signal;
    penalty_max = std::max(penalty_max, entry.penalty_signal);
    // Samples cover the first 12 phrases with candidates, in phrase order and not by penalty. They
    // must be built before the entry is moved into the index.
    if (samples.size() < 12) {
      Json pairs = Json::array();
      for (const auto& r : entry.ranges)
        pairs.push_back(Json::array({round_to(r.start, 3), round_to(r.end, 3)}));
      Json sample = Json::object();
      sample["index"] = static_cast<long long>(p);
      sample["text"] = common::substr_chars(phrase.text, 0, 120);
      sample["penaltySignal"] = round_to(entry.penalty_signal, 3);
      sample["ranges"] = std::move(pairs);
      samples.push_back(std::move(sample));
    }
    index.emplace(p, std::move(entry));
  }
  return {index, stats()};
}

}  // namespace sonotrim::cleaner
