/*
 * Checks the FFmpeg-based audio analysis at three levels: parsers fed with log text, command lines
 * recorded by a shell script that stands in for ffmpeg, and runs of an installed ffmpeg on
 * generated tone and silence. The parser tests start no process, so they fail on text handling
 * alone. The probe tests chain the calls: a silencedetect run yields stderr text, the duration is
 * parsed from that text, and the duration then goes to the range parser, which needs it to close a
 * silence still open at the end.
 */
#include "analysis/audio_detect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "support/test_audio.hpp"

namespace sonotrim::analysis {
namespace {

namespace fs = std::filesystem;

// Reads from the source tree, so the fixtures do not depend on the directory the test is started
// in.
std::string fixture_log(const std::string& name) {
  return common::read_file(fs::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/ffmpeg_logs" / name);
}

// The size check returns from this helper before the loop could index past a shorter list. It ends
// the helper only; the calling test goes on.
void expect_ranges_near(const Ranges& actual, const Ranges& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].start, expected[i].start, tolerance) << "range " << i;
    EXPECT_NEAR(actual[i].end, expected[i].end, tolerance) << "range " << i;
  }
}

TEST(SilenceLog, CapturedLogsParse) {
  const std::string two = fixture_log("silencedetect_two_silences.log");
  EXPECT_EQ(parse_duration_seconds(two), 10.0);
  // The first silence_start shares its line with a progress report ended by a carriage return.
  EXPECT_EQ(parse_silence_ranges(two, 10.0), (Ranges{{0, 1.20013}, {4.99994, 6.00012}}));

  // The log ends inside a silence that began at 1.99994, so the parsed duration of 3.5 becomes its
  // end.
  const std::string open = fixture_log("silencedetect_trailing_open.log");
  EXPECT_EQ(parse_silence_ranges(open, parse_duration_seconds(open)), (Ranges{{1.99994, 3.5}}));
  // With no duration there is nothing to close the open silence with, so it is dropped rather than
  // given a made-up end.
  const std::string no_duration = fixture_log("silencedetect_trailing_open_no_duration.log");
  EXPECT_EQ(parse_duration_seconds(no_duration), std::nullopt);
  EXPECT_TRUE(parse_silence_ranges(no_duration, std::nullopt).empty());
}

// Walks the one pending start through its states: a start line sets it, an end line uses it up,
// and at the end of the log the duration may close it.
TEST(SilenceLog, PendingStartRules) {
  struct Case {
    const char* log;
    std::optional<double> duration;
    Ranges expected;
  };
  // An empty duration means unknown, so those cases can only get ranges from an explicit end line.
  // In the second case the duration is 9, yet nothing results: the end at 2 has already cleared
  // the start, and the end at 4 finds none pending.
  const Case cases[] = {
      // Two starts in a row: only the second counts.
      {"silence_start: 1\nsilence_start: 2\nsilence_end: 3 | silence_duration: 1\n", {}, {{2, 3}}},
      // An end equal to the start adds nothing and clears the start.
      {"silence_start: 2\nsilence_end: 2\nsilence_end: 4\n", 9.0, {}},
      // An end without a pending start is ignored; a negative start is not a start.
      {"silence_end: 1\nsilence_start: -0.5\nsilence_end: 1.5\n", {}, {}},
      // A start beyond the duration is dropped.
      {"silence_start: 9.5\n", 9.0, {}},
      // Timestamps printed with an exponent keep their value.
      {"silence_start: 5e-05\nsilence_end: 0.5\n", {}, {{5e-05, 0.5}}},
      {"silence_start: 1.5\r\nsilence_end: 2.5\r\n", {}, {{1.5, 2.5}}},
      // Numbers beyond a double read as the float conversion gives them: infinity, or zero.
      {"silence_start: 1e400\nsilence_end: 2\n", {}, {}},
      {"silence_start: 1e-400\nsilence_end: 1e400\n", {}, {{0.0, HUGE_VAL}}},
      {"silence_start: 0.5\n", HUGE_VAL, {{0.5, HUGE_VAL}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_silence_ranges(c.log, c.duration), c.expected) << c.log;
}

TEST(DurationLog, HoursMinutesSeconds) {
  // 1 * 3600 + 2 * 60 + 3.25 = 3723.25.
  EXPECT_EQ(parse_duration_seconds("  Duration: 01:02:03.25, start: 0"), 3723.25);
  EXPECT_EQ(parse_duration_seconds("  Duration: N/A, bitrate: N/A"), std::nullopt);
}

TEST(VolumeLog, CapturedAndEdgeValues) {
  EXPECT_EQ(parse_volume_stats(fixture_log("volumedetect.log")), (Json{{"max", -18.1}, {"mean", -22.2}}));
  // A level of minus infinity, in either spelling, becomes the finite floor -91.0, so later
  // arithmetic and JSON output have a number to work with.
  EXPECT_EQ(parse_volume_stats("max_volume: -inf dB\nmean_volume: -Inf dB\n"),
            (Json{{"max", -91.0}, {"mean", -91.0}}));
  // This log has a maximum but no mean; the result is nothing at all, not a half-filled pair.
  EXPECT_EQ(parse_volume_stats("[Parsed_volumedetect_0 @ 0x1] max_volume: -5.0 dB\n"), std::nullopt);
}

TEST(EburLog, MomentaryValuesInOrderWithoutInfinities) {
  std::vector<double> values = parse_momentary_loudness(fixture_log("ebur128.log"));
  // Has to stop the test on a mismatch, because front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(values.size(), 16u);
  EXPECT_EQ(values.front(), -120.7);
  EXPECT_EQ(values.back(), -21.7);
  // "M:" inside another word ("TM:") is not a momentary value; -inf is skipped.
  EXPECT_EQ(parse_momentary_loudness("t: 1 M: -inf S: -3 TM: -4 M:-20.5\n"), (std::vector<double>{-20.5}));
}

TEST(AutoParams, PercentileAndDerivations) {
  EXPECT_EQ(percentile({}, 0.5), std::nullopt);
  // Fractions outside 0 to 1 act as the nearest bound: -1 gives the smallest value and 2 the
  // largest. The input is unsorted on purpose.
  EXPECT_EQ(percentile({3, 1, 2}, -1), 1.0);
  EXPECT_EQ(percentile({3, 1, 2}, 2), 3.0);
  // Sorted, the values are 0, 10, 20, 30. Position 0.5 * 3 = 1.5 lies halfway between 10 and 20,
  // hence 15.
  EXPECT_DOUBLE_EQ(*percentile({10, 0, 20, 30}, 0.5), 15.0);

  // The gap between maximum and mean picks the wording: 15 dB here is high, 2 dB below is low and
  // 8 dB is moderate. The threshold lands 6 dB under the mean in this case and 5 dB under it in
  // the low one.
  Json high = calculate_auto_params(Json{{"mean", -20.0}, {"max", -5.0}});
  EXPECT_DOUBLE_EQ(high["thresholdDb"].get<double>(), -26.0);
  EXPECT_EQ(high["logic"], "High dynamic range detected.");
  EXPECT_EQ(high["minSilenceMs"], 350.0);
  Json low = calculate_auto_params(Json{{"mean", -10.0}, {"max", -8.0}});
  EXPECT_EQ(low["thresholdDb"], -15.0);
  EXPECT_EQ(low["logic"], "Low dynamic range detected.");
  EXPECT_EQ(calculate_auto_params(Json{{"mean", -30.0}, {"max", -22.0}})["logic"],
            "Moderate dynamic range detected.");
  // Missing levels are not an error; the threshold falls back to -30.
  EXPECT_EQ(calculate_auto_params(Json::object())["thresholdDb"], -30.0);

  EXPECT_EQ(calculate_auto_params_from_distribution({}), std::nullopt);
  EXPECT_EQ((*calculate_auto_params_from_distribution({-8, -8, -8}))["thresholdDb"], -15.0);
  // Sorted: -70, -60, -50, -50. Interpolated as above, 0.3 falls at position 0.9, which is -61,
  // and 0.97 at position 2.91, which is -50. The expected -40 lies above both, so it cannot be a
  // point between the two percentiles.
  Json quiet = *calculate_auto_params_from_distribution({-50, -60, -70, -50});
  EXPECT_EQ(quiet["thresholdDb"], -40.0);
  EXPECT_EQ(quiet["sampleCount"], 4);
  EXPECT_EQ(quiet["method"], "ebur128");
  EXPECT_EQ(quiet["percentiles"], (Json{{"noiseFloor", 0.3}, {"speechLevel", 0.97}}));
}

TEST(SilenceFilter, ShortestDecimalsWithAPoint) {
  EXPECT_EQ(build_silence_filter(-30.0, 0.3), "silencedetect=noise=-30.0dB:d=0.3");
  EXPECT_EQ(build_silence_filter(-26.5, 0.35), "silencedetect=noise=-26.5dB:d=0.35");
  // The integer -40 still gets its point, and 1e-05 is spelled out in positional digits instead of
  // an exponent.
  EXPECT_EQ(build_silence_filter(-40, 1e-05), "silencedetect=noise=-40.0dB:d=0.00001");
}

// Writes a script that records its arguments, standing in for ffmpeg to show the exact vector.
fs::path write_recording_ffmpeg(const fs::path& dir) {
  fs::path script = dir / "ffmpeg";
  // Arguments go to stdout, one per line, and the two volume lines to stderr, so a loudness
  // analysis run against this script also succeeds, with mean -20 and max -5. The temporary stream
  // closes at the end of the statement, so the script is complete before anything starts it.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                           "echo 'mean_volume: -20.0 dB' >&2\necho 'max_volume: -5.0 dB' >&2\n";
  // Without the execute bit the script could not be started, and find_ffmpeg would pass over it.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(FfmpegArguments, WindowsAreClampedAndWrittenWithThreeDecimals) {
  common::TempDir dir;
  const std::string ffmpeg = write_recording_ffmpeg(dir.path()).string();
  // The start of -3 is raised to 0 and the length of 0.001 to 0.020, both visible in the recorded
  // arguments.
  EXPECT_EQ(run_silencedetect_window(ffmpeg, "in.wav", -3, 0.001, -30, 0.3).out,
            "-hide_banner\n-nostdin\n-ss\n0.000\n-t\n0.020\n-i\nin.wav\n-af\n"
            "silencedetect=noise=-30.0dB:d=0.3\n-f\nnull\n-\n");
  EXPECT_EQ(extract_audio_segment(ffmpeg, "in.wav", 19.4, 20.0, "out.wav").out,
            "-y\n-hide_banner\n-nostdin\n-ss\n19.4\n-t\n20.0\n-i\nin.wav\n-vn\n-ac\n1\n-f\nwav\nout.wav\n");
  // Times that would print in exponent form are written with positional digits.
  EXPECT_EQ(
      extract_audio_segment(ffmpeg, "in.wav", 3e-05, 1e-05, "out.wav").out,
      "-y\n-hide_banner\n-nostdin\n-ss\n0.00003\n-t\n0.00001\n-i\nin.wav\n-vn\n-ac\n1\n-f\nwav\nout.wav\n");
  // A name that FFmpeg would read as a protocol URL is passed as a plain file.
  EXPECT_EQ(
      extract_audio_segment(ffmpeg, "concat:a.wav|b.wav", 0.0, 1.5, "http:out.wav").out,
      "-y\n-hide_banner\n-nostdin\n-ss\n0.0\n-t\n1.5\n-i\nfile:concat:a.wav|b.wav\n-vn\n-ac\n1\n-f\nwav\n"
      "file:http:out.wav\n");
  // The colon comes after a slash here, so the name cannot be taken for a protocol and gets no
  // prefix.
  EXPECT_EQ(run_silencedetect(ffmpeg, "./x:y.wav", -30, 0.3).out.find("file:"), std::string::npos);
  // The levels are the ones the script prints; the start is rounded to six decimals, 1.23456789 to
  // 1.234568.
  Json window = analyze_loudness_window(ffmpeg, "in.wav", 1.23456789, 2.0);
  EXPECT_EQ(window, (Json{{"max", -5.0}, {"mean", -20.0}, {"startSec", 1.234568}, {"durationSec", 2.0}}));
}

TEST(FfmpegLimits, ScaleWithTheAudioAndEndAStuckChild) {
  EXPECT_EQ(*ffmpeg_limits(std::nullopt).total_seconds, kFfmpegBaseSeconds);
  EXPECT_EQ(*ffmpeg_limits(600.0).total_seconds, kFfmpegBaseSeconds + 600.0 * kFfmpegSecondsPerAudioSecond);
  // A negative duration must not shorten the limit below the base.
  EXPECT_EQ(*ffmpeg_limits(-1.0).total_seconds, kFfmpegBaseSeconds);
  // The stall limit stays the same for long audio, because it measures silence on the output and
  // not the work left.
  EXPECT_EQ(*ffmpeg_limits(600.0).stall_seconds, kFfmpegStallSeconds);

  common::TempDir dir;
  const fs::path stuck = dir.path() / "ffmpeg";
  // Prints one line and then hangs. exec replaces the shell with sleep, so ending the child ends
  // the sleeper itself and leaves no grandchild holding the pipes open.
  std::ofstream(stuck) << "#!/bin/sh\necho 'Duration: 00:00:01.00, start: 0' >&2\nexec sleep 30\n";
  fs::permissions(stuck, fs::perms::owner_all);
  common::ProcessLimits limits;
  // The total limit is far away, so the stall limit has to fire first. The pattern accepts 0.3 to
  // 0.9 s for slow machines.
  limits.stall_seconds = 0.3;
  limits.total_seconds = 20.0;
  EXPECT_THAT(
      [&] {
        run_ffmpeg(stuck.string(), {"-i", "in.wav"}, limits);
      },
      testing::ThrowsMessage<std::runtime_error>(
          testing::MatchesRegex(R"(FFmpeg timed out after 0\.[3-9] s \(no output for 0\.3 s\))")));
  // With the stall limit off only the total can fire. The pattern must match the whole message, so
  // the text about missing output has to be absent.
  limits.stall_seconds.reset();
  limits.total_seconds = 0.4;
  EXPECT_THAT(
      [&] {
        run_ffmpeg(stuck.string(), {"-i", "in.wav"}, limits);
      },
      testing::ThrowsMessage<std::runtime_error>(
          testing::MatchesRegex(R"(FFmpeg timed out after 0\.[4-9] s)")));
}

TEST(FindFfmpeg, ExplicitPathThenSearchPath) {
  common::TempDir dir;
  fs::path script = write_recording_ffmpeg(dir.path());
  EXPECT_EQ(find_ffmpeg(script.string()), script.string());

  // A missing, a non-executable or a directory path is skipped and the search goes on.
  fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "not a program";
  // The directory itself is in the list because directories usually carry the execute bit, which a
  // check of permissions alone would accept. The fallback needs an ffmpeg that the search can find
  // on the machine.
  for (const fs::path& bad : {dir.path() / "missing", plain, dir.path()}) {
    auto found = find_ffmpeg(bad.string());
    ASSERT_TRUE(found.has_value()) << bad;
    EXPECT_NE(*found, bad.string());
    EXPECT_EQ(fs::path(*found).filename(), "ffmpeg");
  }
}

TEST(FfmpegProbes, RealFfmpegOnToneAndSilence) {
  common::TempDir dir;
  const fs::path wav = dir.path() / "mix.wav";
  // True means tone. The pieces add up to 10 s, with silence at 0 to 1.2 and at 5 to 6.
  test::make_tone_silence_wav(wav, {{false, 1.2}, {true, 3.8}, {false, 1.0}, {true, 4.0}});
  const std::string ffmpeg = *find_ffmpeg(std::nullopt);

  auto proc = run_silencedetect(ffmpeg, wav.string(), -30.0, 0.3);
  ASSERT_EQ(proc.exit_code, 0);
  auto duration = parse_duration_seconds(proc.err);
  ASSERT_TRUE(duration.has_value());
  EXPECT_NEAR(*duration, 10.0, 0.01);
  expect_ranges_near(parse_silence_ranges(proc.err, duration), {{0, 1.2}, {5, 6}}, 0.005);

  auto window = run_silencedetect_window(ffmpeg, wav.string(), 4.0, 3.0, -30.0, 0.3);
  ASSERT_EQ(window.exit_code, 0);
  // Times in a window log count from the window's start: cut at 4.0, the silence at 5 to 6 reads
  // as 1 to 2.
  expect_ranges_near(parse_silence_ranges(window.err, 3.0), {{1, 2}}, 0.005);

  Json volume = analyze_loudness(ffmpeg, wav.string());
  EXPECT_NEAR(volume["max"].get<double>(), -18.1, 0.5);  // the sine's peak
  EXPECT_LT(volume["mean"].get<double>(), volume["max"].get<double>());
  // The first second is wholly silent, so the maximum is the -91 floor.
  Json quiet = analyze_loudness_window(ffmpeg, wav.string(), 0.0, 1.0);
  EXPECT_EQ(quiet["max"], -91.0);

  std::vector<double> momentary = analyze_loudness_distribution(ffmpeg, wav.string());
  // 10 s would give about 100 values; the bound leaves some slack.
  EXPECT_GE(momentary.size(), 90u);  // one value per 100 ms

  const fs::path piece = dir.path() / "piece.wav";
  auto extracted = extract_audio_segment(ffmpeg, wav.string(), 5.0, 1.0, piece.string());
  ASSERT_EQ(extracted.exit_code, 0);
  auto piece_probe = run_silencedetect(ffmpeg, piece.string(), -30.0, 0.3);
  // The fourth argument is a length, not an end time: 5.0 and 1.0 must give a file of 1 s.
  EXPECT_NEAR(*parse_duration_seconds(piece_probe.err), 1.0, 0.01);
}

TEST(FfmpegProbes, FailuresCarryTheirTexts) {
  common::TempDir dir;
  const fs::path text = dir.path() / "notes.txt";
  std::ofstream(text) << "not audio";
  const std::string ffmpeg = *find_ffmpeg(std::nullopt);
  // The silencedetect runner hands a failed exit code back to the caller, while the loudness
  // functions below turn it into an exception that names their filter.
  EXPECT_NE(run_silencedetect(ffmpeg, text.string(), -30, 0.3).exit_code, 0);
  EXPECT_THAT([&] { analyze_loudness(ffmpeg, text.string()); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StartsWith("FFmpeg volumedetect failed with code ")));
  EXPECT_THAT([&] { analyze_loudness_window(ffmpeg, text.string(), 0, 1); },
              testing::ThrowsMessage<std::runtime_error>(
                  testing::StartsWith("FFmpeg volumedetect(window) failed with code ")));
  EXPECT_THAT(
      [&] { analyze_loudness_distribution(ffmpeg, text.string()); },
      testing::ThrowsMessage<std::runtime_error>(testing::StartsWith("FFmpeg ebur128 failed with code ")));
  // A program that cannot be started at all does throw here, unlike one that starts and fails.
  EXPECT_THROW(run_silencedetect((dir.path() / "no-ffmpeg").string(), text.string(), -30, 0.3),
               std::runtime_error);
}

}  // namespace
}  // namespace sonotrim::analysis
