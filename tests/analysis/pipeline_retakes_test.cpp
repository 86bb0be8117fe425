/*
 * Runs the retake stage on small hand-made inputs and checks its cuts, summary, warnings and
 * failures against exact numbers. A context helper builds the settings, silences and first-pass
 * data, each test adjusts them, and the run hands them to the stage together with a set of
 * components. The embedding backend stays real, with a tiny model from the fixtures, while the
 * cleaner is replaced by a function that returns fixed ranges and phrase decisions, or throws.
 * What happens to a cut after the cleaner can therefore be worked out by hand. Changes to the
 * context must come before the run, and the embedding state is reset around each test.
 */
#include "analysis/pipeline_retakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "analysis/options.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;

std::string tiny_encoder() {
  return (fs::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed" / "tiny_roberta_mean_f16").string();
}

// The run as the driver and the earlier stages leave it for a retake run (default settings), with
// the tiny encoder as the embedding model, and the stage's result.
struct RetakeRun {
  AnalysisSettings settings;
  SilenceResult silence;
  Pass1Result pass1;
  RunState state;
  // Overwritten by each run, also when the stage reports a failure.
  RetakeResult result;

  // Passes the state by reference, so warnings raised by the stage can be read from it afterwards.
  // An empty return means that the stage did not fail the whole run; it may still have warned and
  // produced no cuts, so tests look at the warnings and the result as well.
  std::optional<Json> run(const RetakeComponents& components) {
    auto outcome = run_retake_stage_with(settings, silence, pass1, state, components);
    result = std::move(outcome.result);
    return outcome.failure;
  }
};

// Builds a run whose audio is one speech block from 0 to total. The silences are stored separately
// and do not divide that block. Any cut a test feeds in should lie within total, which is why the
// long-cut test asks for 200 s instead of the default 20.
RetakeRun retake_context(double total = 20.0, Json silences = Json::array()) {
  RetakeRun ctx;
  ctx.settings.options = {
      {"removeRetakes", true}, {"retakeSemanticEnabled", true}, {"retakeSemanticModel", tiny_encoder()}};
  ctx.settings.max_logging = false;
  // The flag is held in both places, and clearing the one in the state is enough to turn the stage
  // off.
  ctx.settings.retake_enabled = ctx.state.retake_enabled = true;
  ctx.settings.runtime_profile = {{"retakeEnabled", true}};
  ctx.silence.silences = ranges_from_json(silences);
  ctx.silence.speech_segments = {{0.0, total}};
  ctx.silence.total_duration = total;
  ctx.pass1.chunk_debug = {{"chunks", 1}, {"segments", 0}};
  ctx.settings.retake_max_cut_len_sec = 60.0;
  // The numbers below decide nearly every expected cut. A raw cut loses 0.12 s at its start and
  // 0.24 s at its end, so [1.0, 2.5] becomes [1.12, 2.26]. A kept stretch shorter than 0.2 s
  // between two cuts, or before the first one, is then swallowed. Changing any of them means
  // recomputing the expectations in the tests.
  ctx.settings.retake_keep_min_sec = 0.01;
  ctx.settings.retake_keep_hard_min_sec = 0.2;
  ctx.settings.retake_keep_left_pad = 0.12;
  ctx.settings.retake_keep_right_pad = 0.24;
  ctx.settings.retake_edge_pad = 0.0;
  ctx.settings.retake_debug = true;
  ctx.settings.retake_debug_report = true;
  ctx.settings.retake_diag_budget = {{"sampleLimit", 10}, {"debugChecksLimit", 12}, {"debugMode", true}};
  return ctx;
}

// A phrase decision marked as removed. The stage makes sure that such a phrase ends up inside a
// cut, so tests that want to see padding alone must choose times that still fit in the padded cut.
Json removed(double start, double end, int index = 0) {
  return {{"index", index}, {"text", "дубль"}, {"removed", true},
          {"start", start}, {"end", end},      {"wordCount", 2}};
}

Json cleaner_result(const Json& ranges, const Json& decisions) {
  return {{"ranges", ranges}, {"summary", {{"phraseDecisions", decisions}, {"diagnostics", Json::object()}}}};
}

// The real embedding backend with the given cleaner in place of the real one.
RetakeComponents with_cleaner(std::function<Json(const Segments&, const Json&)> cleaner) {
  // Only the cleaner is swapped, so the check that the backend loads still runs against the
  // configured model before the cleaner is called.
  RetakeComponents components = retake_components();
  components.cleaner = std::move(cleaner);
  return components;
}

RetakeComponents returning(const Json& result) {
  // The result is captured by value, so the components stay usable after the caller's temporary is
  // gone.
  return with_cleaner([result](const Segments&, const Json&) { return result; });
}

// Compares with a tolerance, since padding sums such as 2.5 - 0.24 are not exact in floating
// point. A wrong count ends only this helper, before it would index past the shorter list; the
// calling test carries on.
void expect_cuts(const Ranges& cuts, const Ranges& expected, const std::string& label = "") {
  ASSERT_EQ(cuts.size(), expected.size()) << label << ": " << ranges_to_json(cuts).dump();
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_NEAR(cuts[i].start, expected[i].start, 1e-9) << label << " #" << i;
    EXPECT_NEAR(cuts[i].end, expected[i].end, 1e-9) << label << " #" << i;
  }
}

class RetakeStage : public ::testing::Test {
 protected:
  void SetUp() override { semantic_embed::reset_for_tests(); }
  // Runs even when a fatal assertion has ended the test early, so no embedding state leaks into
  // the next one.
  void TearDown() override { semantic_embed::reset_for_tests(); }
};

TEST_F(RetakeStage, OffDoesNothing) {
  RetakeRun ctx = retake_context();
  ctx.state.retake_enabled = false;
  bool called = false;
  EXPECT_FALSE(ctx.run(with_cleaner([&](const Segments&, const Json&) {
    called = true;
    return Json::object();
  })));
  EXPECT_FALSE(called);
  EXPECT_TRUE(ctx.state.warnings.empty());
  EXPECT_TRUE(ctx.result.ranges.empty());
  // Null values, not empty ones, mark a stage that never ran. A stage that ran and found nothing
  // to cut still fills in its summary and timebase.
  EXPECT_TRUE(ctx.result.ranges_timebase.is_null());
  EXPECT_TRUE(ctx.result.summary.is_null());
  EXPECT_TRUE(ctx.result.cleaner_options.is_null());
}

TEST_F(RetakeStage, CleanerGetsEveryDefaultAndTheSpeechBlocksAndShortKeepsClose) {
  RetakeRun ctx = retake_context();
  Json seen_options;
  // Both phrases fit inside the padded cuts, so the step that covers removed phrases has nothing
  // to widen and the result shows padding and merging alone.
  const Json decisions = {removed(1.2, 2.2, 0), removed(2.4, 3.2, 1)};
  auto components = with_cleaner([&](const Segments&, const Json& options) {
    seen_options = options;
    // The raw cuts overlap between 2.2 and 2.5 but are still counted as two; they are not merged
    // before padding.
    return cleaner_result({{1.0, 2.5}, {2.2, 3.5}}, decisions);
  });
  ASSERT_FALSE(ctx.run(components));

  for (const auto& [key, value] : default_options().items()) EXPECT_TRUE(seen_options.contains(key)) << key;
  EXPECT_EQ(seen_options["removeRetakes"], true);  // the run's values win over the defaults
  EXPECT_EQ(seen_options["retakeSpeechBlocks"], Json::parse("[[0.0, 20.0]]"));
  EXPECT_EQ(ctx.result.cleaner_options, seen_options);

  // Padding gives [1.12, 2.26] and [2.32, 3.26]; the keep of 0.06 s between them is closed.
  expect_cuts(ctx.result.ranges, {{1.12, 3.26}});
  const Json& summary = ctx.result.summary;
  EXPECT_EQ(summary["pipeline"], "semantic_cleaner");
  EXPECT_EQ(summary["chunks"], 1);
  EXPECT_EQ(summary["ranges"], 1);
  EXPECT_EQ(summary["rangesTimebase"], "pre");
  EXPECT_EQ(summary["runtimeProfile"], ctx.settings.runtime_profile);
  EXPECT_EQ(summary["postProcess"]["minKeepStats"]["hardMerged"], 1);
  EXPECT_EQ(summary["postProcess"]["rangesBeforeMinKeep"], 2);
  EXPECT_EQ(summary["postProcess"]["rangesAfterMinKeep"], 1);
  EXPECT_EQ(summary["postProcess"]["overcutGuard"]["reason"], "disabled");
  EXPECT_EQ(summary["diagnostics"]["rangesCounts"],
            Json::parse(R"({"raw":2,"afterMaxCut":2,"afterPad":2,"afterMinKeep":1,"afterDense":2,)"
                        R"("afterClamp":1,"final":1})"));
  EXPECT_EQ(summary["diagnostics"]["rangesPadSample"], Json::parse("[[1.12, 2.26], [2.32, 3.26]]"));
  EXPECT_EQ(summary["diagnostics"]["strictInvariants"]["postInvariantRangesCount"], 1);
  EXPECT_EQ(
      summary["retakeValidation"],
      Json::parse(R"({"keptOverlapCount":0,"droppedLowEvidenceCount":0,"postInvariantRangesCount":1})"));
  EXPECT_EQ(summary["removedNoPostOverlapCount"], 0);
  EXPECT_EQ(ctx.result.ranges_timebase, "pre");
  EXPECT_EQ(ctx.result.validation, summary["retakeValidation"]);
  EXPECT_FALSE(ctx.result.error);
  EXPECT_TRUE(ctx.state.warnings.empty());
}

TEST_F(RetakeStage, OverlongCutsAreSplitAtSilencesElseAtTheMaximum) {
  struct Case {
    const char* label;
    Json silences;
    Json decisions;
    long long silence_splits, fallback_splits;
    Ranges expected;
  };
  const Case cases[] = {
      // Split at the silence midpoint 58, then 60 s later; the first cut reaches back to 0,
      // since the keep of 0.12 s before it is below the hard keep minimum.
      {"silence near 60 s",
       Json::parse("[[57.0, 59.0]]"),
       {removed(0.5, 57.0), removed(58.5, 117.0), removed(118.5, 149.0)},
       1,
       1,
       {{0.0, 57.76}, {58.12, 117.76}, {118.12, 149.76}}},
      {"no silences",
       Json::array(),
       {removed(0.5, 59.5), removed(60.5, 119.5), removed(120.5, 149.0)},
       0,
       2,
       {{0.0, 59.76}, {60.12, 119.76}, {120.12, 149.76}}},
  };
  for (const Case& c : cases) {
    // The cut from 0 to 150 exceeds the 60 s maximum. Without silences it is split at 60 and 120.
    // Padding turns the joint at 60 into a keep from 59.76 to 60.12, and its 0.36 s is above the
    // hard minimum, so the pieces stay apart.
    RetakeRun ctx = retake_context(200.0, c.silences);
    ASSERT_FALSE(ctx.run(returning(cleaner_result({{0.0, 150.0}}, c.decisions))));
    const Json& stats = ctx.result.summary["postProcess"]["maxCutLenStats"];
    EXPECT_EQ(stats["silenceSplits"], c.silence_splits) << c.label;
    EXPECT_EQ(stats["fallbackSplits"], c.fallback_splits) << c.label;
    expect_cuts(ctx.result.ranges, c.expected, c.label);
    // The sampled length is taken before padding: the pieces are 60 s long at most when split,
    // while the longest final cut is only 59.76 s.
    const Json& longest = ctx.result.summary["postProcess"]["maxCutLenSamples"][0];
    EXPECT_EQ(longest["len"], 60.0) << c.label;
  }
}

TEST_F(RetakeStage, NegativeEdgePadWidensBothKeepPads) {
  RetakeRun ctx = retake_context();
  // The size of the negative pad is added to both keep pads: the start moves by 0.12 + 0.05 to
  // 1.17 and the end by 0.24 + 0.05 to 2.71. The removed phrase, 1.2 to 2.7, still fits, so it
  // does not widen the cut again.
  ctx.settings.retake_edge_pad = -0.05;
  ASSERT_FALSE(ctx.run(returning(cleaner_result({{1.0, 3.0}}, Json::array({removed(1.2, 2.7)})))));
  expect_cuts(ctx.result.ranges, {{1.17, 2.71}});
  EXPECT_EQ(ctx.result.summary["postProcess"]["edgePadShrinkSec"], 0.05);
}

TEST_F(RetakeStage, EveryRemovedPhraseEndsUpInsideACut) {
  // The decisions cover four cases: phrase 3 sticks out of a cut and widens it, phrase 4 touches
  // none and gets a cut of its own, phrase 5 is already covered, and the kept phrase is ignored.
  const Json decisions = {removed(5.0, 6.0, 3),
                          removed(9.0, 10.0, 4),
                          removed(1.0, 1.5, 5),
                          {{"removed", false}, {"start", 11.0}, {"end", 12.0}}};
  const CoverResult covered = cover_removed_phrases({{0.9, 1.6}, {5.5, 7.0}}, decisions);
  EXPECT_EQ(ranges_to_json(covered.cuts), Json::parse("[[0.9, 1.6], [5.0, 7.0], [9.0, 10.0]]"));
  ASSERT_EQ(covered.expanded.size(), 1u);
  EXPECT_EQ(covered.expanded[0]["index"], 3);
  EXPECT_EQ(covered.expanded[0]["from"], Json::parse("[5.5, 7.0]"));
  EXPECT_EQ(covered.expanded[0]["to"], Json::parse("[5.0, 7.0]"));
  ASSERT_EQ(covered.appended.size(), 1u);
  EXPECT_EQ(covered.appended[0]["action"], "appended");
  EXPECT_EQ(covered.appended[0]["text"], "дубль");

  // Of two overlapping cuts the one with more overlap is widened.
  const CoverResult widest =
      cover_removed_phrases({{0.0, 2.2}, {2.6, 4.0}}, Json::array({removed(2.0, 3.0)}));
  EXPECT_EQ(ranges_to_json(widest.cuts), Json::parse("[[0.0, 2.2], [2.0, 4.0]]"));

  // In the stage the padded cut [5.5, 7.0] is widened back over the phrase.
  RetakeRun ctx = retake_context();
  // Padding moves 5.38 to 5.5 and 7.24 to 7.0. Covering comes after it, so the start returns to
  // 5.0, which is earlier than the cleaner's own cut.
  ASSERT_FALSE(ctx.run(returning(cleaner_result({{5.38, 7.24}}, Json::array({removed(5.0, 6.0)})))));
  expect_cuts(ctx.result.ranges, {{5.0, 7.0}});
  EXPECT_EQ(ctx.result.summary["diagnostics"]["missingRemovedRangesExpandedCount"], 1);
  EXPECT_EQ(ctx.result.summary["diagnostics"]["missingRemovedRangesExpandedSamples"].size(), 1u);
}

TEST_F(RetakeStage, CutsAreSnappedToWordsAndKeptPhrasesAreProtected) {
  RetakeRun ctx = retake_context();
  // At 25 frames per second one frame lasts 0.04 s, the guard used in the check on the cut ends
  // below.
  ctx.settings.options["timebase"] = {{"fps", 25}};
  const Json words =
      Json::parse(R"([{"word":"раз","start":1.0,"end":1.6},{"word":"два","start":1.7,"end":2.4},
      {"word":"раз","start":4.0,"end":4.6},{"word":"два","start":4.7,"end":5.4}])");
  ctx.pass1.segments =
      retakes::segments_from_json(
          Json::array({{{"start", 1.0}, {"end", 5.4}, {"text", "раз два раз два"}, {"words", words}}}))
          .value();
  const Json decisions = {removed(1.0, 2.4, 0),
                          {{"index", 1}, {"removed", false}, {"start", 4.0}, {"end", 5.4}, {"wordCount", 2}}};
  // The cleaner's cut runs into the kept take.
  ASSERT_FALSE(ctx.run(returning(cleaner_result({{0.8, 4.3}}, decisions))));
  const Json& diagnostics = ctx.result.summary["diagnostics"];
  ASSERT_TRUE(diagnostics.contains("keepSnap")) << diagnostics.dump();
  EXPECT_EQ(diagnostics["keepSnap"]["enabled"], true);
  EXPECT_EQ(diagnostics["strictInvariants"]["protectedKeepSource"], "words");
  EXPECT_EQ(diagnostics["keptOverlapCount"], 0);
  // No cut reaches into the kept take or its one-frame guard.
  for (const Range& cut : ctx.result.ranges) EXPECT_LE(cut.end, 4.0 - 0.04 + 1e-9);
  ASSERT_FALSE(ctx.result.ranges.empty());
  // Each kept word is protected on its own, so the 0.1 s pause between the two words is not part
  // of any protected range.
  EXPECT_EQ(ranges_to_json(ctx.result.protected_keep_ranges), Json::parse("[[4.0, 4.6], [4.7, 5.4]]"));
}

TEST_F(RetakeStage, BackendThatDoesNotLoadFailsTheRunOrWarns) {
  // The same load failure is run both ways: with fail-fast on, the stage returns an error object
  // for the run; with it off, it leaves one warning and no cuts. In neither case is the cleaner
  // called.
  for (const bool fail_fast : {true, false}) {
    RetakeRun ctx = retake_context();
    ctx.settings.options["retakeSemanticModel"] = "/nonexistent/sonotrim-model";
    ctx.settings.options["retakeFailFastOnBackendUnavailable"] = fail_fast;
    bool called = false;
    const std::optional<Json> result = ctx.run(with_cleaner([&](const Segments&, const Json&) {
      called = true;
      return Json::object();
    }));
    EXPECT_FALSE(called);
    const std::string prefix = "Retakes semantic backend unavailable (";
    if (fail_fast) {
      ASSERT_TRUE(result);
      EXPECT_EQ((*result)["ok"], false);
      EXPECT_EQ((*result)["code"], "retake_backend_unavailable");
      const std::string message = (*result)["message"];
      // Only the beginning is compared, because the rest of the message depends on the load error.
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
      const Json& summary = (*result)["retakeSummary"];
      EXPECT_EQ(summary["error"], message);
      EXPECT_EQ(summary["backendPreflightFailed"], true);
      EXPECT_EQ(summary["backendAvailable"], false);
      EXPECT_EQ(summary["diagnostics"]["preflight"]["attempts"][0]["backend"], "sbert");
    } else {
      ASSERT_FALSE(result);
      ASSERT_EQ(ctx.state.warnings.size(), 1u);
      EXPECT_EQ(ctx.state.warnings[0].rfind(prefix, 0), 0u);
      EXPECT_EQ(ctx.result.error, ctx.state.warnings[0]);
      EXPECT_TRUE(ctx.result.ranges.empty());
      EXPECT_EQ(ctx.result.summary["backendPreflightFailed"], true);
      EXPECT_EQ(ctx.result.summary["rangesTimebase"], "pre");
    }
  }
}

TEST_F(RetakeStage, CleanerReportingNoBackendFailsFastOrKeepsItsCuts) {
  // Here the backend check passes, since the tiny model loads, and it is the cleaner's own summary
  // that reports the backend as missing. The message is put together from the attempted types, the
  // error and the hint.
  Json result = cleaner_result({{1.0, 2.0}}, Json::array({removed(1.0, 2.0)}));
  result["summary"]["backendAvailable"] = false;
  result["summary"]["backendTypeAttempted"] = "sbert,fastembed";
  result["summary"]["backendError"] = "OSError: no weights";
  result["summary"]["backendTraceHint"] = "model_files_missing";
  const std::string message =
      "Retakes semantic backend unavailable (sbert,fastembed): OSError: no weights | hint: "
      "model_files_missing";

  RetakeRun ctx = retake_context();
  // The option is not set in this context, so failing fast is the default.
  const std::optional<Json> failure = ctx.run(returning(result));
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)["message"], message);
  EXPECT_EQ((*failure)["retakeSummary"]["pipeline"], "semantic_cleaner");

  // A new context keeps the first run's state out of the warnings compared below.
  ctx = retake_context();
  ctx.settings.options["retakeFailFastOnBackendUnavailable"] = false;
  ASSERT_FALSE(ctx.run(returning(result)));
  EXPECT_EQ(Json(ctx.state.warnings), Json::array({message}));
  // Unlike a failed check before the cleaner, this path keeps the cuts that the cleaner returned.
  EXPECT_EQ(ctx.result.ranges.size(), 1u);
}

TEST_F(RetakeStage, CleanerFailureLeavesNoCutsAndFlagsMemoryTrouble) {
  struct Case {
    const char* what;
    bool oom;
  };
  // Memory trouble is recognised from the exception text, ignoring case and matching inside words:
  // "the room is full" counts because "room" contains "oom".
  for (const Case& c : {Case{"bad value", false}, Case{"CUBLAS_STATUS_ALLOC_FAILED", true},
                        Case{"the room is full", true}, Case{"Out Of Memory", true}}) {
    RetakeRun ctx = retake_context();
    const std::string what = c.what;
    ASSERT_FALSE(
        ctx.run(with_cleaner([&](const Segments&, const Json&) -> Json { throw std::runtime_error(what); })));
    EXPECT_EQ(Json(ctx.state.warnings), Json::array({"Retakes semantic failed: " + what}));
    EXPECT_TRUE(ctx.result.ranges.empty());
    const Json& diagnostics = ctx.result.summary["diagnostics"];
    EXPECT_EQ(diagnostics["oomDetected"], c.oom) << what;
    EXPECT_EQ(diagnostics.contains("oomMessage"), c.oom) << what;
    EXPECT_EQ(ctx.result.summary["error"], "Retakes semantic failed: " + what);
  }
}

TEST_F(RetakeStage, MissingCleanerIsAWarningNotAFailure) {
  RetakeRun ctx = retake_context();
  RetakeComponents components = retake_components();
  // With no cleaner to call, the stage reports cleaner_error in its place. The default fail-fast
  // setting does not apply here: it turns a missing backend into a failure, but not a missing
  // cleaner.
  components.cleaner = nullptr;
  components.cleaner_error = "not linked";
  ASSERT_FALSE(ctx.run(components));
  EXPECT_EQ(Json(ctx.state.warnings), Json::array({"Retakes semantic failed: not linked"}));
  EXPECT_TRUE(ctx.result.ranges.empty());
  EXPECT_EQ(ctx.result.summary["pass1Segments"], 0);
}

}  // namespace
}  // namespace sonotrim::analysis
