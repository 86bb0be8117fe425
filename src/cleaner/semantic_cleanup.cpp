/*
 * Prepares a cleaner run: it reads the options, puts the word timings in order, makes the lexical
 * cuts, builds phrases from the words left over and loads the embedding backend. The outcome is
 * one of two things. With a backend and phrases, the caller receives a SemanticState ready for
 * grouping and removal. Otherwise it receives a finished result that holds only the lexical cuts
 * and lists each phrase as kept. Both outcomes grow out of the same state object, which is filled
 * step by step, so each stage relies on the fields set before it.
 */
#include "cleaner/semantic_cleanup.hpp"

#include <algorithm>
#include <string>

#include "cleaner/cleanup.hpp"
#include "cleaner/lexical.hpp"
#include "cleaner/phrases.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "cleaner/settings.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/transcript_sanitize.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {
namespace {

using common::round_to;

// An unset limit shows up as null in the report, which keeps it apart from a limit of 0.
Json rounded_or_null(const std::optional<double>& value, int digits) {
  return value ? Json(round_to(*value, digits)) : Json();
}

// A required whole-number option: absent gives the default, a present value that does not read
// as a number is an error.
long long required_int(const Json& options, const char* key, long long fallback) {
  if (!options.contains(key)) return fallback;
  const std::optional<long long> value = common::read_int(options.at(key));
  if (!value) throw std::runtime_error(std::string("Option ") + key + " must be a number");
  return *value;
}

// Same contract as required_int, but fractions are kept: only an absent key gives the fallback,
// and an unreadable value throws instead of being replaced silently.
double required_float(const Json& options, const char* key, double fallback) {
  if (!options.contains(key)) return fallback;
  const std::optional<double> value = common::read_fraction(options.at(key));
  if (!value) throw std::runtime_error(std::string("Option ") + key + " must be a number");
  return *value;
}

// The two partial limits share one setting, so they cannot be tuned apart from each other.
Json build_diagnostics_budget(const SemanticSettings& s) {
  return Json{{"sampleLimit", s.diagnostics_sample_limit},
              {"partialSampleLimit", s.diagnostics_partial_limit},
              {"partialExampleLimit", s.diagnostics_partial_limit},
              {"groupLinkLimit", s.diagnostics_group_links_limit}};
}

// Gathers the lexical gate's limits once, so that the gate and the summary use the same numbers.
// The numeric options go through the strict readers, so a malformed one throws here.
Json build_lexical_gate_params(const Json& options) {
  const double min_length_ratio = required_float(options, "retakeLexicalMinLengthRatio", 0.2);
  // Without an option of its own, the short-phrase ratio follows the general one. Setting only
  // retakeLexicalMinLengthRatio to 0.3 gives 0.3 for both, and setting neither gives 0.2 for both.
  const double min_length_ratio_short =
      options.contains("retakeLexicalMinLengthRatioShort")
          ? required_float(options, "retakeLexicalMinLengthRatioShort", 0.35)
          : min_length_ratio;
  return Json{{"shortMaxWords", required_int(options, "retakeLexicalShortMaxWords", 5)},
              {"overlapMinShort", required_float(options, "retakeLexicalOverlapMinShort", 0.3)},
              {"overlapMinLong", required_float(options, "retakeLexicalOverlapMinLong", 0.2)},
              {"minSharedTokens", required_int(options, "retakeLexicalMinSharedTokens", 0)},
              {"minLengthRatio", min_length_ratio},
              {"minLengthRatioShort", min_length_ratio_short},
              {"useMorph", setting_flag(options, "retakeLexicalUseMorph", true)}};
}

// The two minimum similarities have their own default of 0.7 and do not move when the similarity
// threshold is changed.
Json build_semantic_gate_params(const Json& options, const SemanticSettings& s) {
  return Json{{"threshold", s.similarity_threshold},
              {"repMinSim", required_float(options, "retakeSemanticGroupRepMinSim", 0.7)},
              {"centroidMinSim", required_float(options, "retakeSemanticGroupCentroidMinSim", 0.7)}};
}

// Settings and counters share one object: finalize_cut_ranges gets a pointer to it, and the early
// summary reports it whole under harshCuts.
Json build_harsh_cuts(const Json& options, const SemanticSettings& s) {
  Json h = Json::object();
  h["enabled"] = setting_flag(options, "retakeAvoidHarshCutsEnabled", true);
  h["maxSnapMs"] = setting_int(options, "retakeAvoidHarshCutsMaxSnapMs", 180);
  h["forceSnapInsideWord"] = s.force_snap_inside_word;
  h["forceSnapMaxSec"] = rounded_or_null(s.force_snap_max_sec, 4);
  h["maxWordSec"] = round_to(s.max_word_sec, 4);
  // The counters are created at 0 so that the report has these keys even when no cut was adjusted.
  for (const char* counter :
       {"snappedStarts", "snappedEnds", "forcedSnapStartCount", "forcedSnapEndCount",
        "forcedSnapTooLargeSkippedCount", "forcedSnapOnLongWord", "skippedSnapsTooLarge",
        "repairPassAppliedCount", "repairDroppedRangesCount", "startArtifactDroppedCount"}) {
    h[counter] = 0;
  }
  h["boundaryInsideWordSamples"] = Json::array();
  h["startArtifactDroppedSamples"] = Json::array();
  h["examples"] = Json::array();
  return h;
}

// Word timings: normalised with the three limits, or a copy with its duration statistics.
Json prepare_words(const Json& words_raw, const SemanticSettings& s, Json& stats) {
  // The common fields are written before the branch because the normaliser receives the same
  // object and would otherwise have its own entries overwritten.
  stats = Json{{"enabled", s.normalize_word_timings},
               {"totalWords", static_cast<long long>(words_raw.size())},
               {"wordMaxDurationSec", round_to(s.max_word_sec, 4)},
               {"wordFallbackDurSec", round_to(s.word_fallback_dur_sec, 4)},
               {"wordMinDurationSec", round_to(s.word_min_dur_sec, 4)}};
  if (s.normalize_word_timings) {
    return cleaner::normalize_word_timings(words_raw, s.max_word_sec, s.word_fallback_dur_sec,
                                           s.word_min_dur_sec, &stats);
  }
  // The words are returned unchanged on this path, so the maximum before and after is the same
  // value and the clamp counters are 0. The limit serves only to count words that are too long.
  const Json durations = collect_word_duration_stats(words_raw, s.max_word_sec);
  stats["tooLongWordsCount"] = durations["tooLong"];
  stats["maxWordDuration"] = durations["maxDuration"];
  stats["maxWordDurationBefore"] = durations["maxDuration"];
  stats["maxWordDurationAfter"] = durations["maxDuration"];
  stats["clampedWordsCount"] = 0;
  stats["wordsClampedTooLong"] = 0;
  stats["wordsClampedToNextStart"] = 0;
  stats["normalizedWordsCount"] = static_cast<long long>(words_raw.size());
  return words_raw;
}

// A quick health check of the phrase builder's output, taken before any embedding. It changes
// nothing in the phrases.
Json build_diag_phrase_stats(const std::vector<Phrase>& phrases) {
  long long empty_text = 0, empty_words = 0, empty_tokens = 0, trivial_count = 0;
  Json samples = Json::array();
  // Only the first 20 phrases are examined, so the empty and trivial counts are not totals. With
  // 50 phrases, phraseCount says 50 while emptyTextCount can reach 20 at most.
  const std::size_t scanned = std::min<std::size_t>(phrases.size(), 20);
  for (std::size_t i = 0; i < scanned; ++i) {
    const Phrase& p = phrases[i];
    // Emptiness and triviality are judged on the trimmed text, so a phrase of blanks counts as
    // empty; the sample still shows the text as it is.
    const std::string trimmed = common::trim(p.text);
    const bool trivial = transcript_sanitize::is_trivial_text(trimmed);
    empty_text += trimmed.empty() ? 1 : 0;
    empty_words += (!p.words.is_array() || p.words.empty()) ? 1 : 0;
    empty_tokens += p.tokens.empty() ? 1 : 0;
    trivial_count += trivial ? 1 : 0;
    if (samples.size() < 8) {
      samples.push_back(Json{{"index", p.index},
                             {"start", round_to(p.start, 3)},
                             {"end", round_to(p.end, 3)},
                             {"wordCount", p.word_count},
                             {"tokenCount", static_cast<long long>(p.tokens.size())},
                             {"trivial", trivial},
                             {"text", p.text}});
    }
  }
  return Json{{"phraseCount", static_cast<long long>(phrases.size())},
              {"emptyTextCount", empty_text},
              {"emptyWordsCount", empty_words},
              {"emptyTokensCount", empty_tokens},
              {"trivialTextCount", trivial_count},
              {"embeddingEmptyCount", 0},
              {"samples", std::move(samples)}};
}

// Attempted backends in order of first appearance, else the selected, else the requested one.
Json attempted_backends(const Json& diag) {
  const Json& attempts = common::member(diag, "attempts");
  std::vector<std::string> names;
  if (attempts.is_array()) {
    for (const Json& attempt : attempts) {
      const Json& name = common::member(attempt, "backend");
      if (name.is_null()) continue;
      const std::string text = common::plain_text(name);
      // A linear search keeps the order of first appearance, which a sorted set would lose:
      // attempts a, b, a come out as "a,b".
      if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
    }
  }
  if (!names.empty()) return common::join(names, ",");
  const Json& selected = common::member(diag, "selectedBackend");
  // An empty or otherwise falsy selection counts as none and gives way to the requested backend,
  // which may itself be null.
  if (common::truthy(selected)) return selected;
  return common::member(diag, "requestedBackend");
}

// Samples of the built phrases (before preparation) for the early summary.
Json early_phrase_build_samples(const Json& built) {
  // Reads the builder's raw JSON, not the Phrase objects, so missing or unreadable times become
  // 0.0 here.
  Json out = Json::array();
  if (!built.is_array()) return out;
  // At most three phrases with 15 words each are sampled, but wordCount gives the full number: a
  // phrase of 40 words shows 15 samples and a count of 40.
  for (std::size_t i = 0; i < built.size() && i < 3; ++i) {
    const Json& p = built[i];
    const Json& words = common::member(p, "words");
    Json word_samples = Json::array();
    if (words.is_array()) {
      for (std::size_t w = 0; w < words.size() && w < 15; ++w) {
        word_samples.push_back(
            Json{{"w", word_text(words[w])},
                 {"s", round_to(common::to_float(common::member(words[w], "start"), 0.0), 3)},
                 {"e", round_to(common::to_float(common::member(words[w], "end"), 0.0), 3)}});
      }
    }
    out.push_back(Json{{"phraseIndex", static_cast<long long>(i)},
                       {"start", round_to(common::to_float(common::member(p, "start"), 0.0), 3)},
                       {"end", round_to(common::to_float(common::member(p, "end"), 0.0), 3)},
                       {"wordCount", static_cast<long long>(words.is_array() ? words.size() : 0)},
                       {"blockId", common::member(p, "block_id")},
                       {"words", std::move(word_samples)}});
  }
  return out;
}

// The lexical cuts finished at word edges, as the full run finishes its cuts.
CutFinishResult finish_lexical_cuts(SemanticState& st) {
  // Passes the same settings as finish_cuts in semantic_api.cpp and differs only in the raw
  // ranges. A new field in CutFinishInputs has to be set in both places, or the early and the full
  // run will finish their cuts differently.
  const SemanticSettings& s = st.settings;
  CutFinishInputs in;
  in.raw_ranges = st.lexical_ranges_apply;
  in.phrases = &st.phrases;
  in.words = &st.words;
  in.handle_sec = s.handle_sec;
  in.clamp_guard = s.clamp_guard;
  in.micro_cut_sec = s.micro_cut_sec;
  in.harsh_cuts = &st.harsh_cuts;
  in.max_word_sec = s.max_word_sec;
  in.total_duration_hint = s.total_duration_hint;
  in.start_artifact_window_sec = s.start_artifact_window_sec;
  in.start_artifact_min_cut_sec = s.start_artifact_min_cut_sec;
  return finalize_cut_ranges(in);
}

// The first five phrases, all kept (debug runs only).
Json early_phrase_samples(const SemanticState& st) {
  Json out = Json::array();
  // The list is empty unless debugging is on, which also empties phraseSamples and
  // keptPhraseSamples in the early summary.
  if (!st.settings.debug_enabled) return out;
  for (std::size_t i = 0; i < st.phrases.size() && i < 5; ++i) {
    const Phrase& p = st.phrases[i];
    out.push_back(Json{{"start", p.start},
                       {"end", p.end},
                       {"text", common::substr_chars(p.text, 0, 80)},
                       {"removed", false}});
  }
  return out;
}

// Every phrase kept, in no group.
Json early_phrase_decisions(const SemanticState& st) {
  // Nothing has been judged on this path, so group and keep reason are null. Unlike the samples,
  // the list is neither capped nor tied to the debug flag.
  Json out = Json::array();
  for (std::size_t i = 0; i < st.phrases.size(); ++i) {
    const Phrase& p = st.phrases[i];
    out.push_back(Json{{"index", static_cast<long long>(i)},
                       {"groupId", nullptr},
                       {"removed", false},
                       {"keepReason", nullptr},
                       {"start", p.start},
                       {"end", p.end},
                       {"text", p.text},
                       {"wordCount", p.word_count},
                       {"duration", p.duration}});
  }
  return out;
}

// Draws on the statistics of the finished cuts, so finalize_cut_ranges must have run first. A few
// counters are lifted to the top level in addition to the full boundary record.
Json early_diagnostics(const SemanticState& st, const CutFinishResult& fin, const Json& range_sources) {
  return Json{
      {"phraseCount", static_cast<long long>(st.phrases.size())},
      {"wordCount", static_cast<long long>(st.words.size())},
      {"wordTimingStats", st.word_timing_stats},
      {"rangeSources", range_sources},
      {"boundariesStillInsideWordCount",
       common::member(fin.boundary_diagnostics, "boundariesStillInsideWordCount")},
      {"boundariesInsideWord", fin.boundary_diagnostics},
      {"boundaryInsideWordSamples", fin.boundary_samples},
      {"repairPassAppliedCount", common::member(fin.repair_stats, "repairPassAppliedCount")},
      {"repairDroppedRangesCount", common::member(fin.repair_stats, "repairDroppedRangesCount")},
      {"startArtifactDroppedCount", common::member(fin.start_artifact_stats, "startArtifactDroppedCount")}};
}

// The result of a run without a semantic backend or without phrases: only the lexical cuts,
// every phrase kept.
Json build_early_result(SemanticState& st, const Json& built_phrases) {
  const SemanticSettings& s = st.settings;
  // Comes first because the cut finishing works with st.harsh_cuts, which is copied into the
  // summary further down; copied earlier, it could miss what this step records.
  const CutFinishResult fin = finish_lexical_cuts(st);
  const Json phrase_samples = early_phrase_samples(st);
  Json lexical_samples = Json::array();
  for (std::size_t i = 0; i < st.lexical_ranges_apply.size() && i < 5; ++i) {
    lexical_samples.push_back(range_json(st.lexical_ranges_apply[i]));
  }
  // Raw and applied counts are reported separately, though on this path the applied list is a
  // plain copy of the raw one, or both are empty when lexical cleaning is off.
  const auto lexical_raw = static_cast<long long>(st.lexical_ranges.size());
  const auto lexical_applied = static_cast<long long>(st.lexical_ranges_apply.size());
  const Json range_sources = Json{{"semanticRawCount", 0},
                                  {"lexicalRawCount", lexical_raw},
                                  {"lexicalAppliedCount", lexical_applied},
                                  {"strictMode", s.strict_mode}};
  const auto phrase_count = static_cast<long long>(st.phrases.size());

  Json summary = Json::object();
  summary["pipeline"] = "semantic_cleaner";
  summary["phrasesTotal"] = phrase_count;
  summary["phrasesRemoved"] = 0;
  summary["wordsTotal"] = static_cast<long long>(st.words.size());
  // Counts the lexical removals even when the bad-takes log is off. In that case the removedWords
  // list below is empty while this number may not be.
  summary["wordsRemoved"] = static_cast<long long>(st.lexical_removed_words.size());
  summary["similarityThreshold"] = round_to(s.similarity_threshold, 3);
  summary["lexicalGapSec"] = round_to(s.lexical_gap, 3);
  summary["phraseGapSec"] = round_to(s.phrase_gap, 3);
  summary["phraseMinWords"] = s.phrase_min_words;
  summary["phraseShortTailMergeWords"] = s.phrase_short_tail;
  summary["tailAttachCount"] = common::member(st.phrase_build_stats, "tailAttachCount");
  summary["speechBlockCount"] = static_cast<long long>(s.speech_blocks.size());
  summary["microCutMinSec"] = round_to(s.micro_cut_sec, 3);
  // Seconds become milliseconds with one decimal: a handle of 0.08 is reported as 80.0.
  summary["handleMs"] = round_to(s.handle_sec * 1000.0, 1);
  summary["lexicalGate"] = st.lexical_gate_params;
  summary["semanticGate"] = st.semantic_gate_params;
  // Can be true in an early result: a backend was loaded but there were no phrases to embed.
  summary["backendAvailable"] = st.backend != nullptr;
  summary["backendTypeAttempted"] = st.backend_attempted;
  summary["backendError"] = st.backend_error;
  summary["backendTraceHint"] = st.backend_trace_hint;
  summary["semanticEnabled"] = s.semantic_enabled;
  summary["strictMode"] = s.strict_mode;
  summary["retakeDisfluencyEnabled"] = s.disfluency_enabled;
  summary["lexicalRequested"] = s.lexical_requested;
  summary["lexicalEnabledEffective"] = s.lexical_enabled;
  summary["lexicalVetoEnabled"] = s.lexical_veto_enabled;
  summary["debugEnabled"] = s.debug_enabled;
  summary["badTakesLogEnabled"] = s.bad_takes_log_enabled;
  summary["keptPhrasesCount"] = phrase_count;
  summary["lexicalCutsCount"] = lexical_applied;
  summary["lexicalCutsRawCount"] = lexical_raw;
  summary["semanticCutsCount"] = 0;
  summary["lexicalSamples"] = std::move(lexical_samples);
  summary["semanticSamples"] = Json::array();
  summary["phraseSamples"] = phrase_samples;
  summary["keptPhraseSamples"] = phrase_samples;
  summary["clampStats"] = fin.clamp_stats;
  summary["harshCuts"] = st.harsh_cuts;
  summary["removedWords"] = s.bad_takes_log_enabled ? st.lexical_removed_words : Json::array();
  summary["rangeSources"] = range_sources;
  summary["diagnostics"] = early_diagnostics(st, fin, range_sources);
  // Uses the phrases as they came from the builder, so this sample shows the input of the later
  // preparation and not its result.
  if (s.debug_enabled) summary["phraseBuildSamples"] = early_phrase_build_samples(built_phrases);
  summary["phraseDecisions"] = early_phrase_decisions(st);
  summary["groupDetails"] = Json::array();
  return build_fallback_result(fin.final_ranges, summary);
}

}  // namespace

Json build_fallback_result(const RangeList& final_ranges, const Json& summary) {
  return Json{{"ranges", ranges_json(final_ranges)}, {"summary", summary}};
}

// Returns exactly one of two things: an early result with no state, or a null result with a state
// the caller then owns. The caller tells them apart by the null check. Unreadable values for the
// strictly read options throw before words or backend are touched.
SemanticSetup build_semantic_state(const Json& segments, const Json& options) {
  // Allocated on the heap because the provenance log and the tail measures keep a pointer to
  // st->phrases. Returning the unique_ptr hands over ownership without moving the state, so these
  // pointers stay valid; copying or moving the SemanticState itself would leave them pointing at
  // the old object.
  auto st = std::make_unique<SemanticState>();
  // Options that are not an object are treated as an empty set, so the defaults apply.
  st->options = options.is_object() ? options : Json::object();
  const Json& opts = st->options;
  SemanticSettings& s = st->settings;
  s = read_semantic_settings(opts, segments);

  st->diagnostics_budget = build_diagnostics_budget(s);
  st->lexical_gate_params = build_lexical_gate_params(opts);
  st->semantic_gate_params = build_semantic_gate_params(opts, s);
  st->phrase_build_stats = Json{{"tailAttachCount", 0}};
  st->harsh_cuts = build_harsh_cuts(opts, s);

  st->words_raw = flatten_words(segments);
  // The raw words are kept next to the prepared ones. The steps below, including the lexical pass,
  // work on the prepared timings.
  st->words = prepare_words(st->words_raw, s, st->word_timing_stats);

  // Afterwards cleaned_words lacks the fillers and repeats found by this pass, while st->words
  // still has the full list, because finishing the cuts needs to see the removed words as well.
  if (s.lexical_enabled) {
    LexicalCleanResult lexical = lexical_clean(st->words, s.lexical_gap);
    st->cleaned_words = std::move(lexical.kept);
    st->lexical_ranges = std::move(lexical.removed_ranges);
    st->lexical_removed_words = std::move(lexical.removed);
    // A separate copy, because this list is the one that is actually cut, while lexical_ranges is
    // kept for the raw count.
    st->lexical_ranges_apply = st->lexical_ranges;
  } else {
    st->cleaned_words = st->words;
  }

  // Phrases are built from the cleaned words, so a word already cut lexically does not appear in a
  // phrase. Speech blocks, when present, are handed to the builder as well.
  const Json built =
      s.speech_blocks.empty()
          ? build_phrases(st->cleaned_words, s.phrase_gap, s.phrase_min_words, s.phrase_short_tail,
                          &st->phrase_build_stats)
          : build_phrases_with_blocks(st->cleaned_words, s.speech_blocks, s.phrase_gap, s.phrase_min_words,
                                      s.phrase_short_tail, &st->phrase_build_stats);
  st->phrases = prepare_phrases_for_grouping(built);
  st->diag_phrase_stats = build_diag_phrase_stats(st->phrases);

  if (s.semantic_enabled) {
    st->backend = semantic_embed::load_semantic_backend(opts);
    // Fetches the diagnostics of the latest load, so it has to follow the load directly. They are
    // fetched even if no backend came back, as that is when the error matters.
    st->backend_diag = semantic_embed::get_last_semantic_backend_diagnostics();
  }
  if (st->backend_diag.is_object()) {
    st->backend_error = common::member(st->backend_diag, "error");
    st->backend_trace_hint = common::member(st->backend_diag, "traceHint");
    st->backend_attempted = attempted_backends(st->backend_diag);
  }

  // A missing backend covers both a disabled semantic pass and a failed load. The state is
  // destroyed on return, so the early result has to hold its own copies of the data.
  if (!st->backend || st->phrases.empty()) {
    return SemanticSetup{build_early_result(*st, built), nullptr};
  }

  st->phrase_build_samples = build_phrase_build_samples(st->phrases, s.debug_enabled, 3);
  // One flag per phrase, so it must be sized after the phrases are final; later steps index both
  // lists with the same number.
  st->removed.assign(st->phrases.size(), false);
  st->removed_count = 0;
  // The log and the tail measures refer to the phrase list instead of copying it. The list must
  // therefore keep its order and length from here on, or recorded indices would point to other
  // phrases.
  st->phrase_removal_provenance = RemovalProvenanceLog(&st->phrases);
  st->tails = TailMeasures(&st->phrases, read_tail_settings(opts));
  // Blanks at the ends and letter case are ignored, so " Full_Pipeline " also switches the mode
  // on. Any value other than the two names leaves it off.
  const std::string run_context =
      common::lower(common::trim(common::plain_text(option_value(opts, "retakeRunContext"))));
  st->retake_full_pipeline_mode = run_context == "full_pipeline" || run_context == "manual_apply";
  st->pass2_use_morph = setting_flag(opts, "retakeLexicalUseMorph", true);
  // The lower bound of 1 applies to configured values too: 0 or -2 becomes 1, so an empty token
  // cannot meet the minimum length.
  st->pass2_unique_token_min_chars =
      std::max<long long>(1, setting_int(opts, "retakePass2UniqueTokenMinChars", 3));
  st->global_unique_veto_min_chars =
      std::max<long long>(1, setting_int(opts, "retakeGlobalUniqueVetoMinChars", 3));
  return SemanticSetup{Json(), std::move(st)};
}

}  // namespace sonotrim::cleaner
