/*
 * Checks the step that turns segments and options into a state for the semantic cleaner. It ends
 * in one of two ways: a ready state with a null early result, or no state and a finished early
 * result when there are no words or no usable backend. With a state, the caller embeds the phrase
 * texts and attaches the vectors, after which pairwise similarities can be read. Removing and
 * restoring a phrase must keep its flag, the count and the provenance log in step. The tests also
 * fix how settings treat zero, null, negative and non-numeric values. The embedding module is
 * reset around each test because it caches a loaded backend.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "analysis/options.hpp"
#include "cleaner/semantic_cleanup.hpp"
#include "cleaner/semantic_context.hpp"
#include "common/files.hpp"
#include "embedding/semantic_embed.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::cleaner {
namespace {

Json word(const std::string& text, double start, double end) {
  return Json{{"word", text}, {"start", start}, {"end", end}};
}

// The times come from the first and last word, so the words must be given in time order; an empty
// list gives 0.0 for both.
Json segment(Json words) {
  // Both times are read before words is moved into the record. The empty checks are needed because
  // front() and back() require an element.
  const double start = words.empty() ? 0.0 : words.front()["start"].get<double>();
  const double end = words.empty() ? 0.0 : words.back()["end"].get<double>();
  return Json{{"start", start}, {"end", end}, {"text", ""}, {"words", std::move(words)}};
}

// The options the retake stage passes: every analysis default, then the overrides.
Json stage_options(const Json& overrides) {
  // Each override replaces a whole top-level value. Tests that pass bare options skip these
  // defaults and can get other values for the same setting.
  Json options = analysis::default_options();
  for (const auto& [key, value] : overrides.items()) options[key] = value;
  return options;
}

// Built from the source directory macro, so the fixture is found whatever the working directory
// is.
std::string tiny_model() {
  return (std::filesystem::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/embed/tiny_roberta_mean_f16").string();
}

class SemanticStateTest : public ::testing::Test {
 protected:
  void SetUp() override { semantic_embed::reset_for_tests(); }
  void TearDown() override { semantic_embed::reset_for_tests(); }
};

// The early result is a full record even here: a reader finds empty lists and zero counts, not
// missing keys.
TEST_F(SemanticStateTest, SegmentsWithoutWordsGiveAnEmptyEarlyResult) {
  const Json segments = Json::array({Json{{"start", 0.0},
                                          {"end", 2.0},
                                          {
                                              "text",
                                              "",
                                          },
                                          {"words", Json::array()}}});
  const SemanticSetup setup = build_semantic_state(segments, stage_options(Json::object()));
  ASSERT_EQ(setup.state, nullptr);
  EXPECT_EQ(setup.early_result["ranges"], Json::array());
  const Json& summary = setup.early_result["summary"];
  EXPECT_EQ(summary["pipeline"], "semantic_cleaner");
  EXPECT_EQ(summary["phrasesTotal"], 0);
  EXPECT_EQ(summary["phraseDecisions"], Json::array());
  EXPECT_EQ(summary["backendAvailable"], false);
}

TEST_F(SemanticStateTest, WithoutBackendTheLexicalCutsAreStillApplied) {
  // "привет" said twice 0.2 s apart; the nearest other word is far away.
  const Json segments = Json::array({segment(Json::array(
      {word("привет", 1.0, 1.3), word("привет", 1.5, 1.8), word("как", 3.0, 3.3), word("дела", 3.4, 3.8)}))});
  // Turning the semantic part off makes the build end early, with the lexical cuts as its whole
  // result.
  const SemanticSetup setup = build_semantic_state(
      segments, stage_options({{"retakeSemanticEnabled", false}, {"retakeBadTakesLog", true}}));
  ASSERT_EQ(setup.state, nullptr);
  const Json& result = setup.early_result;
  ASSERT_EQ(result["ranges"].size(), 1u);
  // The cut covers the first "привет" (1.0 to 1.3 s) with 0.1 s on each side: 1.0 - 0.1 = 0.9 and
  // 1.3 + 0.1 = 1.4. This agrees with the handle of 100 ms checked below and ends before the
  // second "привет" at 1.5.
  EXPECT_NEAR(result["ranges"][0][0].get<double>(), 0.9, 1e-9);
  EXPECT_NEAR(result["ranges"][0][1].get<double>(), 1.4, 1e-9);

  const Json& summary = result["summary"];
  EXPECT_EQ(summary["wordsTotal"], 4);
  EXPECT_EQ(summary["wordsRemoved"], 1);
  EXPECT_EQ(summary["lexicalCutsCount"], 1);
  EXPECT_EQ(summary["lexicalCutsRawCount"], 1);
  EXPECT_EQ(summary["removedWords"].size(), 1u);
  EXPECT_EQ(summary["handleMs"], 100.0);
  // Null because the semantic part was switched off; a backend that was tried and failed is named
  // instead.
  EXPECT_TRUE(summary["backendTypeAttempted"].is_null());
  EXPECT_EQ(summary["rangeSources"], (Json{{"semanticRawCount", 0},
                                           {"lexicalRawCount", 1},
                                           {"lexicalAppliedCount", 1},
                                           {"strictMode", true}}));
  // One decision for each phrase, in the early result as well.
  ASSERT_EQ(summary["phraseDecisions"].size(), summary["phrasesTotal"].get<std::size_t>());
  // Cutting a single word does not mark its phrase as removed.
  EXPECT_EQ(summary["phraseDecisions"][0]["removed"], false);
  EXPECT_TRUE(summary.contains("phraseBuildSamples"));  // debug is on by default
  EXPECT_EQ(summary["diagnostics"]["boundariesStillInsideWordCount"], 0);

  // With the lexical clean off, nothing is cut at all.
  const SemanticSetup off = build_semantic_state(
      segments, stage_options({{"retakeSemanticEnabled", false}, {"retakeLexicalEnabled", false}}));
  EXPECT_EQ(off.early_result["ranges"], Json::array());
  EXPECT_EQ(off.early_result["summary"]["lexicalEnabledEffective"], false);
}

TEST_F(SemanticStateTest, EarlySummaryKeepsPhraseTimesUnrounded) {
  // Phrase decisions, phrase samples and lexical samples carry the times as measured; only the
  // build samples are rounded to 3 places.
  const Json segments =
      Json::array({segment(Json::array({word("привет", 1.00042, 1.3), word("привет", 1.5, 1.8),
                                        word("как", 3.00031, 3.3), word("дела", 3.4, 3.80049)}))});
  const SemanticSetup setup =
      build_semantic_state(segments, stage_options({{"retakeSemanticEnabled", false}}));
  ASSERT_EQ(setup.state, nullptr);
  const Json& summary = setup.early_result["summary"];
  ASSERT_FALSE(summary["phraseDecisions"].empty());
  const Json& first = summary["phraseDecisions"][0];
  const Json& last = summary["phraseDecisions"].back();
  EXPECT_EQ(summary["phraseSamples"][0]["start"], first["start"]);
  // Rounded to 3 places, 3.80049 would read 3.8 and 1.00042 would read 1.0, so a rounded value
  // cannot pass these checks.
  EXPECT_DOUBLE_EQ(last["end"].get<double>(), 3.80049);
  EXPECT_DOUBLE_EQ(summary["lexicalSamples"][0][0].get<double>(), 1.00042);
  EXPECT_DOUBLE_EQ(summary["phraseBuildSamples"].back()["end"].get<double>(), 3.8);
}

TEST_F(SemanticStateTest, SettingsFollowTheirReadingRules) {
  // The first segment has no start and the third no end, so the search for the largest end must
  // cope with missing fields.
  const Json segments =
      Json::array({Json{{"end", 0.0}}, Json{{"start", 1.0}, {"end", 7.5}}, Json{{"start", 1.0}}});
  struct Case {
    Json options;
    std::function<void(const SemanticSettings&)> check;
  };
  // A sample limit of 0 means the default, 20 with debug on and 8 with it off, while a small one
  // is raised: 2 becomes 4, and a partial limit of 1 becomes 2. For the group links limit 0 is a
  // real value and stays 0; unreadable text there gives 80 when debug is off and the bad takes log
  // is on.
  const Case cases[] = {
      {{{"retakeDiagnosticsSampleLimit", 0}, {"retakeDebug", true}},
       [](const SemanticSettings& s) { EXPECT_EQ(s.diagnostics_sample_limit, 20); }},
      {{{"retakeDiagnosticsSampleLimit", 0}},
       [](const SemanticSettings& s) {
         EXPECT_TRUE(s.debug_enabled);  // both debug switches default to on
         EXPECT_EQ(s.diagnostics_sample_limit, 20);
         EXPECT_EQ(s.diagnostics_group_links_limit, 300);
       }},
      {{{"retakeDiagnosticsSampleLimit", 0}, {"retakeDebug", false}, {"retakeDebugReport", false}},
       [](const SemanticSettings& s) {
         EXPECT_FALSE(s.debug_enabled);
         EXPECT_EQ(s.diagnostics_sample_limit, 8);
         EXPECT_EQ(s.diagnostics_partial_limit, 8);  // follows the sample limit
         EXPECT_EQ(s.diagnostics_group_links_limit, 0);
       }},
      {{{"retakeDiagnosticsSampleLimit", 2}, {"retakeDiagnosticsPartialSampleLimit", 1}},
       [](const SemanticSettings& s) {
         EXPECT_EQ(s.diagnostics_sample_limit, 4);
         EXPECT_EQ(s.diagnostics_partial_limit, 2);
       }},
      {{{"retakeDiagnosticsGroupLinksLimit", 0}, {"retakeDebug", true}},
       [](const SemanticSettings& s) { EXPECT_EQ(s.diagnostics_group_links_limit, 0); }},
      {{{"retakeDiagnosticsGroupLinksLimit", "x"},
        {"retakeBadTakesLog", true},
        {"retakeDebug", false},
        {"retakeDebugReport", false}},
       [](const SemanticSettings& s) { EXPECT_EQ(s.diagnostics_group_links_limit, 80); }},
      {{{"retakeMaxWordSec", 0}, {"retakeWordMinDurSec", "bad"}, {"retakeSemanticHandleMs", -50}},
       [](const SemanticSettings& s) {
         // Zero is raised to the smallest accepted value here; it does not select a default.
         EXPECT_DOUBLE_EQ(s.max_word_sec, 0.1);
         // Text that is not a number falls back to 0.05 for this setting and does not throw.
         EXPECT_DOUBLE_EQ(s.word_min_dur_sec, 0.05);
         // A negative handle becomes 0, so it cannot shrink a cut.
         EXPECT_DOUBLE_EQ(s.handle_sec, 0.0);
       }},
      {Json::object(),
       [](const SemanticSettings& s) {
         // A failed ASSERT leaves only this lambda, which stops the empty hint from being read on
         // the next line; the loop still goes on to the next row.
         ASSERT_TRUE(s.total_duration_hint.has_value());
         EXPECT_DOUBLE_EQ(*s.total_duration_hint, 7.5);  // the largest segment end
         EXPECT_DOUBLE_EQ(s.similarity_threshold, 0.67);
         EXPECT_TRUE(s.disfluency_enabled);
         EXPECT_FALSE(s.force_snap_max_sec.has_value());
       }},
      {{{"retakeSemanticMinSim", 0}, {"retakeTotalDurationSec", "12.5"}, {"retakeLexicalEnabled", false}},
       [](const SemanticSettings& s) {
         // Zero means the default for this threshold, not a threshold of zero.
         EXPECT_DOUBLE_EQ(s.similarity_threshold, 0.67);
         EXPECT_DOUBLE_EQ(*s.total_duration_hint, 12.5);
         EXPECT_FALSE(s.disfluency_enabled);  // follows the lexical flag
         EXPECT_FALSE(s.lexical_veto_enabled);
       }},
      {{{"retakeLexicalEnabled", "false"}, {"retakeLexicalVetoEnabled", 0}},
       [](const SemanticSettings& s) {
         EXPECT_TRUE(s.lexical_enabled);  // any non-empty text is true
         EXPECT_FALSE(s.lexical_veto_enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    c.check(read_semantic_settings(c.options, segments));
  }
  // A largest end of 0.0 gives no hint at all, which differs from a hint of zero seconds.
  EXPECT_FALSE(read_semantic_settings(Json::object(), Json::array({Json{{"end", 0.0}}})).total_duration_hint);

  // These three settings reject null with an exception, unlike the word duration above, which
  // falls back on bad text.
  for (const char* key : {"retakeLexicalGapSec", "retakeSemanticClampGuardSec", "retakeSemanticHandleMs"}) {
    EXPECT_THROW(read_semantic_settings(Json{{key, nullptr}}, segments), std::runtime_error) << key;
  }
  // A bad group threshold also leaves the build as an exception and is not turned into an early
  // result.
  EXPECT_THROW(build_semantic_state(segments, {{"retakeSemanticGroupRepMinSim", "high"}}),
               std::runtime_error);
}

TEST_F(SemanticStateTest, FailedBackendsAreNamedInTheEarlySummary) {
  // Declared before env, which needs its path; since locals are destroyed in reverse order, env is
  // gone before the directory object.
  const common::TempDir cache;
  // An empty model cache keeps a model already present on the machine from being picked up, so the
  // outcome does not depend on it.
  const testing::ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  const Json segments = Json::array({segment(Json::array({word("мы", 0.0, 0.2), word("идем", 0.3, 0.6)}))});
  const SemanticSetup setup = build_semantic_state(
      segments, stage_options({{"retakeSemanticEnabled", true}, {"retakeSemanticModel", "x/y"}}));
  ASSERT_EQ(setup.state, nullptr);
  const Json& summary = setup.early_result["summary"];
  EXPECT_EQ(summary["backendAvailable"], false);
  // Both backends are listed, in the order sbert, then fastembed.
  EXPECT_EQ(summary["backendTypeAttempted"], "sbert,fastembed");
  EXPECT_TRUE(summary["backendError"].is_string());
  // The phrases are built even though the backend failed: two words 0.1 s apart form one.
  EXPECT_EQ(summary["phrasesTotal"], 1);
}

TEST_F(SemanticStateTest, StateWithTheTinyEncoder) {
  const Json segments = Json::array(
      {segment(Json::array({word("мы", 0.0, 0.2), word("идем", 0.3, 0.6), word("домой", 0.7, 1.1)})),
       segment(Json::array({word("мы", 2.0, 2.2), word("идем", 2.3, 2.6), word("домой.", 2.7, 3.1)}))});
  const Json options =
      stage_options({{"retakeSemanticEnabled", true}, {"retakeSemanticModel", tiny_model()}});
  SemanticSetup setup = build_semantic_state(segments, options);
  // The early result is printed on failure because its summary carries the backend error.
  ASSERT_NE(setup.state, nullptr) << setup.early_result.dump();
  EXPECT_TRUE(setup.early_result.is_null());
  SemanticState& st = *setup.state;
  ASSERT_EQ(st.phrases.size(), 2u);
  EXPECT_EQ(st.backend_attempted, "sbert");
  EXPECT_EQ(st.diag_phrase_stats["phraseCount"], 2);
  EXPECT_EQ(st.diag_phrase_stats["samples"].size(), 2u);
  // The defaults from stage_options lead to 80 here, not the 300 that a debug run with bare
  // options gets in the settings test.
  EXPECT_EQ(st.diagnostics_budget["groupLinkLimit"], 80);
  EXPECT_EQ(st.harsh_cuts["maxSnapMs"], 180);
  EXPECT_EQ(st.removed, std::vector<bool>(2, false));
  EXPECT_FALSE(st.retake_full_pipeline_mode);  // no run context by default

  // Vector i belongs to phrase i, so the texts are gathered in phrase order.
  std::vector<std::string> texts;
  for (const Phrase& p : st.phrases) texts.push_back(p.text);
  // Embedding is left to the caller of the build; the vector counts and the pairwise cache are
  // checked only after this call.
  st.attach_vectors(semantic_embed::embed_texts(texts, st.backend, st.options));
  EXPECT_EQ(st.diag_phrase_stats["vectorCount"], 2);
  EXPECT_EQ(st.diag_phrase_stats["embeddingEmptyCount"], 0);
  ASSERT_NE(st.pairwise_cache, nullptr);
  // cosine returns an optional, so it is checked before the next line dereferences it.
  ASSERT_TRUE(st.pairwise_cache->cosine(0, 1).has_value());
  EXPECT_GT(*st.pairwise_cache->cosine(0, 1), 0.5);

  // Removal goes through the provenance log; a rescued phrase can be removed again.
  EXPECT_TRUE(st.remove_phrase(0, "group_score", "score", 1));
  // A phrase that is already removed is refused: the count stays at 1 and the second pass is not
  // entered in the log.
  EXPECT_FALSE(st.remove_phrase(0, "global_dedup", "pair"));
  EXPECT_EQ(st.removed_count, 1);
  EXPECT_TRUE(st.restore_phrase(0));
  EXPECT_EQ(st.removed_count, 0);
  // Restoring lowers the count of the pass that removed the phrase to 0 but keeps its key, and the
  // sample is taken out again.
  EXPECT_EQ(st.phrase_removal_provenance.counts_by_pass, (Json{{"group_score", 0}}));
  EXPECT_EQ(st.phrase_removal_provenance.samples, Json::array());
  EXPECT_FALSE(st.restore_phrase(0));
  EXPECT_TRUE(st.remove_phrase(0, "global_dedup", "pair"));
  // The log must name the pass of the second removal, with nothing left over from the first.
  EXPECT_EQ(st.phrase_removal_provenance.payload(0)->at("removedByPass"), "global_dedup");
  EXPECT_EQ(st.phrase_removal_provenance.counts_by_pass, (Json{{"group_score", 0}, {"global_dedup", 1}}));
  // Phrase 1 ends in "домой.", with the full stop.
  EXPECT_TRUE(st.tails.tail_completion_info(1).has_terminal_punct);

  // The backend is cached now: its name comes from the selected backend.
  Json manual = options;
  // Surrounding spaces and capital letters do not matter: this value still switches on the full
  // pipeline mode that was off in the first state.
  manual["retakeRunContext"] = " Manual_Apply ";
  const SemanticSetup again = build_semantic_state(segments, manual);
  ASSERT_NE(again.state, nullptr);
  EXPECT_EQ(again.state->backend_attempted, "sbert");
  EXPECT_TRUE(again.state->retake_full_pipeline_mode);
}

}  // namespace
}  // namespace sonotrim::cleaner
