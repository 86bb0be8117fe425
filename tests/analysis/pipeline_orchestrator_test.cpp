/*
 * Checks how raw JSON options become the values an analysis run works with. The settings test
 * compares an empty read with the settings struct. The retake tests hand one options object first
 * to normalize_retake_runtime_options and then to build_runtime_profile; both write into it, so
 * the second call starts from what the first left there. The PipelineRun tests drive run_pipeline
 * on a generated WAV and judge it by the JSON answer, whose options member echoes the effective
 * values.
 */
#include "analysis/pipeline_orchestrator.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/options.hpp"
#include "common/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"

namespace sonotrim::analysis {
namespace {

// The settings reader takes its defaults from the options table: every key it reads is in the
// table (or, for the two it defaults itself, deliberately not), and reading no options gives the
// defaults the settings struct declares.
TEST(AnalysisSettingsReader, KeysAndDefaultsFollowTheOptionsTable) {
  // The key is streamed into the message because the loop would otherwise not tell which of the
  // keys is absent.
  for (const char* key : analysis_setting_keys()) EXPECT_TRUE(default_options().contains(key)) << key;
  for (const char* key : analysis_setting_keys_outside_table()) {
    EXPECT_FALSE(default_options().contains(key)) << key << " is in the table: read its default there";
  }
  const AnalysisSettings read = read_analysis_settings("in.wav", Json::object(), Json::object());
  // The member initialisers of the struct are a second statement of the defaults, next to the
  // options table. The comparisons below keep the two equal, so changing a default means changing
  // both places, and a new setting needs its own line here.
  const AnalysisSettings declared;
  EXPECT_EQ(read.threshold_db, declared.threshold_db);
  EXPECT_EQ(read.min_silence_ms, declared.min_silence_ms);
  EXPECT_EQ(read.in_padding_ms, declared.in_padding_ms);
  EXPECT_EQ(read.out_padding_ms, declared.out_padding_ms);
  EXPECT_EQ(read.merge_gap_ms, declared.merge_gap_ms);
  EXPECT_EQ(read.min_keep_ms, declared.min_keep_ms);
  EXPECT_EQ(read.detector_mode, declared.detector_mode);
  EXPECT_EQ(read.auto_tune, declared.auto_tune);
  EXPECT_EQ(read.max_logging, declared.max_logging);
  EXPECT_EQ(read.retake_enabled, declared.retake_enabled);
  EXPECT_EQ(read.censor_enabled, declared.censor_enabled);
  EXPECT_EQ(read.filler_enabled, declared.filler_enabled);
  EXPECT_EQ(read.filler_fail_fast, declared.filler_fail_fast);
  EXPECT_EQ(read.filler_word_window_sec, declared.filler_word_window_sec);
  EXPECT_EQ(read.filler_word_frequency_threshold, declared.filler_word_frequency_threshold);
  EXPECT_EQ(read.filler_acoustic_enabled, declared.filler_acoustic_enabled);
  EXPECT_EQ(read.filler_acoustic_threshold_db, declared.filler_acoustic_threshold_db);
  EXPECT_EQ(read.filler_acoustic_min_dur_ms, declared.filler_acoustic_min_dur_ms);
  EXPECT_EQ(read.filler_acoustic_max_dur_ms, declared.filler_acoustic_max_dur_ms);
  EXPECT_EQ(read.retake_similarity, declared.retake_similarity);
  EXPECT_EQ(read.retake_model, declared.retake_model);
  EXPECT_EQ(read.retake_onnx_providers, declared.retake_onnx_providers);
  EXPECT_EQ(read.retake_language, declared.retake_language);
  EXPECT_EQ(read.retake_chunk_enabled, declared.retake_chunk_enabled);
  EXPECT_EQ(read.retake_chunk_duration, declared.retake_chunk_duration);
  EXPECT_EQ(read.retake_chunk_overlap, declared.retake_chunk_overlap);
  EXPECT_EQ(read.retake_chunk_min, declared.retake_chunk_min);
  EXPECT_EQ(read.retake_max_cut_len_sec, declared.retake_max_cut_len_sec);
  EXPECT_EQ(read.retake_keep_min_sec, declared.retake_keep_min_sec);
  EXPECT_EQ(read.retake_keep_hard_min_sec, declared.retake_keep_hard_min_sec);
  EXPECT_EQ(read.retake_keep_left_pad, declared.retake_keep_left_pad);
  EXPECT_EQ(read.retake_keep_right_pad, declared.retake_keep_right_pad);
  EXPECT_EQ(read.retake_edge_pad, declared.retake_edge_pad);
  EXPECT_EQ(read.retake_debug, declared.retake_debug);
  EXPECT_EQ(read.retake_debug_report, declared.retake_debug_report);
  EXPECT_EQ(read.analysis_start, declared.analysis_start);
  // These two are tested for being unset instead of being compared with the struct: without
  // options there is no end and no duration to limit the analysis. One condition covers both, so a
  // failure does not say which was set.
  EXPECT_FALSE(read.analysis_end || read.analysis_duration);
}

// With nothing but removeRetakes given, the other retake keys read below must have been written by
// the two calls. The passthrough policy forces nothing, hence the empty forcedByPolicy list.
TEST(RetakeNormalization, RetakesOnWithDefaults) {
  Json options = {{"removeRetakes", true}};
  RetakeSwitches sw = normalize_retake_runtime_options(options);
  EXPECT_TRUE(sw.retake_enabled);
  EXPECT_EQ(options["retakeSemanticEnabled"], true);
  EXPECT_EQ(options["retakeSemanticForceAccept"], false);
  EXPECT_EQ(options["retakeMaxCutLenSec"], 60.0);
  EXPECT_EQ(options["retakeCleanupMode"], "strict_protected");
  EXPECT_EQ(sw.activation["policy"], "strict_helper_pack_passthrough");
  EXPECT_EQ(sw.activation["forcedByPolicy"], Json::array());

  // Called after the normalisation, on the same object. It writes too: the window, the lookahead
  // and the pass-2 switch are looked at once it has returned.
  Json profile = build_runtime_profile(options, true, false);
  EXPECT_EQ(options["retakeWindowSec"], 22.0);
  EXPECT_EQ(options["retakeSemanticLookahead"], 32);
  EXPECT_EQ(options["retakePass2Enabled"], true);
  EXPECT_EQ(profile["ignoredLegacy"], Json::array({"whisper_knobs_ignored"}));
  EXPECT_EQ(profile["forcedOverrides"].back(), "retakePass2Enabled");
  // The first entry is listed although source and effective value are both false. Being in the
  // list means that the guard set the key, not that its value changed.
  EXPECT_EQ(profile["forcedOverrideDetails"][0], (Json{{"key", "retakeSemanticForceAccept"},
                                                       {"forcedBy", "retake_runtime_guard"},
                                                       {"sourceValue", false},
                                                       {"effectiveValue", false}}));
  EXPECT_EQ(profile["effective"]["retakeStrictHelperPackMode"], "passthrough");
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The expected list is not alphabetical, so the test also
  // fixes the order in which the profile is built, and it holds because the JSON object keeps
  // insertion order.
  for (const auto& item : profile.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "retakeEnabled", "forcedOverrides", "forcedOverrideDetails", "ignoredNoopFlags", "appliedAt",
                "effective", "memoryProfile", "memoryProfileOverride", "retakeFeatureActivation",
                "deprecatedNoopFlags", "deprecatedNoopAliasOf", "deprecatedNoopValues",
                "deprecatedNoopMismatched", "onnxProvidersRequested", "onnxProvidersUsed", "ignoredLegacy"}));
}

TEST(RetakeNormalization, ForceOffSwitchesEveryHelperOff) {
  // The blanks and capitals around the mode are deliberate: the value is trimmed and lower-cased
  // before it is matched, so this must act exactly like "force_off".
  Json options = {{"removeRetakes", true}, {"retakeStrictHelperPackMode", " FORCE_OFF "}};
  RetakeSwitches sw = normalize_retake_runtime_options(options);
  for (const char* key : {"retakeLexicalEnabled", "retakeDisfluencyEnabled", "retakeStutterEnabled",
                          "retakeIntraPhraseEnabled", "retakeFragmentEnabled", "retakeShortPhraseEnabled"}) {
    EXPECT_EQ(options[key], false) << key;
  }
  // This list holds switches whose value the policy changed. Disfluency is off as well but is
  // missing here, since it is off without options anyway; HelperPackModeFallbacks shows it being
  // forced when additive_on turns it on.
  EXPECT_EQ(sw.activation["forcedByPolicy"],
            Json::array({"retakeIntraPhraseEnabled", "retakeLexicalEnabled"}));
  EXPECT_EQ(sw.activation["deprecatedNoopMismatched"],
            Json::array({"retakeFragmentEnabled", "retakeShortPhraseEnabled"}));

  // The profile reports what the normalisation forced, from the values the payload gave.
  Json profile = build_runtime_profile(options, true, true, sw.activation);
  EXPECT_EQ(profile["retakeFeatureActivation"], sw.activation);
  EXPECT_EQ(profile["deprecatedNoopMismatched"],
            Json::array({"retakeFragmentEnabled", "retakeShortPhraseEnabled"}));
  // Array equality covers the order as well as the members, so moving a step in the profile's
  // construction shows up here even when the same keys are forced.
  EXPECT_EQ(profile["forcedOverrides"],
            Json::array({"retakeSemanticForceAccept", "retakeLexicalEnabled", "retakeLexicalVetoEnabled",
                         "retakeSemanticEnabled", "retakeStrictMode", "retakeDisfluencyEnabled",
                         "retakeCleanupMode", "retakeSemanticLookahead", "retakeIntraPhraseEnabled",
                         "retakeWindowSec", "retakePass2Enabled"}));
  for (const Json& detail : profile["forcedOverrideDetails"]) {
    // For these two the policy did change the value, so the detail must show true before and false
    // after, unlike the false/false entry in RetakesOnWithDefaults.
    if (detail["key"] == "retakeLexicalEnabled" || detail["key"] == "retakeIntraPhraseEnabled") {
      EXPECT_EQ(detail["sourceValue"], true) << detail;
      EXPECT_EQ(detail["effectiveValue"], false) << detail;
    }
  }
  // Building the profile must not put the source value back into the options: reporting true as
  // the source leaves the effective false in place.
  EXPECT_EQ(options["retakeIntraPhraseEnabled"], false);
  EXPECT_EQ(profile["ignoredLegacy"].size(), 8u);
  // Resolved again over the normalised options, nothing would show as forced.
  EXPECT_EQ(build_runtime_profile(options, true, true)["retakeFeatureActivation"]["forcedByPolicy"],
            Json::array());
}

// Follows how a mode is found when the given one is unknown, and shows that the mode and the
// policy are reported separately.
TEST(RetakeNormalization, HelperPackModeFallbacks) {
  struct Case {
    Json options;
    bool strict;
    const char* mode;
    const char* policy;
  };
  // An unknown mode falls back to the older additive switch: "yes" gives additive_on, a null that
  // is present counts as off and gives force_off, and an absent key gives passthrough. In the last
  // row the mode is still reported as force_off, but without strict the policy is a passthrough,
  // so the two columns can disagree.
  const Case cases[] = {
      {{{"retakeStrictHelperPackMode", "bogus"}, {"retakeStrictAdditiveHelpersEnabled", "yes"}},
       true,
       "additive_on",
       "strict_additive_helpers"},
      {{{"retakeStrictHelperPackMode", "bogus"}, {"retakeStrictAdditiveHelpersEnabled", nullptr}},
       true,
       "force_off",
       "strict_helper_pack_force_off"},
      {{{"retakeStrictHelperPackMode", "bogus"}}, true, "passthrough", "strict_helper_pack_passthrough"},
      {{{"retakeStrictHelperPackMode", "force_off"}}, false, "force_off", "retake_runtime_passthrough"},
  };
  for (const Case& c : cases) {
    Json activation = resolve_retake_feature_activation(c.options, true, c.strict);
    EXPECT_EQ(activation["strictHelperPackMode"], c.mode) << c.options.dump();
    EXPECT_EQ(activation["policy"], c.policy) << c.options.dump();
  }
  // Additive on switches disfluency on, which the policy reports.
  Json additive =
      resolve_retake_feature_activation({{"retakeStrictHelperPackMode", "additive_on"}}, true, true);
  EXPECT_EQ(additive["effective"]["retakeDisfluencyEnabled"], true);
  EXPECT_EQ(additive["forcedByPolicy"], Json::array({"retakeDisfluencyEnabled"}));
  // Retakes off: the source values pass through whatever the mode.
  Json off = resolve_retake_feature_activation({{"retakeStrictHelperPackMode", "force_off"}}, false, true);
  EXPECT_EQ(off["policy"], "retakes_disabled_passthrough");
  // The same mode with retakes on and strict makes this switch false, so the true here comes from
  // the disabled retakes and not from the mode.
  EXPECT_EQ(off["effective"]["retakeLexicalEnabled"], true);
}

TEST(RetakeNormalization, CleanupModeAndMemoryProfile) {
  // The pairs deduce to Json and const char*, which gives the list one element type although the
  // literals differ in length. "Protected " is trimmed, lower-cased and mapped to
  // strict_protected; a number and null, neither of them a mode name, end at strict_protected too.
  for (auto [given, expected] :
       {std::pair{Json("Protected "), "strict_protected"}, std::pair{Json("LEGACY"), "legacy"},
        std::pair{Json("off"), "off"}, std::pair{Json(3), "strict_protected"},
        std::pair{Json(), "strict_protected"}}) {
    // A new object for each value, because the normalisation writes its result back. A shared one
    // would feed the previous answer into the next case.
    Json options = {{"removeRetakes", "on "}, {"retakeCleanupMode", given}};
    EXPECT_EQ(normalize_retake_runtime_options(options).cleanup_mode, expected) << given.dump();
  }

  Json options = {{"removeRetakes", true},
                  {"retakeMemoryProfile", " LOW"},
                  {"retakeWindowSec", 30},
                  {"retakePass2Enabled", false}};
  // With the low profile requested, the caller's 30 s window and disabled second pass must survive
  // both calls. Where neither key is given, RetakesOnWithDefaults ends at 22 s and true.
  normalize_retake_runtime_options(options);
  Json profile = build_runtime_profile(options, true, false);
  EXPECT_EQ(profile["memoryProfile"], "low");
  EXPECT_EQ(profile["memoryProfileOverride"], true);
  EXPECT_EQ(options["retakeWindowSec"], 30.0);
  EXPECT_EQ(options["retakePass2Enabled"], false);
  // Values taken from the caller are not overrides, so neither key may be reported as forced.
  for (const Json& key : profile["forcedOverrides"]) {
    EXPECT_NE(key, "retakeWindowSec");
    EXPECT_NE(key, "retakePass2Enabled");
  }

  // Retakes off: the options keep their values apart from the activation's writes.
  Json plain = {{"retakeSemanticEnabled", "false"}};
  // removeRetakes is absent, which leaves retakes off. The cut length of 60 s is still written,
  // yet the profile below reports no override.
  normalize_retake_runtime_options(plain);
  EXPECT_EQ(plain["retakeMaxCutLenSec"], 60.0);  // any non-empty text counts as on here
  EXPECT_EQ(build_runtime_profile(plain, false, false)["forcedOverrides"], Json::array());
}

// Gives each pipeline test its own temporary directory with a 10 s WAV (1.2 + 3.8 + 1.0 + 4.0) of
// alternating tone and silence.
class PipelineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_tone_silence_wav(wav_, {{false, 1.2}, {true, 3.8}, {false, 1.0}, {true, 4.0}});
  }
  // Must stay above wav_: members are initialised in declaration order, and the path of the WAV is
  // built from this directory.
  common::TempDir dir_;
  std::filesystem::path wav_ = dir_.path() / "mix.wav";
};

TEST_F(PipelineRun, ParametersAreClampedAndNormalised) {
  // One bad value per rule: a number given as text and below its minimum, a similarity in percent,
  // a maximum below its minimum, and a negative gap.
  Json options = {{"minSilenceMs", "0"},           {"retakeSimilarity", 85},       {"fillerKiller", false},
                  {"fillerAcousticMinDurMs", 120}, {"fillerAcousticMaxDurMs", 10}, {"mergeGapMs", -5}};
  Json response = run_pipeline(wav_.string(), Json::object(), options);
  ASSERT_EQ(response["ok"], true) << response.dump();
  const Json& echo = response["options"];
  // "0" is parsed as a number and raised to 1. Further down, 85 is taken as percent and becomes
  // 0.85, the maximum of 10 ms is lifted to the minimum of 120 ms, and the gap of -5 stops at 0.
  EXPECT_EQ(echo["minSilenceMs"], 1.0);
  EXPECT_EQ(echo["retakeSimilarity"], 0.85);
  EXPECT_EQ(echo["fillerAcousticMaxDurMs"], 120.0);
  EXPECT_EQ(echo["mergeGapMs"], 0.0);
  EXPECT_EQ(echo["fillerAcousticEnabled"], false);
  // The two bounds of the similarity. 1.0 is read as a fraction and lowered to 0.99; taken as one
  // percent it would have ended at the lower bound of 0.5.
  for (auto [given, expected] : {std::pair{0.3, 0.5}, std::pair{1.0, 0.99}}) {
    Json r = run_pipeline(wav_.string(), Json::object(), {{"retakeSimilarity", given}});
    EXPECT_EQ(r["options"]["retakeSimilarity"], expected);
  }
}

TEST_F(PipelineRun, RetakesWithoutTheSpeechModelGoOnWithAWarning) {
  // An empty model cache: recognition fails, so retakes (and censoring) are switched off.
  const sonotrim::testing::ScopedEnv cache("SONOTRIM_MODEL_CACHE", (dir_.path() / "models").string());
  // The transcript cache lies under APPDATA and can answer without the recogniser, so it has to be
  // empty too. A stored transcript would hide the absent model.
  const sonotrim::testing::ScopedEnv appdata("APPDATA", (dir_.path() / "appdata").string());
  for (const Json& options :
       {Json{{"removeRetakes", true}}, Json{{"removeRetakes", "yes"}, {"censor", true}}}) {
    Json response = run_pipeline(wav_.string(), Json::object(), options);
    ASSERT_EQ(response["ok"], true) << response.dump();
    const std::string warning = response["warnings"].at(0).get<std::string>();
    // rfind with position 0 is a starts-with test. The text after the prefix is the cause given by
    // the recogniser, which is left open here.
    EXPECT_EQ(warning.rfind("Retakes pass-1 failed: ", 0), 0u) << warning;
    // The echo shows what the run did and not what was asked for: removeRetakes was true in the
    // first case and "yes" in the second, and both come back false.
    EXPECT_EQ(response["options"]["removeRetakes"], false);
    EXPECT_EQ(response["options"]["censor"], false);
    EXPECT_FALSE(response.contains("retakeSummary"));
  }
}

TEST_F(PipelineRun, FailuresBecomeAnswersAndTheCallerKeepsItsOptions) {
  const Json options = {{"thresholdDb", -35}};
  Json copy = options;
  // The second argument is an array where an object is expected, which must not get in the way of
  // the missing-file answer. That answer has exactly these two members.
  Json missing = run_pipeline((dir_.path() / "absent.wav").string(), Json::array(), options);
  EXPECT_EQ(missing, (Json{{"ok", false}, {"message", "Input file not found"}}));
  EXPECT_EQ(options, copy);
  // Options that are not an object are treated as if none were given, so the run still succeeds.
  Json no_ffmpeg = run_pipeline(wav_.string(), {{"ffmpegPath", "/nonexistent/ffmpeg"}}, Json("not a map"));
  EXPECT_EQ(no_ffmpeg["ok"], true);  // the missing explicit path is skipped; PATH has ffmpeg
}

}  // namespace
}  // namespace sonotrim::analysis
