/*
 * Turns the caller's loose options into typed settings and carries out the basic changes to a
 * run's state. The settings reader applies defaults, floors and fallbacks between keys once, so
 * later code can use plain fields. The state methods store embedding vectors with a cache over
 * them, and flag or restore phrases. Removal flags, removed count and provenance log change
 * together in remove_phrase and restore_phrase; code that sets a flag directly would leave the
 * other two out of step.
 */
#include "cleaner/semantic_context.hpp"

#include <algorithm>
#include <stdexcept>

#include "cleaner/settings.hpp"
#include "common/loose.hpp"

namespace sonotrim::cleaner {
namespace {

bool has_key(const Json& options, const char* key) {
  return options.is_object() && options.contains(key);
}

// Flag of the first present key of the chain, else the fallback.
bool chained_flag(const Json& options, std::initializer_list<const char*> keys, bool fallback) {
  // The first key that exists decides even when its value is false; later keys are looked at only
  // if the earlier ones are absent.
  for (const char* key : keys) {
    if (has_key(options, key)) return common::truthy(options.at(key));
  }
  return fallback;
}

// A setting that has no fallback for a present but unreadable value: absent gives the default.
double required_number(const Json& options, const char* key, double fallback) {
  if (!has_key(options, key)) return fallback;
  const std::optional<double> value = common::read_fraction(options.at(key));
  if (!value) throw std::runtime_error(std::string("Option ") + key + " must be a number");
  return *value;
}

// Largest segment end, or none when it is not positive or there are no segments.
std::optional<double> largest_segment_end(const Json& segments) {
  if (!segments.is_array() || segments.empty()) return std::nullopt;
  double largest = 0.0;
  bool any = false;
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    const double end = common::to_float(common::member(segment, "end"), 0.0);
    largest = any ? std::max(largest, end) : end;
    any = true;
  }
  // Written as a negated comparison so that a NaN end also gives no result, as zero and negative
  // ends do.
  if (!any || !(largest > 0.0)) return std::nullopt;
  return largest;
}

}  // namespace

SemanticSettings read_semantic_settings(const Json& options, const Json& segments) {
  SemanticSettings s;
  s.similarity_threshold = setting_float(options, "retakeSemanticMinSim", 0.67);
  s.lexical_gap = required_number(options, "retakeLexicalGapSec", 0.45);
  s.strict_mode = setting_flag(options, "retakeStrictMode", true);
  // With retakeDisfluencyEnabled absent and retakeLexicalEnabled false this is off; an explicit
  // retakeDisfluencyEnabled wins over the lexical switch.
  s.disfluency_enabled = chained_flag(options, {"retakeDisfluencyEnabled", "retakeLexicalEnabled"}, true);
  s.lexical_requested = setting_flag(options, "retakeLexicalEnabled", true);
  s.lexical_enabled = s.lexical_requested;
  s.lexical_veto_requested = chained_flag(options, {"retakeLexicalVetoEnabled"}, s.lexical_requested);
  // The veto works only together with the lexical pass; the requested value is kept apart so that
  // what was asked for remains visible.
  s.lexical_veto_enabled = s.lexical_enabled && s.lexical_veto_requested;
  s.semantic_enabled = setting_flag(options, "retakeSemanticEnabled", false);
  s.phrase_gap = setting_float_exact(options, "retakePhraseGapSec", 0.6);
  s.phrase_min_words = setting_int_exact(options, "retakePhraseMinWords", 2);
  s.phrase_short_tail = setting_int_exact(options, "retakePhraseShortTailMergeWords", 2);
  s.clamp_guard = required_number(options, "retakeSemanticClampGuardSec", 0.0);
  // Milliseconds become seconds here: 100 gives 0.1, and a negative value gives 0.
  s.handle_sec = std::max(0.0, required_number(options, "retakeSemanticHandleMs", 100.0) / 1000.0);
  s.micro_cut_sec = std::max(0.0, setting_float_exact(options, "retakeSemanticMicroCutMinSec", 0.08));
  s.max_logging = setting_flag(options, "maxLogging", false);
  // Both debug switches are on when absent, so debug mode is on unless all three are off.
  s.debug_enabled = setting_flag(options, "retakeDebug", true) ||
                    setting_flag(options, "retakeDebugReport", true) || s.max_logging;
  s.bad_takes_log_enabled = setting_flag(options, "retakeBadTakesLog", false);

  const std::optional<long long> sample_raw =
      common::read_int(option_value(options, "retakeDiagnosticsSampleLimit"));
  // Absent, unreadable or 0 picks the default of 20 or 8, so debug_enabled must be set before this
  // line. Other values are raised to at least 4: a limit of 2 becomes 4.
  s.diagnostics_sample_limit =
      (!sample_raw || *sample_raw == 0) ? (s.debug_enabled ? 20 : 8) : std::max<long long>(4, *sample_raw);
  const std::optional<long long> partial_raw =
      common::read_int(option_value(options, "retakeDiagnosticsPartialSampleLimit"));
  // Falls back to the sample limit computed just above, so the two must stay in this order.
  s.diagnostics_partial_limit =
      (!partial_raw || *partial_raw == 0) ? s.diagnostics_sample_limit : std::max<long long>(2, *partial_raw);
  const std::optional<long long> links_raw =
      common::read_int(option_value(options, "retakeDiagnosticsGroupLinksLimit"));
  // Unlike the two limits above, an explicit 0 is kept as 0 here; only an absent or unreadable
  // value takes the default.
  s.diagnostics_group_links_limit = links_raw ? std::max<long long>(0, *links_raw)
                                              : (s.debug_enabled ? 300 : (s.bad_takes_log_enabled ? 80 : 0));

  s.normalize_word_timings = setting_flag(options, "retakeNormalizeWordTimings", true);
  // The floor applies to a value that was read, not to the fallback: 0 for retakeMaxWordSec gives
  // 0.1, while an absent key gives 1.2.
  const auto fraction_or = [&](const char* key, double fallback, double low) {
    const std::optional<double> value = common::read_fraction(option_value(options, key));
    return value ? std::max(low, *value) : fallback;
  };
  s.max_word_sec = fraction_or("retakeMaxWordSec", 1.2, 0.1);
  s.word_fallback_dur_sec = fraction_or("retakeWordFallbackDurSec", 0.16, 0.02);
  s.word_min_dur_sec = fraction_or("retakeWordMinDurSec", 0.05, 0.01);
  s.force_snap_inside_word = setting_flag(options, "retakeForceSnapInsideWord", true);
  s.force_snap_max_raw = option_value(options, "retakeForceSnapMaxSec");
  s.force_snap_max_sec = common::read_fraction(s.force_snap_max_raw);
  const std::optional<double> hint = common::read_fraction(option_value(options, "retakeTotalDurationSec"));
  // A readable option wins over the segments, even when it is 0.
  s.total_duration_hint = hint ? hint : largest_segment_end(segments);
  const Json& blocks = option_value(options, "retakeSpeechBlocks");
  s.speech_blocks = blocks.is_array() ? blocks : Json::array();
  return s;
}

// The member list is replaced before the cache is built over it. Phrases must be complete by then,
// and a later change to either list calls for a new cache. With 10 phrases and 8 vectors the
// missing count is 2; surplus vectors count as 0 missing.
void SemanticState::attach_vectors(std::vector<semantic_embed::EmbeddingVector> embedded) {
  vectors = std::move(embedded);
  long long empty = 0;
  for (const auto& v : vectors) empty += v.empty() ? 1 : 0;
  const auto count = static_cast<long long>(vectors.size());
  diag_phrase_stats["embeddingEmptyCount"] = empty;
  diag_phrase_stats["vectorCount"] = count;
  diag_phrase_stats["vectorMissingCount"] =
      std::max<long long>(0, static_cast<long long>(phrases.size()) - count);
  pairwise_cache = std::make_unique<PairwiseFeatureCache>(phrases, vectors, options);
}

// An index outside the list, such as the -1 used for no group, counts as not removed instead of
// reading out of bounds.
bool SemanticState::is_removed(long long idx) const {
  return idx >= 0 && static_cast<std::size_t>(idx) < removed.size() && removed[static_cast<std::size_t>(idx)];
}

bool SemanticState::remove_phrase(long long idx, const std::string& removed_by_pass,
                                  const std::string& reason, std::optional<long long> paired_with_index,
                                  const Json& extra) {
  if (idx < 0 || static_cast<std::size_t>(idx) >= removed.size() || removed[static_cast<std::size_t>(idx)]) {
    return false;
  }
  // If recording throws, the flag and the count are still unchanged.
  phrase_removal_provenance.record_phrase_removal_provenance(idx, removed_by_pass, reason, paired_with_index,
                                                             extra);
  removed[static_cast<std::size_t>(idx)] = true;
  ++removed_count;
  return true;
}

bool SemanticState::restore_phrase(long long idx) {
  // Refusing a phrase that is not removed keeps a second restore from lowering the count twice.
  if (!is_removed(idx)) return false;
  removed[static_cast<std::size_t>(idx)] = false;
  removed_count = std::max<long long>(0, removed_count - 1);
  phrase_removal_provenance.withdraw(idx);
  return true;
}

}  // namespace sonotrim::cleaner
