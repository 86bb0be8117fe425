#pragma once
// Every measurement taken from FFmpeg: locating the executable, the exact probe command lines,
// the log parsers and the automatic silence parameters derived from loudness.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "sonotrim/ranges.hpp"

namespace sonotrim::analysis {

// Time limits of every FFmpeg child: a base allowance plus a share of the audio's length (FFmpeg
// decodes audio far faster than real time), and a stall limit for a child that prints nothing
// (FFmpeg reports progress every half second while it works).
inline constexpr double kFfmpegBaseSeconds = 120.0;
inline constexpr double kFfmpegSecondsPerAudioSecond = 0.5;
inline constexpr double kFfmpegLongestAudioSeconds = 48.0 * 3600.0;
inline constexpr double kFfmpegStallSeconds = 60.0;
common::ProcessLimits ffmpeg_limits(std::optional<double> audio_seconds);
// "FFmpeg timed out after 61.2 s" with " (no output for 60.0 s)" when the stall limit tripped.
std::string ffmpeg_timeout_message(const common::ProcessResult& result, const common::ProcessLimits& limits);
// Runs FFmpeg with the arguments under the limits; the texts are decoded as UTF-8 with invalid
// bytes replaced. Throws the timeout message when a limit trips (the child is killed).
common::ProcessResult run_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args,
                                 const common::ProcessLimits& limits);

// The first candidate that is an existing executable regular file: the explicit path, then the
// files beside this executable (ffmpeg/ffmpeg.exe, ../bin/ffmpeg.exe, ../bin/ffmpeg,
// ../bin/win/ffmpeg.exe), then "ffmpeg" in each folder of PATH.
std::optional<std::string> find_ffmpeg(const std::optional<std::string>& explicit_path);

// "silencedetect=noise={threshold}dB:d={seconds}" with the shortest round-trip decimals.
std::string build_silence_filter(double threshold_db, double min_silence_sec);

// The probes: each runs FFmpeg once and gives the finished process (exit code and both texts,
// decoded as UTF-8 with invalid bytes replaced). Throws when FFmpeg cannot be started.
common::ProcessResult run_silencedetect(const std::string& ffmpeg, const std::string& input,
                                        double threshold_db, double min_silence_sec);
// Window start is raised to at least 0.0 and its length to at least 0.02 (non-finite values
// take 0.0 and 0.1); both are written with three decimals.
common::ProcessResult run_silencedetect_window(const std::string& ffmpeg, const std::string& input,
                                               double start, double duration, double threshold_db,
                                               double min_silence_sec);
// Mono WAV of [start, start + duration); the caller checks the exit code.
common::ProcessResult extract_audio_segment(const std::string& ffmpeg, const std::string& input, double start,
                                            double duration, const std::string& output_path);

// The first `duration` seconds (all when absent) decoded to mono 16-bit little-endian PCM at
// `sample_rate` on standard output; the caller checks the exit code. Standard output is left as
// raw bytes, standard error is decoded as UTF-8 with invalid bytes replaced.
common::ProcessResult decode_pcm16_mono(const std::string& ffmpeg, const std::string& input, int sample_rate,
                                        std::optional<double> duration);
// The whole input as a 16 kHz mono 16-bit PCM WAV; the caller checks the exit code.
common::ProcessResult decode_mono_16k_wav(const std::string& ffmpeg, const std::string& input,
                                          const std::string& output_path);

// {max, mean} in dB from volumedetect. Throws "FFmpeg volumedetect failed with code {0}" or
// "FFmpeg volumedetect did not return loudness stats".
Json analyze_loudness(const std::string& ffmpeg, const std::string& input);
// {max, mean, startSec, durationSec}; a non-zero exit throws
// "FFmpeg volumedetect(window) failed with code {0}".
Json analyze_loudness_window(const std::string& ffmpeg, const std::string& input, double start,
                             double duration);
// Momentary loudness values (ebur128 "M:"), "-inf" skipped. Throws
// "FFmpeg ebur128 failed with code {0}" or "FFmpeg ebur128 did not return momentary loudness values".
std::vector<double> analyze_loudness_distribution(const std::string& ffmpeg, const std::string& input);

// Log parsers (standard-error texts of the probes above).
std::optional<double> parse_duration_seconds(const std::string& log);
Ranges parse_silence_ranges(const std::string& log, std::optional<double> duration);
// {max, mean} or nothing when either value is missing.
std::optional<Json> parse_volume_stats(const std::string& log);
std::vector<double> parse_momentary_loudness(const std::string& log);

// Linear-interpolated percentile of the sorted values; nothing for an empty list.
std::optional<double> percentile(std::vector<double> values, double p);
// {thresholdDb, minSilenceMs, inPaddingMs, outPaddingMs, logic} from {mean, max}.
Json calculate_auto_params(const Json& statistics);
// The ebur128 parameter record, or nothing for an empty list.
std::optional<Json> calculate_auto_params_from_distribution(const std::vector<double>& values);

}  // namespace sonotrim::analysis
