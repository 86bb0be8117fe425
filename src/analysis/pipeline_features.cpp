#include "analysis/pipeline_features.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/censor/censor_refine.hpp"
#include "analysis/edge_placement.hpp"
#include "analysis/filler_acoustic.hpp"
#include "analysis/filler_phrases.hpp"
#include "analysis/ranges.hpp"
#include "analysis/transcript.hpp"
#include "cleaner/phrases.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "lexicon/filler_filter.hpp"
#include "lexicon/profanity_filter.hpp"

namespace sonotrim::analysis {
namespace {

using common::member;

// A setting, or the fallback when it is not finite or 0.
double nonzero_or(double value, double fallback) {
  return !std::isfinite(value) || value == 0.0 ? fallback : value;
}

long long nonzero_or(long long value, long long fallback) {
  return value == 0 ? fallback : value;
}

std::optional<double> finite(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// The run's data the censor and filler paths read.
struct FeatureInputs {
  const AnalysisSettings& settings;
  const SilenceResult& silence;
  const Pass1Result& pass1;
  RunState& state;
};

// An option read by plain truthiness: absent gives the fallback, a present value its truth.
bool option_truthy(const Json& options, const char* key, bool fallback) {
  if (!options.is_object() || !options.contains(key)) return fallback;
  return common::truthy(options.at(key));
}

// A duration option in seconds with its floor; unreadable or non-finite values take the fallback.
double option_seconds(const Json& options, const char* key, double fallback, double floor) {
  double value = common::to_float(member(options, key), fallback);
  if (!std::isfinite(value)) value = fallback;
  return std::max(floor, value);
}

Json list_or_empty(const Json& value) {
  return value.is_array() ? value : Json::array();
}

struct WordDurations {
  double max_sec = 1.2;
  double fallback_sec = 0.16;
  double min_sec = 0.05;
};

// The words the censor matches: normalised copies of the pass-1 words, or the words as they are
// with only their duration statistics taken. `record` receives the word-timing record.
Json prepare_censor_words(const Json& words, const Json& options, const WordDurations& durations,
                          Json& record) {
  const bool normalize = option_truthy(options, "retakeNormalizeWordTimings", true);
  record = Json::object();
  record["enabled"] = normalize;
  record["totalWords"] = static_cast<long long>(words.size());
  record["wordMaxDurationSec"] = common::round_to(durations.max_sec, 4);
  record["wordFallbackDurSec"] = common::round_to(durations.fallback_sec, 4);
  record["wordMinDurationSec"] = common::round_to(durations.min_sec, 4);
  if (normalize) {
    return cleaner::normalize_word_timings(words, durations.max_sec, durations.fallback_sec,
                                           durations.min_sec, &record);
  }
  const Json stats = cleaner::collect_word_duration_stats(words, durations.max_sec);
  record["tooLongWordsCount"] = stats["tooLong"];
  record["maxWordDuration"] = stats["maxDuration"];
  record["maxWordDurationBefore"] = stats["maxDuration"];
  record["maxWordDurationAfter"] = stats["maxDuration"];
  record["clampedWordsCount"] = 0;
  record["wordsClampedTooLong"] = 0;
  record["wordsClampedToNextStart"] = 0;
  record["normalizedWordsCount"] = static_cast<long long>(words.size());
  return words;
}

// Range edges moved into the pauses around the words they cover, so that a bleep covers a whole
// word, onset included, and a filler cut takes nothing of the words next to it. `record`
// receives the placement report.
Ranges edges_in_pauses(const FeatureInputs& in, const Ranges& ranges, const Json& words, Json& record) {
  if (ranges.empty()) return ranges;
  std::optional<common::PcmWavReader> audio = open_edge_audio(in.silence.ffmpeg_path, in.settings.input_file);
  EdgePlacementInputs edges;
  edges.audio = audio ? &*audio : nullptr;
  edges.silences = in.silence.silences;
  edges.words = word_spans(words);
  edges.total = finite(in.silence.total_duration);
  EdgePlacement placed = place_cut_edges_in_pauses(ranges, edges);
  record = std::move(placed.report);
  return std::move(placed.cuts);
}

void run_censor_path(const FeatureInputs& in, FeatureResult& out, const Json& words, const Json& options,
                     double offset) {
  WordDurations durations;
  durations.max_sec = option_seconds(options, "retakeMaxWordSec", 1.2, 0.1);
  durations.fallback_sec = option_seconds(options, "retakeWordFallbackDurSec", 0.16, 0.02);
  durations.min_sec = option_seconds(options, "retakeWordMinDurSec", 0.05, 0.01);

  Json timing_record;
  const Json censor_words = prepare_censor_words(words, options, durations, timing_record);

  const bool max_logging = option_truthy(options, "maxLogging", false);
  profanity_filter::MatchOptions match;
  match.padding_sec = 0.0;
  match.merge = false;
  match.include_matches = max_logging;
  match.match_sample_limit = max_logging ? 200 : 40;
  match.suspicious_long_sec = durations.max_sec;
  // Absent or null suppression lists keep the matcher's own defaults.
  match.policy = Json{{"enabled", option_truthy(options, "censorPolicyEnabled", true)},
                      {"suppressRoots", member(options, "censorPolicySuppressRoots")},
                      {"suppressExact", member(options, "censorPolicySuppressExact")}};
  match.return_hits = true;
  const Json matched = profanity_filter::find_profanity_matches(censor_words, match);

  const Json refined = refine_censor_hits(list_or_empty(member(matched, "hits")), options,
                                          in.silence.ffmpeg_path, in.settings.input_file,
                                          finite(in.silence.total_duration), durations.max_sec, censor_words);
  Json edge_record = nullptr;
  const Json ranges = ranges_to_json(
      edges_in_pauses(in, ranges_from_json(list_or_empty(member(refined, "ranges"))), words, edge_record));
  const Json refined_hits = list_or_empty(member(refined, "hits"));

  Json diagnostics = member(matched, "diagnostics").is_object() ? matched.at("diagnostics") : Json::object();
  diagnostics["wordTimingNormalization"] = std::move(timing_record);
  diagnostics["rangeRefine"] = member(refined, "diagnostics");
  diagnostics["edgePlacement"] = std::move(edge_record);
  diagnostics["rawMatcherRangesCount"] = list_or_empty(member(matched, "ranges")).size();
  diagnostics["finalRangesCount"] = ranges.size();
  const std::size_t sample_limit = max_logging ? 200 : 30;
  Json samples = Json::array();
  for (std::size_t i = 0; i < refined_hits.size() && i < sample_limit; ++i)
    samples.push_back(refined_hits[i]);
  diagnostics["refinedHitSamples"] = std::move(samples);
  diagnostics["refinedHitSamplesTruncated"] = refined_hits.size() > sample_limit;
  const Json& dedupe = in.pass1.word_dedupe;
  if (dedupe.is_object()) diagnostics["pass1WordDedupe"] = dedupe;

  out.censor_ranges = ranges_from_json(ranges);
  out.censor_transcript = build_censor_transcript(censor_words, ranges, offset);
  out.censor_diagnostics = std::move(diagnostics);
}

struct TokenClass {
  bool sound = false;
  bool word = false;
  std::string word_form;   // the form a filler word is counted under
  std::string plain_form;  // the word form as written
};

// Classifies word texts against the filler dictionary, each distinct text once.
class FillerClassifier {
 public:
  explicit FillerClassifier(const filler_filter::Dictionary& dict) : dict_(dict) {}

  TokenClass classify(const Json& token) {
    if (!token.is_string()) return compute(token);
    const std::string& text = token.get_ref<const std::string&>();
    if (auto found = cache_.find(text); found != cache_.end()) return found->second;
    return cache_.emplace(text, compute(token)).first->second;
  }

  // The joined form when the two word texts make a two-word filler, else empty.
  std::string phrase(const Json& first, const Json& second) {
    if (!first.is_string() || !second.is_string()) return std::string();
    return filler_filter::phrase_key(dict_, classify(first).plain_form, classify(second).plain_form);
  }

 private:
  TokenClass compute(const Json& token) const {
    auto [sound, word] = filler_filter::normalize_tokens(token);
    TokenClass out;
    out.sound = filler_filter::is_filler_sound(dict_, sound);
    out.word_form = filler_filter::filler_word_key(dict_, word);
    out.word = !out.word_form.empty();
    out.plain_form = std::move(word);
    return out;
  }

  const filler_filter::Dictionary& dict_;
  std::unordered_map<std::string, TokenClass> cache_;
};

std::optional<Range> word_range(const Json& word) {
  if (!word.is_object()) return std::nullopt;
  const Json& start = member(word, "start");
  const Json& end = member(word, "end");
  if (!start.is_number() || !end.is_number()) return std::nullopt;
  const Range range{start.get<double>(), end.get<double>()};
  if (!std::isfinite(range.start) || !std::isfinite(range.end) || !range.valid()) return std::nullopt;
  return range;
}

struct AcousticSettings {
  std::string ffmpeg_path;
  std::string input_file;
  double threshold_db = -36.0;
  double min_dur_sec = 0.12;
  double max_dur_sec = 0.9;
  std::optional<double> total_duration;
};

AcousticSettings read_acoustic_settings(const FeatureInputs& in) {
  AcousticSettings s;
  s.ffmpeg_path = in.silence.ffmpeg_path;
  s.input_file = in.settings.input_file;
  s.threshold_db = nonzero_or(in.settings.filler_acoustic_threshold_db, -36.0);
  s.min_dur_sec = nonzero_or(in.settings.filler_acoustic_min_dur_ms, 120.0) / 1000.0;
  s.max_dur_sec = nonzero_or(in.settings.filler_acoustic_max_dur_ms, 900.0) / 1000.0;
  s.total_duration = finite(in.silence.total_duration);
  return s;
}

AcousticCandidates find_acoustic_candidates(const AcousticSettings& s) {
  return run_filler_acoustic_candidates(s.ffmpeg_path, s.input_file, s.threshold_db, s.min_dur_sec,
                                        s.max_dur_sec, s.total_duration);
}

Ranges merge_touching(const Ranges& ranges) {
  return aggregate_ranges(ranges, 0.0, std::nullopt, std::nullopt);
}

Ranges concat(Ranges a, const Ranges& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The transcript's filler words: each word (or two-word phrase used as one filler) that the
// dictionary marks, with the sounds among them and the ranges of each filler word form in order of
// first use; phrases that were left as speech are listed with the reason.
struct TranscriptFillers {
  Ranges word_ranges;
  Ranges sound_ranges;
  std::vector<std::string> form_order;
  std::unordered_map<std::string, Ranges> ranges_by_form;
  Json phrases_kept = Json::array();
};

TranscriptFillers find_transcript_fillers(const std::vector<std::pair<Range, const Json*>>& spoken) {
  FillerClassifier classifier(filler_filter::dictionary());
  TranscriptFillers found;
  auto count_form = [&](const std::string& form, const Range& range) {
    auto [slot, inserted] = found.ranges_by_form.try_emplace(form);
    if (inserted) found.form_order.push_back(form);
    slot->second.push_back(range);
  };
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const auto& [range, text] = spoken[i];
    // A two-word filler is one filler word that spans both words, where it is used as one.
    if (i + 1 < spoken.size()) {
      const std::string joined = classifier.phrase(*text, *spoken[i + 1].second);
      std::string kept_reason;
      if (!joined.empty()) {
        std::optional<FollowingWord> next;
        if (i + 2 < spoken.size()) {
          next = FollowingWord{classifier.classify(*spoken[i + 2].second).plain_form,
                               std::max(0.0, spoken[i + 2].first.start - spoken[i + 1].first.end)};
        }
        const FillerPhraseUse use = filler_phrase_use(
            filler_filter::dictionary(), classifier.classify(*spoken[i + 1].second).plain_form, next);
        if (!use.filler) {
          found.phrases_kept.push_back(Json{{"phrase", joined},
                                            {"start", range.start},
                                            {"end", spoken[i + 1].first.end},
                                            {"nextWord", next ? Json(next->form) : Json(nullptr)},
                                            {"reason", use.reason}});
          kept_reason = use.reason;
        }
      }
      if (!joined.empty() && kept_reason.empty()) {
        const Range both{range.start, std::max(range.end, spoken[i + 1].first.end)};
        found.word_ranges.push_back(both);
        count_form(joined, both);
        ++i;
        continue;
      }
    }
    const TokenClass cls = classifier.classify(*text);
    if (!cls.sound && !cls.word) continue;
    found.word_ranges.push_back(range);
    if (cls.sound) found.sound_ranges.push_back(range);
    if (cls.word && !cls.word_form.empty()) count_form(cls.word_form, range);
  }
  return found;
}

// The acoustic pass over the audio, when enabled: its hesitations that the transcript's words
// leave room for. A failure is a warning and gives no ranges.
Ranges acoustic_pass_ranges(const FeatureInputs& in, const Ranges& all_word_ranges,
                            const Ranges& filler_word_ranges, Json& filler_diag) {
  if (!in.settings.filler_acoustic_enabled) return {};
  try {
    const AcousticCandidates found = find_acoustic_candidates(read_acoustic_settings(in));
    filler_diag["acousticCandidateCount"] = found.ranges.size();
    std::optional<common::PcmWavReader> audio =
        open_edge_audio(in.silence.ffmpeg_path, in.settings.input_file);
    return acoustic_filler_ranges(found, all_word_ranges, filler_word_ranges, audio ? &*audio : nullptr);
  } catch (const std::exception& error) {
    in.state.warnings.push_back(std::string("filler_acoustic_pass2_failed: ") + error.what());
    return {};
  }
}

void run_filler_path(const FeatureInputs& in, FeatureResult& out, const Segments& segments, const Json& words,
                     double offset, Json& filler_diag) {
  // The words that can be classified: valid times and a word text, in transcript order.
  std::vector<std::pair<Range, const Json*>> spoken;
  Ranges all_word_ranges;
  for (const Json& word : words) {
    const auto range = word_range(word);
    if (!range) continue;
    all_word_ranges.push_back(*range);
    const Json& text = member(word, "word");
    if (!text.is_null()) spoken.emplace_back(*range, &text);
  }
  TranscriptFillers fillers = find_transcript_fillers(spoken);
  filler_diag["phraseCandidatesKept"] = std::move(fillers.phrases_kept);

  Ranges ellipsis_ranges;
  for (const retakes::Segment& segment : segments) {
    if (auto range = segment_ellipsis_range(retakes::segment_to_json(segment)))
      ellipsis_ranges.push_back(*range);
  }

  // Sounds and ellipses always count; a filler word only where it is frequent.
  const double window = nonzero_or(in.settings.filler_word_window_sec, 90.0);
  const long long threshold = nonzero_or(in.settings.filler_word_frequency_threshold, 5LL);
  Ranges text_ranges = concat(fillers.sound_ranges, ellipsis_ranges);
  for (const std::string& form : fillers.form_order) {
    text_ranges = concat(std::move(text_ranges),
                         filter_ranges_by_frequency(fillers.ranges_by_form[form], window, threshold));
  }
  text_ranges = merge_touching(text_ranges);
  Ranges acoustic_ranges = acoustic_pass_ranges(in, all_word_ranges, fillers.word_ranges, filler_diag);

  Json edge_record = nullptr;
  out.filler_ranges =
      edges_in_pauses(in, merge_touching(concat(text_ranges, acoustic_ranges)), words, edge_record);
  filler_diag["edgePlacement"] = std::move(edge_record);
  out.filler_transcript = build_filler_transcript(words, ranges_to_json(out.filler_ranges), offset);
  out.text_filler_ranges = std::move(text_ranges);
  out.acoustic_filler_ranges = std::move(acoustic_ranges);
}

// The acoustic search alone, for a run whose transcription gave nothing (so there are no text
// ranges). Returns the failure response when the search fails and the run must stop.
std::optional<Json> run_acoustic_only_path(const FeatureInputs& in, FeatureResult& out, Json& filler_diag) {
  Ranges acoustic_ranges;
  try {
    const AcousticCandidates found = find_acoustic_candidates(read_acoustic_settings(in));
    filler_diag["acousticCandidateCount"] = found.ranges.size();
    // No word can vet a candidate here, and most short stretches of a voice are words or pieces
    // of words: only those that sound like a hesitation are cut.
    std::optional<common::PcmWavReader> audio =
        open_edge_audio(in.silence.ffmpeg_path, in.settings.input_file);
    acoustic_ranges = keep_filled_pauses(found.ranges, found.silences, audio ? &*audio : nullptr);
    filler_diag["acousticFilledPauseCount"] = acoustic_ranges.size();
  } catch (const std::exception& error) {
    const std::string text = std::string("Filler Killer acoustic pass failed: ") + error.what();
    in.state.warnings.push_back(text);
    if (in.settings.filler_fail_fast) {
      return Json{{"ok", false}, {"message", text}, {"warnings", in.state.warnings}};
    }
  }
  Json edge_record = nullptr;
  out.filler_ranges = edges_in_pauses(in, merge_touching(concat(out.text_filler_ranges, acoustic_ranges)),
                                      Json::array(), edge_record);
  filler_diag["edgePlacement"] = std::move(edge_record);
  out.acoustic_filler_ranges = std::move(acoustic_ranges);
  return std::nullopt;
}

}  // namespace

StageOutcome<FeatureResult> run_feature_passes(const AnalysisSettings& settings, const SilenceResult& silence,
                                               const Pass1Result& pass1, RunState& state) {
  StageOutcome<FeatureResult> outcome;
  const bool censor_enabled = state.censor_enabled;
  const bool filler_enabled = state.filler_enabled;
  if (!censor_enabled && !filler_enabled) return outcome;

  const FeatureInputs in{settings, silence, pass1, state};
  FeatureResult& out = outcome.result;
  const Segments& segments = pass1.segments;
  const Json words = list_or_empty(pass1.words);
  const Json& options_value = settings.options;
  const Json options = options_value.is_object() ? options_value : Json::object();
  const double offset = finite(settings.analysis_start).value_or(0.0);

  Json filler_diag = state.filler_diagnostics;
  if (!filler_diag.is_object()) {
    filler_diag = Json{{"textRanges", 0},
                       {"acousticRanges", 0},
                       {"mergedRanges", 0},
                       {"pass1WordsCount", static_cast<long long>(words.size())}};
  }
  auto fail = [&](const std::string& message) {
    outcome.failure = Json{{"ok", false}, {"message", message}};
    return outcome;
  };

  if (!segments.empty()) {
    // Each feature's failure is reported under its own name.
    if (censor_enabled) {
      try {
        run_censor_path(in, out, words, options, offset);
      } catch (const std::exception& error) {
        return fail(std::string("Censor failed: ") + error.what());
      }
    }
    if (filler_enabled) {
      try {
        run_filler_path(in, out, segments, words, offset, filler_diag);
      } catch (const std::exception& error) {
        return fail(std::string("Filler Killer failed: ") + error.what());
      }
    }
  } else if (filler_enabled && settings.filler_acoustic_enabled) {
    if (std::optional<Json> failure = run_acoustic_only_path(in, out, filler_diag)) {
      outcome.failure = std::move(failure);
      return outcome;
    }
  }

  filler_diag["textRanges"] = out.text_filler_ranges.size();
  filler_diag["acousticRanges"] = out.acoustic_filler_ranges.size();
  filler_diag["mergedRanges"] = out.filler_ranges.size();
  state.filler_diagnostics = std::move(filler_diag);
  return outcome;
}

}  // namespace sonotrim::analysis
