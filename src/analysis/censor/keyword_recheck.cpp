// Keyword recheck: cuts a window of audio around a doubtful censor hit, transcribes it on its
// own and moves the hit onto the recognised keyword when the match is clear, the move plausible
// and the word audible.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "analysis/audio_detect.hpp"
#include "analysis/censor/censor_refine.hpp"
#include "analysis/censor/passes.hpp"
#include "analysis/options.hpp"
#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "common/text.hpp"
#include "speech/speech.hpp"

namespace sonotrim::analysis::censor_refine {
namespace {

// Handed to push_capped for the record's error and sample lists; the counters go on counting
// whatever these caps are.
constexpr std::size_t kErrorCap = 8;
constexpr std::size_t kSampleCap = 16;
// The same text is the record's "version" in keyword_recheck_record, where it is spelled out a
// second time, so a change here needs one there.
constexpr const char* kResolvedBy = "keyword_recheck_v1";

// keyword_recheck_record sets these to 0 up front, so a reason that did not occur still shows up
// in the diagnostics. "checksRun" must exist as a number before the first hit, because
// recheck_allowed reads it back as the budget.
const char* kRecheckCounters[] = {"checksRun",
                                  "checksSkippedOverBudget",
                                  "shiftedCount",
                                  "shiftedLeftCount",
                                  "shiftedRightCount",
                                  "skippedNotUncertain",
                                  "skippedSuspiciousLong",
                                  "skippedNoRecheckWords",
                                  "skippedNoKeywordMatch",
                                  "skippedAmbiguous",
                                  "skippedWeakImprovement",
                                  "skippedSmallShift",
                                  "skippedRootContainsLargeShift",
                                  "skippedRootRightShift",
                                  "skippedOutsideCorridor",
                                  "skippedLowEnergyCandidate"};

// Null alone counts as unset: a host value of 0 or false is a value and is passed on.
bool has_value(const Json& options, const char* key) {
  return !option(options, key).is_null();
}

// The corridor bounds: the local realign's keys when the host set them, else this pass's own,
// else nothing (the corridor's own fallbacks apply).
Json recheck_corridor_options(const Json& options) {
  Json out = Json::object();
  // Whichever key the value comes from, it is stored under the local realign name, since
  // neighbor_corridor looks up the bounds by those names.
  const std::pair<const char*, const char*> keys[] = {
      {"censorLocalRealignNeighborCorridorMs", "censorKeywordRecheckNeighborCorridorMs"},
      {"censorLocalRealignNeighborSpan", "censorKeywordRecheckNeighborSpan"}};
  for (const auto& [local_key, own_key] : keys) {
    if (has_value(options, local_key)) {
      out[local_key] = option(options, local_key);
    } else if (has_value(options, own_key)) {
      out[local_key] = option(options, own_key);
    }
  }
  return out;
}

// A recognised word that matches the hit, with the parts its score was made of kept for
// tie-breaks, later checks and the sample. Times are seconds in the whole audio.
struct ScoredWord {
  // Lower is better.
  double score = 0.0;
  std::string lexical_kind;
  int lexical_rank = 0;
  double start = 0.0;
  double end = 0.0;
  double center_dist = 0.0;
  double dur_penalty = 0.0;
  double overlap = 0.0;
  Json word;
  // Signed distance from the centre of the hit's range to the centre of the word: below 0 the word
  // lies to the left. center_dist is its absolute value.
  double shift = 0.0;
};

// Expects words with numeric start and end, as transcribe_recheck_window builds them. Words that
// do not match the hit's text or lie beyond max_shift are left out, so an empty result means no
// match within reach, and the first entry is the best one.
std::vector<ScoredWord> score_recheck_words(const Json& words, const Json& candidate, double max_shift) {
  const double start = range_start(candidate), end = range_end(candidate);
  const double range_len = end - start;
  const double center = center_of(start, end);
  std::vector<ScoredWord> scored;
  for (const Json& word : words) {
    const auto match = censor_lexical_match(common::member(word, "word"), candidate);
    if (!match) continue;
    const double ws = word["start"].get<double>(), we = word["end"].get<double>();
    ScoredWord item;
    item.lexical_kind = match->kind;
    item.lexical_rank = match->rank;
    item.start = ws;
    item.end = we;
    item.shift = center_of(ws, we) - center;
    item.center_dist = std::abs(item.shift);
    // Tested before scoring, so a word out of reach cannot later act as the runner-up that makes a
    // good match ambiguous.
    if (item.center_dist > max_shift + kTolerance) continue;
    // Relative difference in length: a 0.6 s word against a 0.4 s range gives 0.5. An empty range
    // has no length to compare with, so the penalty is 0 and not a division by zero.
    item.dur_penalty = range_len > 0.0 ? std::abs((we - ws) / range_len - 1.0) : 0.0;
    item.overlap = overlap_of(start, end, ws, we);
    // A step in rank costs 10, far more than distance can add at the default reach of 1.8 s, so a
    // better kind of match normally beats a nearer word. Example: range 1.0-1.4, exact match at
    // 1.3-1.9: 0 + 0.4 + 0.18 * 0.5 - 0.05 * 0.1 = 0.485.
    item.score = match->rank * 10.0 + item.center_dist + 0.18 * item.dur_penalty - 0.05 * item.overlap;
    item.word = common::member(word, "word");
    scored.push_back(std::move(item));
  }
  // Stable, so words equal on score, rank and distance stay in the order they were recognised and
  // the choice is repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredWord& a, const ScoredWord& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.lexical_rank != b.lexical_rank) return a.lexical_rank < b.lexical_rank;
    return a.center_dist < b.center_dist;
  });
  return scored;
}

// The first word, in score order, whose move is big enough and allowed for its kind of match.
std::optional<std::size_t> choose_recheck_word(const std::vector<ScoredWord>& scored, const Json& candidate,
                                               const KeywordRecheckSettings& s, Json& record) {
  // Root hits get a limit of their own on moves to the right, whichever kind of match the word
  // itself had.
  const bool root_hit = common::member(candidate, "matchType") == "root";
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const ScoredWord& w = scored[i];
    // The hit already sits on this word, as near as matters. The search goes on to the next one,
    // so the chosen index can be above 0; recheck_word_placed_well relies on that when it picks
    // the rival.
    if (w.center_dist < s.min_shift - kTolerance) {
      count(record, "skippedSmallShift");
      continue;
    }
    // The weak kind of match, where the root is merely somewhere inside the word, has a shorter
    // reach: 120 ms by default, so with the 80 ms least move it can pass in a narrow band alone.
    if (w.lexical_kind == "root_contains" &&
        (!s.allow_root_contains || w.center_dist > s.root_contains_max_shift + kTolerance)) {
      count(record, "skippedRootContainsLargeShift");
      continue;
    }
    // w.shift is signed, so moves to the left pass here. With the defaults the limit of 40 ms lies
    // under the least move of 80 ms, which in effect keeps root hits from moving right as long as
    // kTolerance is small.
    if (root_hit && w.shift > s.root_right_shift_max + kTolerance) {
      count(record, "skippedRootRightShift");
      continue;
    }
    // An index and not the word, because the caller still has to compare it with the other scores.
    return i;
  }
  return std::nullopt;
}

}  // namespace

// The host gives times in milliseconds and the settings hold seconds. Out-of-range values are
// raised to a floor instead of being refused.
KeywordRecheckSettings read_keyword_recheck_settings(const Json& options, bool audio_available) {
  auto num = [&](const char* key, double fallback) {
    return common::to_float(option(options, key), fallback);
  };
  auto flag = [&](const char* key, bool fallback) { return common::to_bool(option(options, key), fallback); };
  KeywordRecheckSettings s;
  s.enabled = flag("censorKeywordRecheckEnabled", false);
  s.available = s.enabled && audio_available;
  // 0 means no limit in recheck_allowed, and a negative value ends up as 0, so it lifts the limit
  // too.
  s.max_checks = std::max(0LL, common::to_int(option(options, "censorKeywordRecheckMaxChecks"), 4));
  s.require_uncertain = flag("censorKeywordRecheckRequireUncertain", true);
  s.skip_suspicious_long = flag("censorKeywordRecheckSkipSuspiciousLong", true);
  // The floor keeps some context around the hit even when the host asks for no padding.
  s.search_pad = std::max(0.2, num("censorKeywordRecheckSearchPadMs", 1200.0) / 1000.0);
  s.min_shift = std::max(0.0, num("censorKeywordRecheckMinShiftMs", 80.0) / 1000.0);
  s.max_shift = std::max(0.12, num("censorKeywordRecheckMaxShiftMs", 1800.0) / 1000.0);
  s.score_margin = std::max(0.0, num("censorKeywordRecheckScoreMarginMs", 160.0) / 1000.0);
  s.second_best_gap = std::max(0.0, num("censorKeywordRecheckSecondBestGapMs", 120.0) / 1000.0);
  s.allow_root_contains = flag("censorKeywordRecheckAllowRootContains", true);
  s.root_contains_max_shift =
      std::max(0.0, num("censorKeywordRecheckRootContainsMaxShiftMs", 120.0) / 1000.0);
  s.root_right_shift_max = std::max(0.0, num("censorKeywordRecheckRootRightShiftMaxMs", 40.0) / 1000.0);
  s.require_audible = flag("censorKeywordRecheckRequireAudible", true);
  // Three steps: this pass's own key, then the acoustic pass's key, then the fixed number. A host
  // that tunes the acoustic threshold thereby tunes this one as well.
  s.low_energy_mean_db =
      num("censorKeywordRecheckLowEnergyMeanDb", num("censorAcousticLowEnergyMeanDb", -46.0));
  s.low_energy_peak_db =
      num("censorKeywordRecheckLowEnergyPeakDb", num("censorAcousticLowEnergyPeakDb", -34.0));
  s.use_corridor = flag("censorKeywordRecheckUseNeighborCorridor", true);
  s.corridor_options = recheck_corridor_options(options);
  const Json& model = option(options, "retakeModel");
  // An unset model or language leaves what the settings struct starts with; the provider list
  // below is passed on as it is, null included.
  if (!common::is_unset(model)) s.model = common::plain_text(model);
  const Json& language = option(options, "retakeLanguage");
  if (!common::is_unset(language)) s.language = language;
  s.onnx_providers = option(options, "retakeOnnxProviders");
  return s;
}

// With a null pointer the record still has its full shape, so readers of the diagnostics need no
// special case for a pass whose settings were not read.
Json keyword_recheck_record(const KeywordRecheckSettings* settings) {
  // Fields not named here, such as require_uncertain and the two energy thresholds, keep the
  // struct's own defaults. Designated initialisers must follow the order in which the struct
  // declares its fields.
  const KeywordRecheckSettings unresolved{.enabled = false,
                                          .available = false,
                                          .max_checks = 0,
                                          .search_pad = 0.0,
                                          .min_shift = 0.0,
                                          .max_shift = 0.0,
                                          .score_margin = 0.0,
                                          .second_best_gap = 0.0,
                                          .allow_root_contains = false,
                                          .root_contains_max_shift = 0.0,
                                          .root_right_shift_max = 0.0};
  const KeywordRecheckSettings& s = settings ? *settings : unresolved;
  Json record = {{"version", "keyword_recheck_v1"},
                 {"enabled", s.enabled},
                 {"available", s.available},
                 {"maxChecks", s.max_checks},
                 {"requireUncertain", s.require_uncertain},
                 {"skipSuspiciousLong", s.skip_suspicious_long},
                 {"searchPadSec", r6(s.search_pad)},
                 {"minShiftSec", r6(s.min_shift)},
                 {"maxShiftSec", r6(s.max_shift)},
                 {"scoreMarginSec", r6(s.score_margin)},
                 {"secondBestGapSec", r6(s.second_best_gap)},
                 {"allowRootContains", s.allow_root_contains},
                 {"rootContainsMaxShiftSec", r6(s.root_contains_max_shift)},
                 {"rootRightShiftMaxSec", r6(s.root_right_shift_max)},
                 {"requireAudible", s.require_audible},
                 {"lowEnergyMeanDb", r6(s.low_energy_mean_db)},
                 {"lowEnergyPeakDb", r6(s.low_energy_peak_db)}};
  for (const char* key : kRecheckCounters) record[key] = 0;
  record["errors"] = Json::array();
  record["samples"] = Json::array();
  return record;
}

namespace {

// Writes [start, start + duration) of the mixdown's mono source as a WAV; false when there is
// no such source or the span is empty.
bool copy_window_frames(const AudioContext& audio, double start, double duration,
                        const std::filesystem::path& wav) {
  std::optional<MonoSource> mono;
  // A failure to get the mono source is not an error of the check: false sends the caller on to
  // cutting the window with FFmpeg.
  try {
    mono = mono_source(audio.ffmpeg_path, audio.input_file);
  } catch (const std::exception&) {
    return false;
  }
  if (!mono) return false;
  auto reader = common::PcmWavReader::open(mono->wav);
  if (!reader) return false;
  const double rate = reader->format().frame_rate;
  const auto total = static_cast<double>(reader->frame_count());
  // Both ends are rounded to the nearest frame and held to the file. At 16000 frames a second, a
  // start of 1.25 and a duration of 2.0 give frames 20000 to 52000. Clamping comes before the cast
  // because a negative double has no valid unsigned value.
  const auto first = static_cast<std::uint64_t>(std::clamp(std::nearbyint(start * rate), 0.0, total));
  const auto last =
      static_cast<std::uint64_t>(std::clamp(std::nearbyint((start + duration) * rate), 0.0, total));
  // Reached when the window starts at or after the last frame.
  if (last <= first) return false;
  const std::string frames = reader->read_frames(first, last - first);
  if (frames.empty()) return false;
  // An exception from here is not caught in this function; it reaches the caller's try block and
  // is reported as an "extract" error.
  common::write_pcm_wav(wav, reader->format(), frames);
  return true;
}

}  // namespace

// Two kinds of empty result: with `error` set the cut or the transcription failed, with `error`
// left alone nothing usable was heard. Callers must look at `error` first. It does not let
// failures of the cut or the transcription escape as exceptions.
Json transcribe_recheck_window(const KeywordRecheckSettings& settings, const AudioContext& audio,
                               double start, double end, Json& error) {
  start = std::max(0.0, start);
  end = std::max(start, end);
  // At least 80 ms are cut even for an empty span, so the window can run past `end`.
  const double duration = std::max(0.08, end - start);
  // FFmpeg rejects the exponent form that a start below 0.1 ms would be written in; such a start
  // is less than two samples into the audio, so the window starts at 0.
  if (start < 1e-4) start = 0.0;
  // The directory (and the window file in it) is removed on every path.
  const common::TempDir dir("sotrim_cens_recheck_");
  const std::filesystem::path wav = dir.path() / "window.wav";
  try {
    // The window is a frame copy of the mixdown as one mono file (decoded once per run when it
    // is not a mono PCM WAV); FFmpeg cuts it only when that is not to be had.
    if (!copy_window_frames(audio, start, duration, wav)) {
      // The path for when the frame copy gave nothing; it writes to the same file, so the
      // transcription below need not know which way was taken.
      const common::ProcessResult proc =
          extract_audio_segment(audio.ffmpeg_path, audio.input_file, start, duration, wav.string());
      std::error_code ec;
      // An exit code of 0 is not enough, as the file itself must be there. The error_code overload
      // keeps a file system failure from throwing.
      if (proc.exit_code != 0 || !std::filesystem::is_regular_file(wav, ec)) {
        const std::string log = common::trim(proc.err);
        error = {{"stage", "extract"}, {"error", log.empty() ? std::string("extract_failed") : log}};
        return Json::array();
      }
    }
  } catch (const std::exception& failure) {
    error = {{"stage", "extract"}, {"error", failure.what()}};
    return Json::array();
  }
  std::vector<retakes::Word> words;
  try {
    retakes::TranscribeParams params;
    params.language = settings.language;
    params.temperature = 0.0;
    params.vad_filter = false;
    params.condition_on_previous_text = false;
    // Word times are indispensable: the hit is moved by them, and the text alone could not place
    // it.
    params.word_timestamps = true;
    params.onnx_providers = settings.onnx_providers;
    params.use_result_cache = false;  // a short window cut for this check only
    words = retakes::transcribe_words(wav.string(), settings.model, params);
  } catch (const std::exception& failure) {
    error = {{"stage", "transcribe"}, {"error", failure.what()}};
    return Json::array();
  }
  Json shifted = Json::array();
  for (const retakes::Word& w : words) {
    // Drops words with no real extent, so the scoring can count on finite times with start before
    // end.
    if (!std::isfinite(w.start) || !std::isfinite(w.end) || !(w.end > w.start)) continue;
    // The times count from the start of the window. Adding `start`, after the same adjustments the
    // cut used, puts them in audio time: 1.1-1.5 in a window from 12.4 becomes 13.5-13.9.
    shifted.push_back(Json{{"word", w.word}, {"start", w.start + start}, {"end", w.end + start}});
  }
  return shifted;
}

namespace {

// Whether a hit may be rechecked at all: within the check budget, doubtful when only doubtful
// hits are rechecked, and not a suspicious-long hit when those are skipped. A refusal is counted.
bool recheck_allowed(const Json& candidate, const KeywordRecheckSettings& s, Json& record) {
  // The budget is tested first, so once it is used up a hit counts as over budget even if it would
  // have been refused for another reason. Hits refused here do not use up budget.
  if (s.max_checks > 0 && record["checksRun"].get<long long>() >= s.max_checks) {
    count(record, "checksSkippedOverBudget");
    return false;
  }
  if (s.require_uncertain && !is_timing_uncertain(candidate)) {
    count(record, "skippedNotUncertain");
    return false;
  }
  if (s.skip_suspicious_long && is_flagged(candidate)) {
    count(record, "skippedSuspiciousLong");
    return false;
  }
  return true;
}

// The recognised words of the window, placed in audio time; nothing (counted or recorded as an
// error) when the window is empty, the transcription failed or it heard no words.
std::optional<Json> recheck_words(const KeywordRecheckSettings& s, const AudioContext& audio,
                                  const Range& window, Json& record) {
  // Happens when the hit lies past the end of the audio: start 12.0 with a 1.2 s pad and a total
  // of 10.0 gives a window of 10.8 to 10.0.
  if (!(window.end > window.start)) {
    count(record, "skippedNoRecheckWords");
    return std::nullopt;
  }
  Json error;
  Json words = transcribe_recheck_window(s, audio, window.start, window.end, error);
  // Counted before the error is looked at, so failed transcriptions use up the budget too and a
  // broken model cannot be retried for hit after hit when there is a limit.
  count(record, "checksRun");
  if (!error.is_null()) {
    push_capped(record["errors"], kErrorCap, error);
    return std::nullopt;
  }
  if (words.empty()) {
    count(record, "skippedNoRecheckWords");
    return std::nullopt;
  }
  return words;
}

// Where the chosen word lies: near enough, clearly ahead of the runner-up and inside the
// neighbour corridor. A refusal is counted under its reason.
bool recheck_word_placed_well(const std::vector<ScoredWord>& scored, std::size_t chosen_index,
                              const Json& candidate, const KeywordRecheckSettings& s,
                              const AudioContext& audio, Json& record) {
  const ScoredWord& chosen = scored[chosen_index];
  // Usually tighter than max_shift: the defaults give 1.2 - 0.16 = 1.04 s, so a word 1.1 s away is
  // scored but refused here. min_shift keeps the limit from falling below the least move.
  if (chosen.center_dist > std::max(s.min_shift, s.search_pad - s.score_margin) + kTolerance) {
    count(record, "skippedWeakImprovement");
    return false;
  }
  if (scored.size() > 1) {
    // When the best-scored word was passed over, it is the rival. Its score is not above the
    // chosen one's, so the difference is 0 or less and any gap larger than kTolerance refuses the
    // move. Otherwise the second word must trail by the gap: 0.485 against 0.55 is too close for
    // 0.12.
    const ScoredWord& other = scored[chosen_index == 0 ? 1 : 0];
    if (other.score - chosen.score < s.second_best_gap - kTolerance) {
      count(record, "skippedAmbiguous");
      return false;
    }
  }
  if (s.use_corridor) {
    const auto corridor =
        neighbor_corridor(candidate, audio.transcript_words, s.corridor_options, audio.total_duration);
    // Judged by the word's centre. Without a corridor, as for a hit with no usable source word,
    // this passes.
    if (!range_fits_corridor(chosen.start, chosen.end, corridor)) {
      count(record, "skippedOutsideCorridor");
      return false;
    }
  }
  return true;
}

}  // namespace

// True means the hit was moved. On false the candidate is untouched, since its fields are written
// after the last check; the record may have changed. Checks that need no audio come first, then
// the transcription, and the loudness probe for the one word left.
bool keyword_recheck_candidate(Json& candidate, const KeywordRecheckSettings& s, const AudioContext& audio,
                               Json& record) {
  if (!s.enabled) return false;
  if (!recheck_allowed(candidate, s, record)) return false;
  // Taken before the hit is changed, as it describes the state the recheck started from.
  const bool uncertain = is_timing_uncertain(candidate);
  const double start = range_start(candidate), end = range_end(candidate);
  if (!(end > start)) return false;

  Range window{std::max(0.0, start - s.search_pad), end + s.search_pad};
  if (audio.total_duration) window.end = std::min(window.end, *audio.total_duration);
  const std::optional<Json> words = recheck_words(s, audio, window, record);
  if (!words) return false;
  const std::vector<ScoredWord> scored = score_recheck_words(*words, candidate, s.max_shift);
  // Covers both no word with matching text and matches that all lie beyond max_shift.
  if (scored.empty()) {
    count(record, "skippedNoKeywordMatch");
    return false;
  }
  const auto chosen_index = choose_recheck_word(scored, candidate, s, record);
  if (!chosen_index) return false;
  const ScoredWord& chosen = scored[*chosen_index];
  if (!recheck_word_placed_well(scored, *chosen_index, candidate, s, audio, record)) return false;
  // Measured even when audibility is not required, because the sample reports it.
  const Loudness loudness = range_loudness(audio, chosen.start, chosen.end);
  // Both the mean and the peak must be low to refuse the word, so a short loud syllable in a quiet
  // stretch still passes. Unknown loudness does not block the move.
  if (s.require_audible && loudness.known() && *loudness.mean <= s.low_energy_mean_db &&
      *loudness.peak <= s.low_energy_peak_db) {
    count(record, "skippedLowEnergyCandidate");
    return false;
  }
  const auto [new_start, new_end] = clamp_range_to_audio(chosen.start, chosen.end, audio.total_duration);
  // A word wholly past the known end is clamped to an empty range at that end, which must not
  // replace the hit's range.
  if (!(new_end > new_start)) {
    count(record, "skippedNoKeywordMatch");
    return false;
  }

  // The hit takes the word's own bounds, so its length can change along with its place.
  set_range(candidate, new_start, new_end);
  candidate["keywordRecheckApplied"] = true;
  candidate["keywordRecheckLexicalKind"] = chosen.lexical_kind;
  candidate["keywordRecheckShiftSec"] = r6(chosen.shift);
  candidate["timingUncertainResolvedBy"] = kResolvedBy;
  // True just for a hit that was doubtful before; a certain one can be moved too when
  // require_uncertain is off.
  candidate["timingUncertainResolved"] = uncertain;
  count(record, "shiftedCount");
  // A shift of exactly 0, possible when min_shift is 0, counts as a move to the right.
  count(record, chosen.shift < 0.0 ? "shiftedLeftCount" : "shiftedRightCount");
  // "input" comes from the locals read before set_range, as the candidate already holds the new
  // range. The shift was measured to the recognised word before it was clamped to the audio.
  push_capped(record["samples"], kSampleCap,
              {{"word", common::member(candidate, "word")},
               {"matchType", common::member(candidate, "matchType")},
               {"matchMode", common::member(candidate, "matchMode")},
               {"uncertain", uncertain},
               {"uncertaintyReasons", common::member(candidate, "timingUncertaintyReasons")},
               {"input", range_json(start, end)},
               {"output", range_json(new_start, new_end)},
               {"shiftSec", r6(chosen.shift)},
               {"lexicalKind", chosen.lexical_kind},
               {"recheckWord", chosen.word},
               {"centerDistSec", r6(chosen.center_dist)},
               {"score", r6(chosen.score)},
               {"bestMeanDb", optional_r6(loudness.mean)},
               {"bestPeakDb", optional_r6(loudness.peak)},
               {"window", range_json(window.start, window.end)},
               {"recheckWordsCount", words->size()}});
  return true;
}

}  // namespace sonotrim::analysis::censor_refine
