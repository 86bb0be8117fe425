/*
 * Generates small WAV files with a known layout of tone and silence and compares what the analysis
 * reports with that layout. Two tests call run_silence_stage directly to see times and optional
 * values before a response is built; the others go through run_pipeline and check the JSON a
 * caller receives. The runs need a working FFmpeg, and some tests put a shell script or a changed
 * PATH in its place to reach the failure and fallback branches. Detected times are compared within
 * a tolerance, while computed values, messages and whole error responses are compared exactly.
 */
#include "analysis/pipeline_silence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "analysis/audio_detect.hpp"
#include "analysis/pipeline_orchestrator.hpp"
#include "analysis/ranges.hpp"
#include "common/appdirs.hpp"
#include "common/ffmpeg.hpp"
#include "common/files.hpp"
#include "support/test_audio.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;
using test::AudioPiece;

constexpr double kDetectorTolerance = 0.005;  // FFmpeg reports silences to about a sample block

// A failed ASSERT leaves this helper but not the calling test, so later checks there still run.
// The size check has to come before the loop, which indexes actual by the positions in expected.
void expect_pairs_near(const Json& actual, const Ranges& expected) {
  ASSERT_TRUE(actual.is_array()) << actual.dump();
  ASSERT_EQ(actual.size(), expected.size()) << actual.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i][0].get<double>(), expected[i].start, kDetectorTolerance) << actual.dump();
    EXPECT_NEAR(actual[i][1].get<double>(), expected[i].end, kDetectorTolerance) << actual.dump();
  }
}

class SilenceStage : public testing::Test {
 protected:
  // In each piece true is tone and false is silence, followed by its length in seconds. The pieces
  // are laid end to end, so a boundary is the sum of the lengths before it.
  std::string make(const std::string& name, const std::vector<AudioPiece>& pieces) {
    fs::path path = dir_.path() / name;
    test::make_tone_silence_wav(path, pieces);
    return path.string();
  }
  // The layout is silence 0 to 1.2, tone 1.2 to 5, silence 5 to 6 and tone 6 to 10. The expected
  // numbers in several tests follow from these boundaries and must change with them.
  std::string ten_seconds() {
    return make("ten.wav", {{false, 1.2}, {true, 3.8}, {false, 1.0}, {true, 4.0}});
  }
  // GoogleTest builds a new fixture object for each test, so tests that reuse a name such as
  // ten.wav do not share the file.
  common::TempDir dir_;
};

TEST_F(SilenceStage, DefaultsFindBothSilencesAndTheSpeechBetween) {
  Json response = run_pipeline(ten_seconds(), Json::object(), Json::object());
  ASSERT_EQ(response["ok"], true) << response.dump();
  EXPECT_EQ(response["message"], "Silent ranges detected: 2");
  expect_pairs_near(response["silenceRanges"], {{0, 1.2}, {5, 6}});
  // Segments describe the silences, not the speech between them, and their ids count from 1.
  ASSERT_EQ(response["segments"].size(), 2u);
  EXPECT_EQ(response["segments"][0]["id"], 1);
  EXPECT_EQ(response["segments"][1]["id"], 2);
  EXPECT_EQ(response["startsWithSilence"], true);
  // The total is the silent time, 1.2 + 1.0 = 2.2 s. It adds up two detected ranges, so twice the
  // tolerance is allowed.
  EXPECT_NEAR(response["summary"]["totalDurationSeconds"].get<double>(), 2.2, 2 * kDetectorTolerance);
  EXPECT_EQ(response["summary"]["analysisDurationSeconds"], 10.0);
  EXPECT_EQ(response["analysisRange"],
            (Json{{"startSeconds", 0.0}, {"endSeconds", 10.0}, {"durationSeconds", 10.0}}));
  EXPECT_EQ(response["stats"]["detectedSilenceCount"], 2);
  EXPECT_EQ(response["warnings"], Json::array());
  // These members belong to features that were not requested, and they are left out altogether
  // instead of being sent as null.
  EXPECT_FALSE(response.contains("autoTuneResult"));
  EXPECT_FALSE(response.contains("retakeSummary"));
  EXPECT_FALSE(response.contains("fillerDiagnostics"));
}

TEST_F(SilenceStage, ResultHoldsSpeechAndTheRunStartsClean) {
  AnalysisSettings settings;
  settings.input_file = ten_seconds();
  // A start of 12 s shows which values are shifted: the stage keeps silences and speech in mixdown
  // time, from 0, but gives analysis_end on the host timeline.
  settings.analysis_start = 12.0;
  settings.filler_enabled = true;
  const auto outcome = run_silence_stage(settings);
  ASSERT_FALSE(outcome.failure.has_value());
  const SilenceResult& silence = outcome.result;
  // Speech is the complement of the silences within the 10 s total, so the last stretch runs to
  // the end of the file.
  expect_pairs_near(ranges_to_json(silence.speech_segments), {{1.2, 5}, {6, 10}});
  expect_pairs_near(ranges_to_json(silence.silences), {{0, 1.2}, {5, 6}});
  ASSERT_TRUE(silence.analysis_end.has_value());
  EXPECT_NEAR(*silence.analysis_end, 22.0, 1e-9);  // start + the mixdown's duration
  EXPECT_EQ(silence.total_duration, 10.0);
  const RunState state = initial_run_state(settings);
  EXPECT_TRUE(state.filler_enabled);
  EXPECT_TRUE(state.warnings.empty());
  EXPECT_TRUE(RetakeResult{}.ranges_timebase.is_null());
  // The counters start at zero instead of being absent.
  EXPECT_EQ(state.filler_diagnostics,
            (Json{{"textRanges", 0}, {"acousticRanges", 0}, {"mergedRanges", 0}, {"pass1WordsCount", 0}}));
  // With no work area in the payload the record still has all its members, with null bounds and a
  // zero duration.
  EXPECT_EQ(silence.work_area_info, (Json{{"enabled", false},
                                          {"hasRange", false},
                                          {"startSeconds", nullptr},
                                          {"endSeconds", nullptr},
                                          {"durationSeconds", 0}}));
}

TEST_F(SilenceStage, PaddingMergingAndMinimumKeep) {
  const std::string ten = ten_seconds();
  // Out padding moves the start of a silence later and in padding moves its end earlier: 0 to 1.2
  // becomes 0.1 to 1.0, and 5 to 6 becomes 5.1 to 5.8. One padding is given as text to show that
  // it is read as a number and echoed as 200.0.
  Json padded = run_pipeline(ten, Json::object(), {{"outPaddingMs", 100}, {"inPaddingMs", "200"}});
  expect_pairs_near(padded["silenceRanges"], {{0.1, 1.0}, {5.1, 5.8}});
  EXPECT_EQ(padded["options"]["inPaddingMs"], 200.0);

  // A 0.3 s speech island between two silences joins them when the minimum keep is 0.5 s.
  const std::string island =
      make("island.wav", {{true, 2.0}, {false, 1.0}, {true, 0.3}, {false, 1.0}, {true, 2.0}});
  expect_pairs_near(run_pipeline(island, Json::object(), {{"minKeepMs", 500}})["silenceRanges"],
                    {{2.0, 4.3}});
  // With the defaults the island survives, which shows that the joins before and after this check
  // come from the option given in each.
  expect_pairs_near(run_pipeline(island, Json::object(), Json::object())["silenceRanges"],
                    {{2.0, 3.0}, {3.3, 4.3}});
  // The 0.3 s gap is below the 0.4 s merge limit, so the same join is reached without a minimum
  // keep.
  expect_pairs_near(run_pipeline(island, Json::object(), {{"mergeGapMs", 400}})["silenceRanges"],
                    {{2.0, 4.3}});
}

TEST_F(SilenceStage, HostTimelineShiftsEveryRange) {
  // Host values may be malformed or partial: the end is unreadable text, "yes" must count as true,
  // and the work area has a start but no end.
  Json payload = {{"analysisRange", {{"startSeconds", 100}, {"endSeconds", "n/a"}}},
                  {"workArea", {{"enabled", "yes"}, {"startSeconds", 3}}}};
  Json response = run_pipeline(ten_seconds(), payload, Json::object());
  expect_pairs_near(response["silenceRanges"], {{100, 101.2}, {105, 106}});
  EXPECT_NEAR(response["segments"][1]["startSeconds"].get<double>(), 105.0, kDetectorTolerance);
  // The first range now starts at 100, so this flag has to be judged against the start of the
  // analysis and not against zero.
  EXPECT_EQ(response["startsWithSilence"], true);
  EXPECT_EQ(response["analysisRange"]["endSeconds"], 110.0);  // the unreadable end is computed
  // One bound is not enough for a range: the given start is echoed, but hasRange stays false and
  // the duration stays 0.
  EXPECT_EQ(response["workArea"], (Json{{"enabled", true},
                                        {"hasRange", false},
                                        {"startSeconds", 3},
                                        {"endSeconds", nullptr},
                                        {"durationSeconds", 0}}));

  // A duration given by the host wins over the one FFmpeg reports.
  Json given = run_pipeline(ten_seconds(), {{"analysisRange", {{"durationSeconds", 8}}}}, Json::object());
  // The summary takes the host's 8 s, while the end of the range still follows the 10 s file.
  EXPECT_EQ(given["summary"]["analysisDurationSeconds"], 8.0);
  EXPECT_EQ(given["analysisRange"]["endSeconds"], 10.0);
}

TEST_F(SilenceStage, NoSilenceAndAllSilence) {
  Json tone = run_pipeline(make("tone.wav", {{true, 3.0}}), Json::object(), Json::object());
  // Finding no silence is a success with its own message, and the lists come back empty, not
  // missing.
  EXPECT_EQ(tone["message"], "No silent ranges detected");
  EXPECT_EQ(tone["silenceRanges"], Json::array());
  EXPECT_EQ(tone["segments"], Json::array());
  EXPECT_EQ(tone["startsWithSilence"], false);
  EXPECT_EQ(tone["summary"]["totalDurationSeconds"], 0.0);

  // This silence lasts until the file ends, so no later sound closes it; its end must still be
  // reported as 3 s.
  Json quiet = run_pipeline(make("quiet.wav", {{false, 3.0}}), Json::object(), Json::object());
  expect_pairs_near(quiet["silenceRanges"], {{0, 3}});
  EXPECT_EQ(quiet["message"], "Silent ranges detected: 1");
  EXPECT_EQ(quiet["startsWithSilence"], true);
}

TEST_F(SilenceStage, BadInputs) {
  const fs::path empty = dir_.path() / "empty.wav";
  // Opening the stream creates the file with zero bytes. It exists, so it must get past the "not
  // found" check and fail when FFmpeg reads it.
  std::ofstream(empty).flush();
  const fs::path text = dir_.path() / "notes.wav";
  std::ofstream(text) << "this is not audio";
  struct Case {
    std::string path;
    const char* message;
  };
  // A directory and an empty path count as not found, like a missing file. Existing files without
  // readable media get the other message.
  const Case cases[] = {
      {(dir_.path() / "missing.wav").string(), "Input file not found"},
      {dir_.path().string(), "Input file not found"},
      {"", "Input file not found"},
      {empty.string(), "The input is not audio or video that FFmpeg can read"},
      {text.string(), "The input is not audio or video that FFmpeg can read"},
  };
  // The whole object is compared, so a failed run may carry no members besides ok and message.
  for (const Case& c : cases) {
    EXPECT_EQ(run_pipeline(c.path, Json::object(), Json::object()),
              (Json{{"ok", false}, {"message", c.message}}))
        << c.path;
  }
}

TEST_F(SilenceStage, MissingFfmpegIsReported) {
  // The WAV is made before PATH changes, so making it cannot be affected by the change.
  const std::string wav = ten_seconds();
  const fs::path plain = dir_.path() / "ffmpeg";
  std::ofstream(plain) << "not a program";  // exists but cannot run
  const std::string saved_path = common::env("PATH").value_or("");
  // PATH now leads to a directory whose one file called ffmpeg has no execute permission. A lookup
  // by name that falls back to PATH therefore finds nothing it can run either.
  setenv("PATH", dir_.path().c_str(), 1);
  Json missing = run_pipeline(wav, {{"ffmpegPath", (dir_.path() / "nope").string()}}, Json::object());
  Json not_executable = run_pipeline(wav, {{"ffmpegPath", plain.string()}}, Json::object());
  // The environment belongs to the whole process, so PATH is put back before the checks; later
  // tests need it to find FFmpeg.
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(missing, (Json{{"ok", false}, {"message", common::kFfmpegNotFoundMessage}}));
  EXPECT_EQ(not_executable, (Json{{"ok", false}, {"message", common::kFfmpegNotFoundMessage}}));
}

// An ffmpeg that refuses the named filters and runs the real one for everything else.
std::string write_refusing_ffmpeg(const fs::path& dir, const std::string& refused_pattern) {
  const fs::path script = dir / "ffmpeg-wrapper";
  // The pattern goes unquoted into a shell case, so it may hold alternatives:
  // "volumedetect*|*ebur128" becomes *volumedetect*|*ebur128* and refuses both filters. The exec
  // hands over to the real program, whose exit status and output then reach the caller directly.
  // The stream is a temporary that closes at the end of the statement, so the script is complete
  // before it is run.
  std::ofstream(script) << "#!/bin/sh\ncase \"$*\" in *" << refused_pattern
                        << "*) echo refused >&2; exit 3;; esac\nexec " << *find_ffmpeg(std::nullopt)
                        << " \"$@\"\n";
  // A newly written file has no execute permission, and without it the script could not be
  // started.
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

TEST_F(SilenceStage, LogWithoutDurationKeepsTheSilencesAsDetected) {
  // The real ffmpeg, with the Duration line taken out of its log.
  const fs::path script = dir_.path() / "ffmpeg-no-duration";
  // Bash is named because the >( ) redirection is not part of plain sh. The status is saved in rc
  // first, since wait sets $? anew.
  std::ofstream(script) << "#!/bin/bash\n"
                        << *find_ffmpeg(std::nullopt)
                        << " \"$@\" 2> >(grep -v 'Duration:' >&2)\nrc=$?\nwait\nexit $rc\n";
  fs::permissions(script, fs::perms::owner_all);
  AnalysisSettings settings;
  settings.input_file = ten_seconds();
  settings.payload = {{"ffmpegPath", script.string()}};
  // Both stretches of speech, 3.8 s and 4.0 s, are shorter than this 5 s minimum. If it were
  // applied they would be swallowed, so unchanged silences prove that the step was skipped.
  settings.min_keep_ms = 5000.0;
  const auto outcome = run_silence_stage(settings);
  ASSERT_FALSE(outcome.failure.has_value());
  const SilenceResult& silence = outcome.result;
  expect_pairs_near(ranges_to_json(silence.silences), {{0, 1.2}, {5, 6}});  // no minimum keep without a total
  // No speech is reported at all without a total, not even the stretch from 1.2 to 5 that lies
  // between two known silences.
  EXPECT_TRUE(silence.speech_segments.empty());
  EXPECT_FALSE(silence.total_duration.has_value());
  EXPECT_EQ(silence.analysis_range_info,
            (Json{{"startSeconds", 0.0}, {"endSeconds", nullptr}, {"durationSeconds", nullptr}}));
}

TEST_F(SilenceStage, AutoTuneLevels) {
  const fs::path speech = dir_.path() / "speech.wav";
  test::make_speech_wav(speech, {"Привет, это проверка.", "Вторая фраза после паузы."}, 1.0);
  // The in padding of 5 ms is there to be overruled: the checks below expect the values that
  // auto-tune sets.
  Json tuned = run_pipeline(speech.string(), Json::object(), {{"autoTune", true}, {"inPaddingMs", 5}});
  ASSERT_EQ(tuned["ok"], true) << tuned.dump();
  const Json& record = tuned["autoTuneResult"];
  // The keys are collected in stored order, so this check fixes the order of the members as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"noiseFloorDb", "speechLevelDb", "appliedThresholdDb", "logic",
                                            "method", "sampleCount", "percentiles"}));
  EXPECT_EQ(record["method"], "ebur128");
  EXPECT_GT(record["sampleCount"].get<long long>(), 10);
  EXPECT_NEAR(tuned["options"]["thresholdDb"].get<double>(), record["appliedThresholdDb"].get<double>(),
              0.005);
  EXPECT_EQ(tuned["options"]["inPaddingMs"], 120.0);
  EXPECT_EQ(tuned["options"]["outPaddingMs"], 220.0);
  EXPECT_EQ(tuned["options"]["minSilenceMs"], 350.0);
  EXPECT_GE(tuned["silenceRanges"].size(), 1u);  // the pause between the sentences

  // With ebur128 refused, the levels must come from volumedetect. The flag is given as text here
  // and must still switch auto-tune on.
  Json volume = run_pipeline(speech.string(), {{"ffmpegPath", write_refusing_ffmpeg(dir_.path(), "ebur128")}},
                             {{"autoTune", "true"}, {"outPaddingMs", 1}});
  EXPECT_EQ(volume["autoTuneResult"]["method"], "volumedetect");
  EXPECT_TRUE(volume["autoTuneResult"]["measuredMeanDb"].is_number());
  EXPECT_EQ(volume["options"]["outPaddingMs"], 220.0);

  // This call overwrites the first wrapper, whose run is over. Both measurements now fail, but the
  // silence detection still passes through to the real program, so the run succeeds with -30 dB in
  // place of the requested -50.
  Json fallback = run_pipeline(speech.string(),
                               {{"ffmpegPath", write_refusing_ffmpeg(dir_.path(), "volumedetect*|*ebur128")}},
                               {{"autoTune", true}, {"thresholdDb", -50}});
  ASSERT_EQ(fallback["ok"], true) << fallback.dump();
  EXPECT_EQ(fallback["autoTuneResult"],
            (Json{{"measuredMeanDb", nullptr},
                  {"appliedThresholdDb", -30.0},
                  {"logic", "Auto-tune fallback: loudness analysis failed; using defaults."},
                  {"method", "fallback"}}));
  EXPECT_EQ(fallback["options"]["thresholdDb"], -30.0);
}

}  // namespace
}  // namespace sonotrim::analysis
