/*
 * Runs the semantic retake clean-up from segments to finished cuts. One SemanticState carries the
 * run: the setup creates it, embedding vectors and groups are added, and the removal steps then
 * work on it one after another. Their verdicts are held as one removed flag per phrase, which is
 * turned into time ranges only in the last step before the response. Figures for the summary
 * gather under string keys in state.values, where a later step may read or rewrite what an earlier
 * one stored, so the order of the calls matters. A run without a backend or phrases ends right
 * after the setup.
 */
#include "cleaner/semantic_api.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cleaner/cleanup.hpp"
#include "cleaner/global_dedup.hpp"
#include "cleaner/grouping.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/postpass_sweeps.hpp"
#include "cleaner/semantic_cleanup.hpp"
#include "cleaner/semantic_cleanup_phase.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/semantic_dedup.hpp"
#include "cleaner/semantic_response.hpp"
#include "cleaner/settings.hpp"
#include "cleaner/tail_measures.hpp"
#include "cleaner/unique_content.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

namespace {

using common::round_to;

// Needs the vectors to be attached already, since they go into the grouping next to the phrases.
// The result is local, so its larger parts are moved into the state instead of copied.
void run_grouping(SemanticState& state) {
  const Json& options = state.options;
  // The size limit is read as a fraction and then cut to a whole number, so an option of 7.9
  // passes 7. The gap limit keeps its fraction.
  GroupingResult grouping =
      group_phrases(state.phrases, state.vectors, state.settings.similarity_threshold,
                    option_float_direct(options, "retakeSemanticGroupMaxGapSec", 15.0),
                    static_cast<long long>(option_float_direct(options, "retakeSemanticGroupMaxSize", 10.0)),
                    options, state.diagnostics_budget);
  state.groups = std::move(grouping.groups);
  Json& values = state.values;
  values["comparisons"] = grouping.comparisons;
  values["group_links"] = std::move(grouping.group_links);
  values["block_bypass_count"] = grouping.block_bypass_count;
  values["rep_centroid_checks"] = grouping.rep_centroid_checks;
  values["candidate_stats"] = std::move(grouping.candidate_stats);
}

// The near-pair settings, which the response reports with its fragment check.
void record_pass2_settings(SemanticState& state, const GroupKeepSettings& settings) {
  Json& values = state.values;
  values["pass2_near_pair_max_gap_sec"] = settings.near_pair_max_gap_sec;
  values["pass2_near_pair_min_overlap_ratio"] = settings.near_pair_min_overlap_ratio;
  values["pass2_near_pair_min_inf_adv"] = settings.near_pair_min_inf_adv;
}

// Time span to cut for a removed phrase. collect_removed_phrases uses it only when both ends are
// set and the end lies after the start.
struct Span {
  std::optional<double> start;
  std::optional<double> end;
};

// First word's start and last word's end, each falling back to the phrase's own value.
Span removal_span(const Phrase& phrase) {
  Span span{phrase.start, phrase.end};
  if (phrase.words.is_array() && !phrase.words.empty()) {
    // The two edges are replaced independently. For a phrase at 2.0 to 5.0 whose first word starts
    // at 2.2 and whose last word has no readable end, the span is 2.2 to 5.0.
    if (auto start = common::read_fraction(common::member(phrase.words.front(), "start")))
      span.start = *start;
    if (auto end = common::read_fraction(common::member(phrase.words.back(), "end"))) span.end = *end;
  }
  return span;
}

// A negative id means the phrase belongs to no group and is written as null. The size check comes
// first, so a map shorter than the phrase list also gives null instead of a read past its end.
Json group_id_json(const SemanticState& state, std::size_t index) {
  if (index >= state.group_id_map.size() || state.group_id_map[index] < 0) return nullptr;
  return state.group_id_map[index];
}

// One entry of the bad-takes log: a word a removal takes out, with why and from which phrase.
Json removed_word(const SemanticState& state, const Json& word, double start, double end, const char* reason,
                  std::size_t phrase_index) {
  return Json{{"word", word_text(word)},
              {"start", start},
              {"end", end},
              {"reason", reason},
              {"phraseIndex", phrase_index},
              {"groupId", group_id_json(state, phrase_index)}};
}

// Expects sorted ranges that do not overlap; otherwise the binary search may stop at the wrong
// one. Touching is not overlapping: against 1 to 2 and 4 to 6, a span of 2 to 4 skips the first
// range (2 < 2 fails), reaches the second and returns false because 4 < 4 fails.
bool overlaps_any(const RangeList& sorted_ranges, double start, double end) {
  // Final ranges are merged and sorted, so only the first range ending after `start` can overlap.
  auto it = std::upper_bound(sorted_ranges.begin(), sorted_ranges.end(), start,
                             [](double value, const Range& range) { return value < range.end; });
  return it != sorted_ranges.end() && it->start < end;
}

// The ranges of the removed phrases and of the intra-phrase repeats of kept ones, the kept
// phrases, and (for the bad-takes log) the words they remove.
struct RemovedRanges {
  // Holds the intra-phrase repeats as well as the removed phrases, because this list alone is
  // handed to finish_cuts next to the lexical ranges.
  RangeList semantic;
  // A second copy of the repeats, kept apart only so that they can be reported by themselves.
  RangeList intra_repeat;
  std::vector<std::size_t> kept;
  // build_cut_ranges puts the lexical removals in first, so the log runs lexical, semantic,
  // intra-repeat and is not sorted by time.
  Json removed_words;
  Json no_range_debug = Json::array();
  long long intra_repeat_words = 0;
};

// Splits the phrases by their removed flag, so state.removed must have an entry for each phrase. A
// removed phrase without a usable span lands neither in kept nor in semantic; with the bad-takes
// log on, the first 20 of these are noted.
void collect_removed_phrases(const SemanticState& state, RemovedRanges& out) {
  const bool bad_takes = state.settings.bad_takes_log_enabled;
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    const Phrase& phrase = state.phrases[i];
    if (!state.removed[i]) {
      out.kept.push_back(i);
      continue;
    }
    const Span span = removal_span(phrase);
    if (!span.start || !span.end || *span.end <= *span.start) {
      if (bad_takes && out.no_range_debug.size() < 20)
        out.no_range_debug.push_back(Json{{"index", i},
                                          {"reason", "invalid_range"},
                                          {"start", span.start ? Json(*span.start) : Json(nullptr)},
                                          {"end", span.end ? Json(*span.end) : Json(nullptr)},
                                          {"text", phrase.text},
                                          {"wordCount", phrase.word_count}});
      continue;
    }
    out.semantic.push_back({*span.start, *span.end});
    if (!bad_takes) continue;
    for (const auto& word : phrase.words) {
      auto start = common::read_fraction(common::member(word, "start"));
      auto end = common::read_fraction(common::member(word, "end"));
      // A word without readable times is left out of the log only. The phrase's range was added
      // above and still covers it.
      if (!start || !end) continue;
      out.removed_words.push_back(removed_word(state, word, *start, *end, "semantic", i));
    }
  }
}

// Adds the repeats found inside phrases that stay. A removed phrase is passed over because
// collect_removed_phrases has already dealt with the whole of it.
void collect_intra_repeats(const SemanticState& state, RemovedRanges& out) {
  const bool bad_takes = state.settings.bad_takes_log_enabled;
  for (const auto& [index, entry] : state.intra_repeat_index) {
    if (index >= state.phrases.size() || state.removed[index]) continue;
    for (const auto& candidate : entry.ranges) {
      // Written as a negated comparison so that a NaN bound is skipped too, along with empty and
      // reversed ranges.
      if (!(candidate.end > candidate.start)) continue;
      out.intra_repeat.push_back({candidate.start, candidate.end});
      out.semantic.push_back({candidate.start, candidate.end});
      if (!bad_takes) continue;
      for (const auto& word : state.phrases[index].words) {
        auto start = common::read_fraction(common::member(word, "start"));
        auto end = common::read_fraction(common::member(word, "end"));
        // Partial overlap is enough. For a candidate at 3.0 to 4.0, a word at 3.9 to 4.3 is
        // logged, while one at 4.0 to 4.2 only touches it and is not.
        if (!start || !end || *end <= candidate.start || *start >= candidate.end) continue;
        out.removed_words.push_back(removed_word(state, word, *start, *end, "intra_repeat", index));
        // Counted per word and range, and only past the log check above, so the number stays 0
        // when the bad-takes log is off.
        ++out.intra_repeat_words;
      }
    }
  }
}

// The lexical and semantic ranges merged, handled, clamped and repaired into the final cuts.
CutFinishResult finish_cuts(SemanticState& state, const RangeList& semantic_ranges) {
  // The inputs hold pointers to the state's phrases, words and harsh-cut record, so the state must
  // stay in place during the call. Lexical and semantic ranges are simply strung together here,
  // unsorted and possibly overlapping; merging is left to finalize_cut_ranges.
  CutFinishInputs inputs;
  inputs.raw_ranges = state.lexical_ranges_apply;
  inputs.raw_ranges.insert(inputs.raw_ranges.end(), semantic_ranges.begin(), semantic_ranges.end());
  inputs.phrases = &state.phrases;
  inputs.words = &state.words;
  inputs.handle_sec = state.settings.handle_sec;
  inputs.clamp_guard = state.settings.clamp_guard;
  inputs.micro_cut_sec = state.settings.micro_cut_sec;
  inputs.harsh_cuts = &state.harsh_cuts;
  inputs.max_word_sec = state.settings.max_word_sec;
  inputs.total_duration_hint = state.settings.total_duration_hint;
  inputs.start_artifact_window_sec = state.settings.start_artifact_window_sec;
  inputs.start_artifact_min_cut_sec = state.settings.start_artifact_min_cut_sec;
  return finalize_cut_ranges(inputs);
}

// For the bad-takes log: the removed phrases that no final cut overlaps.
struct UncutRemovals {
  long long count = 0;
  Json samples = Json::array();
};
// Compares the phrase's own start and end, not the word-based span used for cutting. Both fields
// stay empty when the log is off or there is no final cut; otherwise the count covers each uncut
// phrase, while the samples stop at five.
UncutRemovals removed_without_cut(const SemanticState& state, const RangeList& final_ranges) {
  UncutRemovals out;
  if (!state.settings.bad_takes_log_enabled || final_ranges.empty()) return out;
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    if (!state.removed[i]) continue;
    const Phrase& phrase = state.phrases[i];
    if (overlaps_any(final_ranges, phrase.start, phrase.end)) continue;
    ++out.count;
    if (out.samples.size() < 5)
      out.samples.push_back(Json{{"index", i},
                                 {"reason", "no_overlap_final_ranges"},
                                 {"start", phrase.start},
                                 {"end", phrase.end},
                                 {"text", phrase.text}});
  }
  return out;
}

// The kept phrases of at most two words ("micro islands") and the stub suppression's counts;
// a share above a quarter raises the alert.
void add_stub_diagnostics(Json& values, const SemanticState& state, const std::vector<std::size_t>& kept) {
  Json short_samples = Json::array();
  long long kept_short = 0;
  for (std::size_t i : kept) {
    const Phrase& phrase = state.phrases[i];
    if (phrase.word_count > 2) continue;
    ++kept_short;
    if (short_samples.size() < 10)
      short_samples.push_back(Json{{"start", phrase.start},
                                   {"end", phrase.end},
                                   {"text", common::substr_chars(phrase.text, 0, 120)},
                                   {"wordCount", phrase.word_count},
                                   {"duration", phrase.duration}});
  }
  // With nothing kept the share is set to 0, which avoids a division by zero and raises no alert.
  const double kept_short_rate =
      kept.empty() ? 0.0 : static_cast<double>(kept_short) / static_cast<double>(kept.size());
  // clean_segments_semantically creates this record before the clean-up phase. A counter that is
  // absent from it is reported as 0.
  const Json& stub = values["stub_suppression"];
  auto stub_count = [&](const char* key) { return common::to_int(common::member(stub, key), 0); };
  values["stub_diagnostics"] =
      Json{{"keptShortPhrasesCount", kept_short},
           {"keptShortWordCountRate", round_to(kept_short_rate, 3)},
           {"stubSuppressionRemovedCount", stub_count("removed")},
           {"stubSuppressionPrefixConsideredCount", stub_count("prefixConsidered")},
           {"stubSuppressionPrefixMatchedCount", stub_count("prefixMatched")},
           {"stubSuppressionStopwordTailConsideredCount", stub_count("stopwordTailConsidered")},
           {"stubSuppressionStopwordTailMatchedCount", stub_count("stopwordTailMatched")},
           {"keptShortPhrasesSamples", short_samples}};
  // The unrounded share is compared, and strictly: 2 short phrases of 8 give exactly 0.25 and no
  // alert, 3 of 10 give 0.3 and raise it.
  values["alerts"] = kept_short_rate > 0.25 ? Json::array({"micro_islands_high"}) : Json::array();
}

// Turns the removed phrases (and the intra-phrase repeats of kept ones) into finished cut ranges
// and computes the summary inputs of the run.
void build_cut_ranges(SemanticState& state) {
  Json& values = state.values;
  RemovedRanges removed;
  // Has to come before the two collectors, which append to this list; assigned later, it would
  // wipe out their entries.
  removed.removed_words = state.lexical_removed_words;
  collect_removed_phrases(state, removed);
  collect_intra_repeats(state, removed);
  CutFinishResult finished = finish_cuts(state, removed.semantic);
  UncutRemovals uncut = removed_without_cut(state, finished.final_ranges);

  long long duplicates = 0;
  // Each group counts as one original plus duplicates, whatever was removed in the end: groups of
  // 3, 1 and 2 phrases give 2 + 0 + 1 = 3. The size is made signed before 1 is taken off, so an
  // empty group could not wrap to a huge value.
  for (const auto& group : state.groups) duplicates += static_cast<long long>(group.size()) - 1;

  add_stub_diagnostics(values, state, removed.kept);
  // Rounded in place only now, after the selection and clean-up steps have run, so that no rounded
  // total is added to.
  Json& pass2 = values["pass2_stats"];
  for (const char* key : {"repeatPenaltyTotal", "repeatPenaltyMaxSeen"})
    pass2[key] = round_to(common::to_float(pass2[key], 0.0), 4);

  Json kept_json = Json::array();
  for (std::size_t i : removed.kept) kept_json.push_back(i);
  values["kept_phrases"] = std::move(kept_json);
  values["semantic_ranges"] = ranges_json(removed.semantic);
  values["removed_words"] = std::move(removed.removed_words);
  // Two different cases with similar keys: the debug list has removed phrases whose span was
  // unusable, while the count and samples below have removed phrases that no final cut overlaps.
  values["removed_no_range_debug"] = std::move(removed.no_range_debug);
  values["removed_no_range_count"] = uncut.count;
  values["removed_no_range_samples"] = std::move(uncut.samples);
  values["intra_repeat_ranges"] = ranges_json(removed.intra_repeat);
  values["intra_repeat_removed_words"] = removed.intra_repeat_words;
  values["merged_ranges"] = ranges_json(finished.merged_ranges);
  values["handled_ranges"] = ranges_json(finished.handled_ranges);
  values["final_ranges"] = ranges_json(finished.final_ranges);
  values["clamp_stats"] = std::move(finished.clamp_stats);
  values["repair_stats"] = std::move(finished.repair_stats);
  values["start_artifact_stats"] = std::move(finished.start_artifact_stats);
  values["boundary_samples"] = std::move(finished.boundary_samples);
  values["boundary_diagnostics"] = std::move(finished.boundary_diagnostics);
  values["duplicates_original_phrase"] = duplicates;
}

}  // namespace

Json clean_segments_semantically(const std::vector<retakes::Segment>& segments, const Json& options) {
  // The cleaner's phrases are built from the segment records.
  SemanticSetup setup = build_semantic_state(retakes::segments_to_json(segments), options);
  // The setup gives either a finished result or a state. Past this line there is a backend and at
  // least one phrase.
  if (!setup.early_result.is_null() || !setup.state) return setup.early_result;
  SemanticState& state = *setup.state;

  // One text per phrase in phrase order, empty ones included, so that positions in the embedding
  // input match phrase indices.
  std::vector<std::string> texts;
  texts.reserve(state.phrases.size());
  for (const auto& phrase : state.phrases) texts.push_back(phrase.text);
  state.attach_vectors(semantic_embed::embed_texts(texts, state.backend, state.options));

  run_grouping(state);

  // Every setting of keep selection is read before any phrase is judged, so a bad value fails
  // the run up front.
  const GroupKeepSettings keep_settings = read_group_keep_settings(state.options);
  record_pass2_settings(state, keep_settings);
  state.values["pass2_stats"] = initial_pass2_stats();
  state.values["group_score_removal_traces"] =
      initial_group_score_removal_traces(keep_settings, state.settings.debug_enabled);
  state.values["semantic_samples"] = Json::array();
  // The unique-content guard takes its limits from the keep-selection settings, and must have them
  // before restore_unique_content runs at the end.
  UniqueContentSettings& unique = state.unique_content.settings;
  unique.enabled = keep_settings.guard_enabled;
  unique.use_morph = keep_settings.use_morph;
  unique.min_chars = keep_settings.unique_token_min_chars;
  unique.min_unique = keep_settings.guard_min_unique_tokens;
  unique.min_unique_ratio = keep_settings.guard_min_unique_ratio;

  // Collected before keep selection starts to remove phrases. Phrases removed later are filtered
  // out in collect_intra_repeats.
  auto [intra_index, intra_stats] = collect_intra_repeat_index(state.phrases, state.removed, state.options);
  state.intra_repeat_index = std::move(intra_index);
  state.values["intra_repeat_stats"] = std::move(intra_stats);

  // The returned score is dropped; the loop is there to have each tail measured before selection.
  // The try block sits inside it so that one failing phrase does not stop the rest.
  for (std::size_t i = 0; i < state.phrases.size(); ++i) {
    try {
      state.tails.tail_quality_score_info(static_cast<long long>(i));
    } catch (const std::exception&) {
      // A phrase whose tail cannot be measured keeps neutral measures.
    }
  }

  select_group_keeps(state, keep_settings);

  run_global_dedup_pass(state);

  // Both records are set up before the clean-up phase; add_stub_diagnostics later reads the first
  // one.
  state.values["stub_suppression"] = build_stub_suppression_record(state.options);
  state.values["tie_last_hc_stats"] = build_tie_last_hc_stats(state.options);
  run_cleanup_phase(state);

  // Restoring comes after the last removal step and before the ranges are built. The ranges follow
  // the removed flags, so a phrase put back any later would still be cut.
  run_postpass_sweeps(state);
  restore_unique_content(state);

  build_cut_ranges(state);
  return build_semantic_response(state);
}

}  // namespace sonotrim::cleaner
