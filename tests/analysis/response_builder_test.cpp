/*
 * Checks how a finished run becomes the JSON response, without running FFmpeg or any analysis. The
 * first tests fill a FinishedRun by hand and pass it to build_response, looking at member order,
 * the shift to the host timeline and which feature members appear. The rest call the helpers
 * directly: the transcript functions that mark words and join texts, and the mapping from times
 * before the silences are cut to times after. Ranges go in as mixdown time and come out with the
 * analysis start added.
 */
#include "analysis/response_builder.hpp"

#include <gtest/gtest.h>

#include "analysis/options.hpp"
#include "analysis/timebase_mapping.hpp"
#include "analysis/transcript.hpp"

namespace sonotrim::analysis {
namespace {

// The run as the silence stage leaves it for a 10 s mixdown, before any speech feature.
FinishedRun finished_run() {
  FinishedRun run;
  run.settings.input_file = "/tmp/mix.wav";
  // The threshold is text here and a number in the settings, so the echo shows which of the two is
  // reported. customKey stands for an option missing from the default table.
  run.settings.options = {{"thresholdDb", "-35"}, {"customKey", 1}};
  run.settings.threshold_db = -35.0;
  run.settings.analysis_start = 100.0;
  run.settings.retake_language = "ru";
  run.silence.threshold_db = -35.0;
  run.silence.min_silence_ms = 300.0;
  // The start of 4.0000004 exercises the rounding: shifted by 100 it must be reported as 104.0.
  run.silence.silences = {{0.0, 1.5}, {4.0000004, 5.0}};
  run.silence.analysis_range_info = {
      {"startSeconds", 100.0}, {"endSeconds", 110.0}, {"durationSeconds", 10.0}};
  return run;
}

// Items come in stored order, which lets the tests fix the order of members; comparing objects
// member by member would not show it as clearly.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(Response, MembersShiftAndEcho) {
  Json response = build_response(finished_run());
  EXPECT_EQ(keys_of(response),
            (std::vector<std::string>{"ok", "message", "path", "silenceRanges", "retakeRanges",
                                      "censorRanges", "fillerRanges", "retakeRangesTimebase",
                                      "debugReportPath", "startsWithSilence", "segments", "analysisRange",
                                      "workArea", "summary", "stats", "options", "warnings", "keptRanges"}));
  EXPECT_EQ(response["message"], "Silent ranges detected: 2");
  EXPECT_EQ(response["silenceRanges"], Json::parse("[[100.0, 101.5], [104.0, 105.0]]"));
  // The first silence starts at 0 in mixdown time, so the flag is true although its reported start
  // is 100.
  EXPECT_EQ(response["startsWithSilence"], true);
  EXPECT_EQ(response["retakeRangesTimebase"], nullptr);
  EXPECT_EQ(response["summary"], Json::parse(R"({"segmentCount": 2, "totalDurationSeconds": 2.5,
                                                  "analysisDurationSeconds": 10.0})"));
  // The echo merges three sources, and the index used below depends on the table keys filling the
  // first default_options().size() places.
  const Json& echo = response["options"];
  // Every table key in order, then the run's unknown keys, then the used values the table lacks.
  EXPECT_EQ(keys_of(echo)[default_options().size()], "customKey");
  EXPECT_EQ(keys_of(echo).back(), "retakeLowMemoryFallback");
  EXPECT_EQ(echo.begin().key(), "thresholdDb");
  EXPECT_EQ(echo["thresholdDb"], -35.0);  // the value used, not the text given
  // An option that the run did not set is still echoed.
  EXPECT_EQ(echo["useWorkArea"], false);
  EXPECT_EQ(echo["retakeMemoryProfile"], nullptr);
}

TEST(Response, ConditionalFeatureMembers) {
  FinishedRun run = finished_run();
  run.silence.silences.clear();
  run.state.retake_enabled = true;
  // The settings hold what was asked for and the state what is still active; leaving
  // state.filler_enabled off makes the two differ.
  run.settings.filler_enabled = true;  // requested, then switched off during the run
  run.state.censor_enabled = true;
  run.features.censor_transcript =
      Json::parse(R"([{"word": "раз", "start": 100.0, "end": 100.4, "censored": false},
                      {"word": "блин", "start": 100.5, "end": 100.9, "censored": true}])");
  run.silence.auto_tune_result = {{"method", "fallback"}};
  run.state.filler_diagnostics = nullptr;  // no record: an empty object
  Json response = build_response(run);
  EXPECT_EQ(response["message"], "No silent ranges detected | Retakes: 0");
  EXPECT_EQ(response["startsWithSilence"], false);
  EXPECT_EQ(response["summary"]["totalDurationSeconds"], 0.0);
  EXPECT_EQ(response["retakeSummary"], Json::object());
  // The retake stage left no figures, so the three counts are null, which keeps "not measured"
  // apart from a real zero.
  EXPECT_EQ(response["retakeValidation"],
            Json::parse(R"({"keptOverlapCount": null, "droppedLowEvidenceCount": null,
                                                          "postInvariantRangesCount": null})"));
  // The texts are joined from the rows by their censored flag, and the language comes from the
  // retake setting.
  EXPECT_EQ(response["censorTranscript"]["censoredText"], "блин");
  EXPECT_EQ(response["censorTranscript"]["cleanText"], "раз");
  EXPECT_EQ(response["censorTranscript"]["language"], "ru");
  EXPECT_EQ(response["censorDiagnostics"], Json::object());
  // The transcript follows the state at the end of the run, while the diagnostics follow the
  // request, so a feature that was switched off still leaves its diagnostics.
  EXPECT_FALSE(response.contains("fillerTranscript"));
  EXPECT_EQ(response["fillerDiagnostics"], Json::object());
  std::vector<std::string> keys = keys_of(response);
  // The 17 members skipped are the fixed ones up to warnings. Adding a fixed member before them or
  // among them means changing this number. The conditional members follow, and keptRanges stays
  // last.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 17, keys.end()),
            (std::vector<std::string>{"autoTuneResult", "retakeSummary", "retakeProtectedKeepRanges",
                                      "retakeValidation", "censorTranscript", "censorDiagnostics",
                                      "fillerDiagnostics", "keptRanges"}));
}

TEST(Transcript, MarksOverlapsOnlyAndBuildsTexts) {
  // The words are not in time order: the last one starts before the third. One has text where its
  // start should be a number.
  Json words = Json::parse(R"([
      {"word": "один", "start": 0.0, "end": 0.5},
      {"word": "два", "start": 0.5, "end": 1.0},
      {"word": "три", "start": 1.0, "end": 1.5},
      {"word": "четыре", "start": "x", "end": 2.0},
      {"word": "пять", "start": 0.7, "end": 0.8}])");
  // The invalid range is ignored; [0.6, 1.0] ends where "три" starts (touching is no overlap).
  Json rows = build_censor_transcript(words, Json::parse("[[3, 2], [0.6, 1.0]]"), 10.0);
  ASSERT_EQ(rows.size(), 4u);  // the word without numeric times is left out
  // Overlap is judged in the unshifted times, 0.5 to 1.0 against 0.6 to 1.0, and the offset of 10
  // is added to the row that is returned.
  EXPECT_EQ(rows[1], Json::parse(R"({"word": "два", "start": 10.5, "end": 11.0, "censored": true})"));
  EXPECT_EQ(rows[0]["censored"], false);
  EXPECT_EQ(rows[2]["censored"], false);
  EXPECT_EQ(rows[3]["censored"], true);  // earlier than the word before it: searched again
  // With no ranges nothing can be marked, but the words are still listed, again without the one
  // whose start is unusable.
  EXPECT_EQ(build_filler_transcript(words, Json::array(), 0.0).size(), 4u);
  EXPECT_EQ(build_transcript_text(rows, "all"), "один два три пять");
  EXPECT_EQ(build_transcript_text(rows, "censored"), "два пять");
  EXPECT_EQ(build_transcript_text(rows, "uncensored"), "один три");

  // The words of every segment in order; a segment without words gives none.
  const Segments segments = {{0.0, 1.5, "a b", {{"a", 0.0, 1.0}, {"b", 1.0, 1.5}}},
                             {1.5, 1.8, "", {}},
                             {2.0, 3.0, "c", {{"c", 2.0, 3.0}}}};
  EXPECT_EQ(collect_segment_words(segments), Json::parse(R"([{"word": "a", "start": 0.0, "end": 1.0},
      {"word": "b", "start": 1.0, "end": 1.5}, {"word": "c", "start": 2.0, "end": 3.0}])"));
}

TEST(Timebase, PreToPostMapping) {
  // The cuts are out of order and one is empty; neither may disturb the mapping. A time inside a
  // cut falls on the point where the cut closes, so 1.5 maps to 1.0 and 4.5 to 4 - 1 = 3.0. A
  // later time loses the length of the cuts before it, so 6.0 maps to 4.0.
  auto to_post = build_pre_to_post_mapper({{4, 5}, {1, 2}, {3, 3}});
  for (auto [pre, post] : {std::pair{0.5, 0.5}, {1.5, 1.0}, {2.0, 1.0}, {3.0, 2.0}, {4.5, 3.0}, {6.0, 4.0}}) {
    EXPECT_DOUBLE_EQ(to_post(pre), post) << pre;
  }
  EXPECT_DOUBLE_EQ(build_pre_to_post_mapper({})(7.5), 7.5);
  // The comparison is strict: ranges that share just an end point do not overlap.
  EXPECT_TRUE(ranges_overlap(0, 2, 1, 3));
  EXPECT_FALSE(ranges_overlap(0, 1, 1, 2));
}

TEST(Timebase, RemovedPhrasesWithoutPostCoverage) {
  // After the silence from 1 to 2 is cut, phrases 0 and 4 shrink to the single point 1.0. Phrase 1
  // becomes 1.5 to 2.0 and phrase 2 becomes 2.5 to 3.0. Phrase 3 was not removed, so it is not
  // checked.
  Json summary = Json::parse(R"({"phraseDecisions": [
      {"index": 0, "removed": true, "start": 1.2, "end": 1.8, "text": "inside silence"},
      {"index": 1, "removed": true, "start": 2.5, "end": 3.0, "text": "covered"},
      {"index": 2, "removed": true, "start": 3.5, "end": 4.0},
      {"index": 3, "removed": false, "start": 6.0, "end": 7.0, "text": "kept"},
      {"index": 4, "removed": true, "start": 1.5, "end": 1.6, "text": "point inside a cut"}]})");
  const Ranges silences{{1, 2}};
  // Post cuts: [1.0, 2.0] (pre [1.0, 3.0]) and [2.0, 2.5] (pre [3.0, 3.5]): the third phrase only touches.
  Json result = validate_removed_ranges_post(summary, {{2.0, 3.0}, {3.0, 3.5}}, "pre", silences, 5);
  EXPECT_EQ(result["removedNoRangeAfterPostCount"], 0);
  // The three are phrases 0, 2 and 4. The point 1.0 is the very edge of the first mapped cut,
  // which does not count as covered.
  EXPECT_EQ(result["removedNoPostOverlapCount"], 3);
  EXPECT_EQ(result["removedNoPostOverlapSamples"][0],
            Json::parse(R"({"index": 0, "start": 1.2, "end": 1.8, "postStart": 1.0, "postEnd": 1.0,
                            "text": "inside silence"})"));
  // The second sample is phrase 2, which has no text member; an empty text is reported for it.
  EXPECT_EQ(result["removedNoPostOverlapSamples"][1]["text"], "");
  // The last argument limits how many samples are listed.
  EXPECT_EQ(
      validate_removed_ranges_post(summary, {}, "pre", silences, 1)["removedNoPostOverlapSamples"].size(),
      1u);

  // A mapped point strictly inside a mapped cut counts as covered.
  Json point = validate_removed_ranges_post(summary, {{0.5, 2.5}}, "pre", silences, 5);
  for (const Json& sample : point["removedNoPostOverlapSamples"]) EXPECT_NE(sample["index"], 4);
  // With no silences the count is 0 even though no range covers the removed phrases, so a zero
  // here does not mean that they were covered.
  EXPECT_EQ(validate_removed_ranges_post(summary, {}, "pre", {}, 5)["removedNoPostOverlapCount"], 0);
  // A summary without phrase decisions is accepted and gives a zero count.
  EXPECT_EQ(validate_removed_ranges_post(Json::object(), {}, "pre", silences, 5)["removedNoPostOverlapCount"],
            0);
}

}  // namespace
}  // namespace sonotrim::analysis
