/*
 * Turns an input path, a payload and an options object into one JSON reply, either the finished
 * analysis or a failure. The options are normalised first: the retake policy decides which helpers
 * run, and a guard then overwrites further retake options and records what it forced in a runtime
 * profile. The typed settings read from them drive the silence, pass-1, feature and retake stages,
 * in that order, each working on the results of earlier ones. All stages fill one run record,
 * whose state gathers warnings, and the first stage that fails ends the run with its own reply.
 */
#include "analysis/pipeline_orchestrator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <span>
#include <string_view>

#include "analysis/cut_list_export.hpp"
#include "analysis/html_report.hpp"
#include "analysis/options.hpp"
#include "analysis/pipeline_features.hpp"
#include "analysis/pipeline_pass1.hpp"
#include "analysis/pipeline_retakes.hpp"
#include "analysis/pipeline_silence.hpp"
#include "analysis/response_builder.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace {

// These texts serve both as option keys to read and as names written into the activation record
// and the profile, so changing one changes the input and the output together.
constexpr const char* kDisfluency = "retakeDisfluencyEnabled";
constexpr const char* kLexical = "retakeLexicalEnabled";
constexpr const char* kFragment = "retakeFragmentEnabled";
constexpr const char* kShortPhrase = "retakeShortPhraseEnabled";
constexpr const char* kStutter = "retakeStutterEnabled";
constexpr const char* kIntraPhrase = "retakeIntraPhraseEnabled";
// The helper switches copied as a group between the options and the activation record. A key added
// here must also be set in `source` by resolve_retake_feature_activation, because later loops
// index the const record with it, and that is undefined for a missing key.
constexpr std::array<const char*, 6> kFeatureKeys = {kDisfluency,  kLexical, kFragment,
                                                     kShortPhrase, kStutter, kIntraPhrase};

// Hands on a reference, so take the value out before changing `options`.
const Json& opt(const Json& options, const char* key) {
  return option(options, key);
}

// The table default of a key as a fraction (0.0 when the table lacks it).
double default_float(const char* key) {
  return common::to_float(option(default_options(), key), 0.0);
}
// The whole-number counterpart, with 0 as the last resort.
long long default_int(const char* key) {
  return common::to_int(option(default_options(), key), 0);
}

// Reads a number with the table default as fallback, then raises it to `minimum`; a minSilenceMs
// of -5 with minimum 1 gives 1. The argument order of std::max matters: a NaN in second place
// fails the comparison, so the minimum comes out.
double float_at_least(const Json& options, const char* key, double minimum) {
  return std::max(minimum, common::to_float(opt(options, key), default_float(key)));
}

// The option keys the settings reader reads: those of the options table, and the two whose
// defaults the reader gives itself. `key` refuses any other at compile time.
constexpr std::array<const char*, 32> kSettingKeys = {"thresholdDb",
                                                      "minSilenceMs",
                                                      "inPaddingMs",
                                                      "outPaddingMs",
                                                      "mergeGapMs",
                                                      "minKeepMs",
                                                      "detectorMode",
                                                      "maxLogging",
                                                      "fillerKiller",
                                                      "censor",
                                                      "fillerFailFastOnPass1Failure",
                                                      "fillerWordWindowSec",
                                                      "fillerWordFrequencyThreshold",
                                                      "fillerAcousticThresholdDb",
                                                      "fillerAcousticMinDurMs",
                                                      "fillerAcousticMaxDurMs",
                                                      "retakeSimilarity",
                                                      "retakeDebug",
                                                      "retakeDebugReport",
                                                      "retakeModel",
                                                      "retakeOnnxProviders",
                                                      "retakeLanguage",
                                                      "retakeChunkingEnabled",
                                                      "retakeChunkDurationSec",
                                                      "retakeChunkOverlapSec",
                                                      "retakeChunkMinSec",
                                                      "retakeMaxCutLenSec",
                                                      "retakeKeepMinSec",
                                                      "retakeKeepHardMinSec",
                                                      "retakeKeepLeftPadSec",
                                                      "retakeKeepRightPadSec",
                                                      "retakeEdgePadSec"};
// Their defaults come from read_analysis_settings: autoTune falls back to false, and
// fillerAcousticEnabled follows the filler switch.
constexpr std::array<const char*, 2> kKeysOutsideTable = {"autoTune", "fillerAcousticEnabled"};

// Neither FFmpeg nor the host told the mixdown's length: an empty render (a WAV header without
// samples) or a damaged file, whose empty ranges must not pass for a measured result.
constexpr const char* kUnknownLengthWarning =
    "Mixdown length unknown: FFmpeg reported no duration and the host gave none (an empty or damaged "
    "file?); speech segments could not be derived.";

// Compares as string_view so that the characters are matched; comparing the plain pointers would
// compare addresses.
consteval bool listed(std::string_view name) {
  for (const char* k : kSettingKeys) {
    if (name == k) return true;
  }
  for (const char* k : kKeysOutsideTable) {
    if (name == k) return true;
  }
  return false;
}

// A settings key, checked against the lists above while compiling.
consteval const char* key(const char* name) {
  // A throw cannot be part of a constant expression, so reaching it stops the build at the call
  // with the misspelt or unlisted key. Nothing is thrown at run time.
  if (!listed(name)) throw "not a settings key: add it to kSettingKeys";
  return name;
}

// Lower-cased, trimmed text form of a value; "" when absent or null.
std::string normalized_text(const Json& value) {
  if (value.is_null()) return "";
  return common::lower(common::trim(common::plain_text(value)));
}

// The value as given, or the default when the key is absent.
Json value_or(const Json& options, const char* key, const Json& fallback) {
  // Unlike the numeric readers, this passes an explicit null through: a null retakeLanguage stays
  // null, and only a missing key gives "ru". The object test comes first because at() throws on
  // other JSON types.
  return options.is_object() && options.contains(key) ? options.at(key) : fallback;
}

// Reduces the cleanup mode to "strict_protected", "off" or "legacy". Case and outer spaces are
// ignored and "protected" is an alias, so " Protected " gives "strict_protected". A missing, null,
// empty or unknown value gives that same mode, so a typing error cannot switch the cleanup off.
std::string normalize_cleanup_mode(const Json& options) {
  if (!options.contains("retakeCleanupMode")) return "strict_protected";
  std::string mode = normalized_text(options.at("retakeCleanupMode"));
  if (mode.empty() && options.at("retakeCleanupMode").is_null()) return "strict_protected";
  if (mode == "protected") return "strict_protected";
  if (mode != "strict_protected" && mode != "off" && mode != "legacy") return "strict_protected";
  return mode;
}

}  // namespace

// Decides which retake helpers run and keeps a record of the decision. It reads the requested
// switches into `source`, copies them to `effective`, lets one policy branch change the copy, and
// then compares the two to list what was forced. `options` is not changed;
// normalize_retake_runtime_options writes the result back.
Json resolve_retake_feature_activation(const Json& options, bool retake_enabled, bool strict_mode) {
  std::string mode = normalized_text(opt(options, "retakeStrictHelperPackMode"));
  // A recognised pack mode wins over the older boolean switch. With any other text the boolean
  // decides if its key is present, so true gives "additive_on" and false gives "force_off";
  // without it the mode is "passthrough".
  if (mode != "force_off" && mode != "additive_on" && mode != "passthrough") {
    if (options.is_object() && options.contains("retakeStrictAdditiveHelpersEnabled")) {
      mode = common::to_bool(options.at("retakeStrictAdditiveHelpersEnabled"), false) ? "additive_on"
                                                                                      : "force_off";
    } else {
      mode = "passthrough";
    }
  }

  // These stay as requested throughout, since the comparisons below and the profile's source
  // values depend on them.
  Json source = Json::object();
  source[kDisfluency] = common::to_bool(opt(options, kDisfluency), false);
  source[kLexical] = common::to_bool(opt(options, kLexical), true);
  source[kFragment] = common::to_bool(opt(options, kFragment), true);
  source[kShortPhrase] = common::to_bool(opt(options, kShortPhrase), true);
  source[kStutter] = common::to_bool(opt(options, kStutter), false);
  source[kIntraPhrase] = common::to_bool(opt(options, kIntraPhrase), true);

  const bool src_disfluency = source[kDisfluency].get<bool>();
  const bool src_lexical = source[kLexical].get<bool>();
  const bool src_stutter = source[kStutter].get<bool>();
  const bool src_intra = source[kIntraPhrase].get<bool>();

  Json effective = source;
  std::string policy;
  // The fragment and short-phrase switches have no say of their own once retakes are on: each of
  // the policies below sets them to the lexical value.
  auto follow_lexical = [&](bool lexical) {
    effective[kFragment] = lexical;
    effective[kShortPhrase] = lexical;
  };
  // With retakes off, `effective` stays equal to `source`, so nothing is reported as forced or
  // mismatched, though the record still names the mode.
  if (!retake_enabled) {
    policy = "retakes_disabled_passthrough";
  } else if (strict_mode && mode == "force_off") {
    policy = "strict_helper_pack_force_off";
    effective[kDisfluency] = false;
    effective[kLexical] = false;
    follow_lexical(false);
    effective[kStutter] = false;
    effective[kIntraPhrase] = false;
  } else if (strict_mode && mode == "additive_on") {
    // Stutter and intra-phrase keep their requested values here; this policy only turns on
    // disfluency, lexical and the two switches that follow lexical.
    policy = "strict_additive_helpers";
    effective[kDisfluency] = true;
    effective[kLexical] = true;
    follow_lexical(true);
  } else {
    // Also taken when strict mode is off, whatever the pack mode says. Stutter and intra-phrase
    // need lexical: with lexical false and intra-phrase true, the effective intra-phrase is false.
    // Disfluency stays as requested.
    policy = strict_mode ? "strict_helper_pack_passthrough" : "retake_runtime_passthrough";
    follow_lexical(src_lexical);
    effective[kStutter] = src_lexical && src_stutter;
    effective[kIntraPhrase] = src_lexical && src_intra;
  }

  // Lists the helpers whose effective value differs from the requested one. Passthrough can add
  // entries too: lexical false with intra-phrase true lists the intra-phrase key. Fragment and
  // short-phrase changes are left out here and reported through the deprecated fields of the
  // record instead.
  std::vector<std::string> forced;
  if (retake_enabled) {
    const bool eff_lexical = effective[kLexical].get<bool>();
    if (policy == "strict_helper_pack_force_off" && src_disfluency) forced.push_back(kDisfluency);
    if (policy == "strict_additive_helpers" && !src_disfluency) forced.push_back(kDisfluency);
    if (eff_lexical != src_lexical) forced.push_back(kLexical);
    if (!eff_lexical && src_stutter) forced.push_back(kStutter);
    if (!eff_lexical && src_intra) forced.push_back(kIntraPhrase);
  }
  // Sorting makes the order independent of the checks above, and std::unique needs equal entries
  // side by side.
  std::sort(forced.begin(), forced.end());
  forced.erase(std::unique(forced.begin(), forced.end()), forced.end());

  // Shows what became of the two switches that follow lexical. With fragment requested as true and
  // lexical as false under passthrough, fragment ends as false and is listed as mismatched.
  Json noop_values = Json::object();
  Json mismatched = Json::array();
  for (const char* key : {kFragment, kShortPhrase}) {
    noop_values[key] = Json{{"source", source[key]}, {"effective", effective[key]}};
    if (source[key] != effective[key]) mismatched.push_back(key);
  }

  Json record = Json::object();
  record["policy"] = policy;
  record["strictHelperPackMode"] = mode;
  record["strictAdditiveHelpersEnabled"] = mode == "additive_on";
  record["source"] = source;
  record["effective"] = effective;
  record["forcedByPolicy"] = forced;
  record["deprecatedNoopFlags"] = Json::array({kFragment, kShortPhrase});
  record["deprecatedNoopAliasOf"] = kLexical;
  record["deprecatedNoopValues"] = noop_values;
  record["deprecatedNoopMismatched"] = mismatched;
  return record;
}

// Writes the normalised retake options back into `options` and returns the switches with the
// activation record. The order matters: the policy must be resolved before the helper keys are
// overwritten, as afterwards the requested values exist only in the record's "source".
RetakeSwitches normalize_retake_runtime_options(Json& options) {
  RetakeSwitches sw;
  sw.retake_enabled = common::to_bool(opt(options, "removeRetakes"), false);
  sw.strict_mode = common::to_bool(opt(options, "retakeStrictMode"), true);
  sw.disfluency_enabled = common::to_bool(opt(options, kDisfluency), false);
  sw.cleanup_mode = normalize_cleanup_mode(options);
  // With retakes off these options stay as the host gave them, while the pack mode and the helper
  // keys further down are written in both cases.
  if (sw.retake_enabled) {
    options["retakeStrictMode"] = sw.strict_mode;
    options[kDisfluency] = sw.disfluency_enabled;
    options["retakeCleanupMode"] = sw.cleanup_mode;
    options["retakeSemanticEnabled"] = true;
    options["retakeSemanticForceAccept"] = false;
    options["retakeLexicalVetoEnabled"] = common::to_bool(opt(options, "retakeLexicalVetoEnabled"), false);
  }
  sw.activation = resolve_retake_feature_activation(options, sw.retake_enabled, sw.strict_mode);
  // Stores the resolved mode, so a later resolution takes it from here and no longer consults the
  // older boolean switch.
  options["retakeStrictHelperPackMode"] = sw.activation["strictHelperPackMode"];
  for (const char* key : kFeatureKeys) options[key] = sw.activation["effective"][key];
  // Replaces the host's limit. With retakes on the condition holds, because the block above has
  // just set the semantic switch, so read_analysis_settings later reads a maximum cut length of 60
  // seconds.
  if (common::truthy(opt(options, "retakeSemanticEnabled"))) options["retakeMaxCutLenSec"] = 60.0;
  return sw;
}

namespace {

// The option values from before the runtime guard, for the profile's details: the policy's
// source values when the first resolution is known.
Json remembered_retake_options(const Json& options, const Json& activation, bool first_known) {
  static const char* const kRemembered[] = {
      "retakeSemanticForceAccept", kLexical,           "retakeLexicalVetoEnabled",
      "retakeSemanticEnabled",     "retakeStrictMode", kDisfluency,
      "retakeCleanupMode",         "retakeWindowSec",  "retakeSemanticLookahead",
      "retakePass2Enabled",        kFragment,          kShortPhrase,
      "retakeMemoryProfile"};
  Json remembered = Json::object();
  for (const char* key : kRemembered) remembered[key] = opt(options, key);
  // The helper keys in `options` already hold effective values by now, so the requested ones are
  // taken from the record. The stutter and intra-phrase keys enter `remembered` only through this
  // loop.
  if (first_known) {
    for (const char* key : kFeatureKeys) remembered[key] = common::member(activation["source"], key);
  }
  return remembered;
}

// Sets what the retake run always uses; a memory profile keeps the host's window and pass-2 choice.
void force_retake_runtime_options(Json& options, const Json& activation, bool memory_override) {
  options["retakeSemanticForceAccept"] = false;
  options["retakeSemanticEnabled"] = true;
  options["retakeSemanticLookahead"] = 32;
  // A host window of 12 stays 12 under a memory profile and becomes 22 without one. The fallbacks
  // equal the fixed values, so a profile that leaves these options unusable or unset can still run
  // on them.
  if (memory_override) {
    options["retakeWindowSec"] = common::to_float(opt(options, "retakeWindowSec"), 22.0);
    options["retakePass2Enabled"] = common::to_bool(opt(options, "retakePass2Enabled"), true);
  } else {
    options["retakeWindowSec"] = 22.0;
    options["retakePass2Enabled"] = true;
  }
  for (const char* key : kFeatureKeys) options[key] = activation["effective"][key];
}

// The keys the guard reports as forced: the fixed ones, the helpers the policy forced, and the
// window and pass 2 unless a memory profile kept them.
std::vector<std::string> forced_override_keys(const Json& activation, bool memory_override) {
  // Lexical and disfluency are listed even if the policy left them alone, so being in this list
  // does not prove that a value changed; compare the source and effective values in the details.
  // Stutter and intra-phrase appear only when the policy forced them.
  std::vector<std::string> overrides = {
      "retakeSemanticForceAccept", kLexical,    "retakeLexicalVetoEnabled", "retakeSemanticEnabled",
      "retakeStrictMode",          kDisfluency, "retakeCleanupMode",        "retakeSemanticLookahead"};
  const Json& forced_by_policy = activation["forcedByPolicy"];
  for (const char* key : {kStutter, kIntraPhrase}) {
    // The list holds JSON values, so the key is wrapped to compare as a JSON string.
    if (std::find(forced_by_policy.begin(), forced_by_policy.end(), Json(key)) != forced_by_policy.end()) {
      overrides.push_back(key);
    }
  }
  if (!memory_override) {
    overrides.push_back("retakeWindowSec");
    overrides.push_back("retakePass2Enabled");
  }
  return overrides;
}

// The retake runtime guard: forces the retake options and records in the profile what it forced
// and from which values.
void apply_retake_runtime_guard(Json& options, Json& profile, const Json& first_activation,
                                bool memory_override) {
  // The options were normalised already, so resolving the policy again would find nothing to
  // force: the first resolution says what the policy forced and from which values.
  const bool first_known = first_activation.is_object();
  Json activation = first_known ? first_activation
                                : resolve_retake_feature_activation(
                                      options, true, common::to_bool(opt(options, "retakeStrictMode"), true));
  // Must be taken before the next call overwrites the options, or the details would show the same
  // value as source and effective.
  const Json remembered = remembered_retake_options(options, activation, first_known);
  force_retake_runtime_options(options, activation, memory_override);
  for (const std::string& key : forced_override_keys(activation, memory_override)) {
    profile["forcedOverrides"].push_back(key);
    // The effective value is read back from the options after the forcing, so it shows what the
    // later readers get.
    profile["forcedOverrideDetails"].push_back(Json{{"key", key},
                                                    {"forcedBy", "retake_runtime_guard"},
                                                    {"sourceValue", common::member(remembered, key)},
                                                    {"effectiveValue", opt(options, key.c_str())}});
  }
  profile["retakeFeatureActivation"] = activation;
  for (const char* key :
       {"deprecatedNoopFlags", "deprecatedNoopAliasOf", "deprecatedNoopValues", "deprecatedNoopMismatched"}) {
    profile[key] = activation[key];
  }
}

// The retake options the run ends up with, read with their defaults.
Json effective_runtime_options(const Json& options) {
  Json effective = Json::object();
  effective["retakeStrictMode"] = common::to_bool(opt(options, "retakeStrictMode"), true);
  const Json& pack_mode = opt(options, "retakeStrictHelperPackMode");
  // The fallback counts only for options that have not been normalised, since
  // normalize_retake_runtime_options leaves a mode text here.
  effective["retakeStrictHelperPackMode"] =
      pack_mode.is_null() ? Json("force_off") : Json(common::plain_text(pack_mode));
  effective[kDisfluency] = common::to_bool(opt(options, kDisfluency), false);
  effective["retakeCleanupMode"] = opt(options, "retakeCleanupMode");
  effective[kLexical] = common::to_bool(opt(options, kLexical), true);
  effective["retakeLexicalVetoEnabled"] = common::to_bool(opt(options, "retakeLexicalVetoEnabled"), false);
  effective[kFragment] = common::to_bool(opt(options, kFragment), true);
  effective[kShortPhrase] = common::to_bool(opt(options, kShortPhrase), true);
  effective["retakeWindowSec"] = common::to_float(opt(options, "retakeWindowSec"), 22.0);
  effective["retakeSemanticLookahead"] = common::to_int(opt(options, "retakeSemanticLookahead"), 32);
  effective["retakePass2Enabled"] = common::to_bool(opt(options, "retakePass2Enabled"), true);
  effective["retakePass2TieEps"] = common::to_float(opt(options, "retakePass2TieEps"), 0.03);
  return effective;
}

}  // namespace

// Builds the record of what the retake options became and, with retakes on, changes `options`
// through the guard, so settings that depend on them must be read afterwards. If
// `first_activation` is an object it must be a full record from resolve_retake_feature_activation,
// as its fields are indexed unchecked; any other JSON value makes the guard resolve the policy
// itself.
Json build_runtime_profile(Json& options, bool retake_enabled, bool max_logging,
                           const Json& first_activation) {
  const std::string memory_profile = normalized_text(opt(options, "retakeMemoryProfile"));
  // Other names are still recorded as the memory profile but do not keep the host's window and
  // pass-2 choice.
  const bool memory_override =
      memory_profile == "low" || memory_profile == "ultra_low" || memory_profile == "silence_only";

  Json profile = Json::object();
  profile["retakeEnabled"] = retake_enabled;
  profile["forcedOverrides"] = Json::array();
  profile["forcedOverrideDetails"] = Json::array();
  profile["ignoredNoopFlags"] = Json::array({kFragment, kShortPhrase});
  profile["appliedAt"] = "pre_cleaner";
  profile["effective"] = Json::object();
  profile["memoryProfile"] = memory_profile.empty() ? Json() : Json(memory_profile);
  profile["memoryProfileOverride"] = memory_override;
  if (retake_enabled) apply_retake_runtime_guard(options, profile, first_activation, memory_override);

  profile["onnxProvidersRequested"] =
      common::to_str_list(opt(options, "retakeOnnxProviders"), {"CPUExecutionProvider"});
  profile["onnxProvidersUsed"] = Json::array({"CPUExecutionProvider"});
  // Full logging names the ignored options one by one; otherwise a single marker stands for them.
  // Both lists are fixed and do not depend on which options the host sent.
  profile["ignoredLegacy"] =
      max_logging
          ? Json::array({"retakeBeamSize", "retakeTemperature", "retakeVadFilter", "retakeVadParameters",
                         "retakeConditionOnPreviousText", "retakePass1BatchSize", "retakePass1UseBatched",
                         "retakeStrictAdditiveHelpersEnabled"})
          : Json::array({"whisper_knobs_ignored"});
  // Filled after the guard so that it shows the forced values. With retakes off it shows the
  // normalised options, read with the same defaults.
  profile["effective"] = effective_runtime_options(options);
  return profile;
}

// Reads the typed settings and stores the final options beside them. `options` is a copy, so the
// normalising and forcing never reach the caller's object. New settings are read through key(),
// which requires them to be in one of the key lists.
AnalysisSettings read_analysis_settings(const std::string& input_path, const Json& payload, Json options) {
  AnalysisSettings s;
  s.input_file = input_path;
  s.payload = payload;
  // Comes before the other reads because it rewrites keys they use, such as retakeMaxCutLenSec.
  const RetakeSwitches sw = normalize_retake_runtime_options(options);

  // Silence, switch, filler and similarity parameters.
  s.threshold_db = common::to_float(opt(options, key("thresholdDb")), default_float("thresholdDb"));
  s.min_silence_ms = float_at_least(options, key("minSilenceMs"), 1.0);
  s.in_padding_ms = float_at_least(options, key("inPaddingMs"), 0.0);
  s.out_padding_ms = float_at_least(options, key("outPaddingMs"), 0.0);
  s.merge_gap_ms = float_at_least(options, key("mergeGapMs"), 0.0);
  s.min_keep_ms = float_at_least(options, key("minKeepMs"), 0.0);
  s.detector_mode = value_or(options, key("detectorMode"), "silence");
  s.max_logging = common::to_bool(opt(options, key("maxLogging")), false);
  s.auto_tune = common::to_bool(opt(options, key("autoTune")), false);
  s.retake_enabled = sw.retake_enabled;
  s.filler_enabled = common::to_bool(opt(options, key("fillerKiller")), false);
  s.censor_enabled = common::to_bool(opt(options, key("censor")), false);
  s.filler_fail_fast = common::to_bool(opt(options, key("fillerFailFastOnPass1Failure")), true);
  s.filler_word_window_sec = float_at_least(options, key("fillerWordWindowSec"), 10.0);
  // A threshold below 2 is raised to 2, so a word that occurs once cannot reach it.
  s.filler_word_frequency_threshold =
      std::max(2LL, common::to_int(opt(options, key("fillerWordFrequencyThreshold")),
                                   default_int("fillerWordFrequencyThreshold")));
  // Null is told apart from false: null follows the filler switch, while an explicit false keeps
  // acoustic detection off even with fillers on.
  const Json& acoustic = opt(options, key("fillerAcousticEnabled"));
  s.filler_acoustic_enabled =
      acoustic.is_null() ? s.filler_enabled : common::to_bool(acoustic, s.filler_enabled);
  s.filler_acoustic_threshold_db = common::to_float(opt(options, key("fillerAcousticThresholdDb")),
                                                    default_float("fillerAcousticThresholdDb"));
  s.filler_acoustic_min_dur_ms = float_at_least(options, key("fillerAcousticMinDurMs"), 20.0);
  // The minimum duration, read just before, is the floor here, so the range cannot turn inside
  // out: a minimum of 200 ms with a maximum of 100 ms gives 200 for both.
  s.filler_acoustic_max_dur_ms =
      float_at_least(options, key("fillerAcousticMaxDurMs"), s.filler_acoustic_min_dur_ms);
  double similarity =
      common::to_float(opt(options, key("retakeSimilarity")), default_float("retakeSimilarity"));
  // Values above 1 count as percentages: 85 becomes 0.85. Exactly 1 is already a fraction and is
  // clamped to 0.99, while 1.5 becomes 0.015 and is raised to 0.5.
  if (similarity > 1.0) similarity /= 100.0;
  s.retake_similarity = common::round_to(std::clamp(similarity, 0.5, 0.99), 3);

  const bool retake_debug = common::to_bool(opt(options, key("retakeDebug")), true);
  const bool retake_debug_report = common::to_bool(opt(options, key("retakeDebugReport")), true);
  // Gets the two debug switches as the host set them, with full logging as a separate argument;
  // they are merged with it only further down.
  s.retake_diag_budget =
      build_retake_diagnostics_budget(options, s.max_logging, retake_debug, retake_debug_report);
  // From here on `options` holds the guard's values, and the retake settings below are read from
  // those.
  s.runtime_profile = build_runtime_profile(options, sw.retake_enabled, s.max_logging, sw.activation);

  // Recognition, chunking and keep parameters.
  s.retake_model = value_or(options, key("retakeModel"), "gigaam-v3-ctc");
  s.retake_onnx_providers =
      common::to_str_list(opt(options, key("retakeOnnxProviders")), {"CPUExecutionProvider"});
  s.retake_language = value_or(options, key("retakeLanguage"), "ru");
  s.retake_chunk_enabled = common::to_bool(opt(options, key("retakeChunkingEnabled")), true);
  s.retake_chunk_duration = float_at_least(options, key("retakeChunkDurationSec"), 1.0);
  s.retake_chunk_overlap = float_at_least(options, key("retakeChunkOverlapSec"), 0.0);
  s.retake_chunk_min = float_at_least(options, key("retakeChunkMinSec"), 0.5);
  s.retake_max_cut_len_sec = float_at_least(options, key("retakeMaxCutLenSec"), 0.0);
  s.retake_keep_min_sec = float_at_least(options, key("retakeKeepMinSec"), 0.0);
  s.retake_keep_hard_min_sec = float_at_least(options, key("retakeKeepHardMinSec"), 0.0);
  s.retake_keep_left_pad = float_at_least(options, key("retakeKeepLeftPadSec"), 0.0);
  s.retake_keep_right_pad = float_at_least(options, key("retakeKeepRightPadSec"), 0.0);
  s.retake_edge_pad =
      common::to_float(opt(options, key("retakeEdgePadSec")), default_float("retakeEdgePadSec"));
  // Full logging turns on both debug outputs even when the host switched them off.
  s.retake_debug = retake_debug || s.max_logging;
  s.retake_debug_report = retake_debug_report || s.max_logging;

  const Json& range = common::member(payload, "analysisRange");
  s.analysis_start = common::to_float(common::member(range, "startSeconds"), 0.0);
  s.analysis_end = common::read_fraction(common::member(range, "endSeconds"));
  // A length of zero or less (or not finite) is no length: it would cut the whole mixdown.
  s.analysis_duration = common::read_fraction(common::member(range, "durationSeconds"));
  if (s.analysis_duration && !(std::isfinite(*s.analysis_duration) && *s.analysis_duration > 0.0))
    s.analysis_duration.reset();
  // Moved last, since the reads above still need `options`; the stored copy includes what
  // normalising and the guard wrote.
  s.options = std::move(options);
  return s;
}

// The array has static storage, so the span stays valid for the whole program.
std::span<const char* const> analysis_setting_keys() {
  return kSettingKeys;
}

// Together with analysis_setting_keys this gives the full set of names that key() accepts.
std::span<const char* const> analysis_setting_keys_outside_table() {
  return kKeysOutsideTable;
}

// Runs the stages in order and returns the reply. A stage that fails hands over a ready reply,
// which is returned at once, so later stages, cut lists and the report are skipped. `warnings` are
// the caller's own and come first in the run's list.
Json run_pipeline(const std::string& input_path, const Json& payload_in, const Json& options_in,
                  const std::vector<std::string>& warnings) {
  try {
    FinishedRun run;
    // Anything but an object is replaced by an empty one, because the settings code writes into
    // the options by key, and that throws on types such as a number or a string.
    run.settings = read_analysis_settings(input_path, payload_in.is_object() ? payload_in : Json::object(),
                                          options_in.is_object() ? options_in : Json::object());
    const AnalysisSettings& settings = run.settings;
    run.state = initial_run_state(settings);
    run.state.warnings.insert(run.state.warnings.begin(), warnings.begin(), warnings.end());

    // Taken before the first stage so that the comparison after the last one spans all the
    // measuring. Without an identity that comparison is skipped.
    run.state.input_identity = common::file_identity(settings.input_file);
    auto silence = run_silence_stage(settings);
    if (silence.failure) return *silence.failure;
    run.silence = std::move(silence.result);
    // The silence stage is not given the run state, so its warnings are added here; the stages
    // after it receive the state and can add to it themselves.
    run.state.warnings.insert(run.state.warnings.end(), run.silence.warnings.begin(),
                              run.silence.warnings.end());
    if (!run.silence.total_duration) run.state.warnings.push_back(kUnknownLengthWarning);
    auto pass1 = run_pass1_stage(settings, run.silence, run.state);
    if (pass1.failure) return *pass1.failure;
    run.pass1 = std::move(pass1.result);
    auto features = run_feature_passes(settings, run.silence, run.pass1, run.state);
    if (features.failure) return *features.failure;
    run.features = std::move(features.result);
    auto retakes = run_retake_stage(settings, run.silence, run.pass1, run.state);
    if (retakes.failure) return *retakes.failure;
    run.retakes = std::move(retakes.result);
    // Ranges measured on audio that changed under the run would be cut from another take.
    if (run.state.input_identity) common::check_file_unchanged(settings.input_file, run.state.input_identity);

    // The cut lists and the report are added to a finished response, so this must come first; both
    // also get the full run.
    Json response = build_response(run);
    attach_cut_lists(run, response);
    attach_html_report(run, response);
    return response;
  } catch (const std::exception& error) {
    // The try block covers reading the settings and building the reply as well as the stages, so
    // an exception from any of them becomes a failure reply with its text.
    return Json{{"ok", false}, {"message", error.what()}};
  } catch (...) {
    // Something thrown that is not a std::exception carries no readable text, hence the fixed
    // message.
    return Json{{"ok", false}, {"message", "Unknown analysis failure"}};
  }
}

}  // namespace sonotrim::analysis
