#pragma once
// Every measurement taken from FFmpeg: locating the executable, the exact probe command lines,
// the log parsers and the automatic silence parameters derived from loudness.
#include <optional>
#include <string>
#include <vector>

#include "analysis/ranges.hpp"
#include "common/ffmpeg.hpp"
#include "common/json.hpp"
#include "common/mono_source.hpp"
#include "common/process.hpp"

namespace sonotrim::analysis {

// Running and locating FFmpeg, and the once-decoded mono copy of a mixdown, live in common (the
// speech adapter below this package uses them too).
using common::decode_mono_16k_wav;
using common::ffmpeg_limits;
using common::ffmpeg_timeout_message;
using common::file_arg;
using common::find_ffmpeg;
using common::is_mono_pcm_wav;
using common::kFfmpegBaseSeconds;
using common::kFfmpegLongestAudioSeconds;
using common::kFfmpegSecondsPerAudioSecond;
using common::kFfmpegStallSeconds;
using common::mono_source;
using common::MonoSource;
using common::parse_duration_seconds;
using common::reset_mono_sources;
using common::run_ffmpeg;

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

// The first `duration` seconds (all when absent) decoded to mono 16-bit little-endian PCM at
// `sample_rate` on standard output; the caller checks the exit code. Standard output is left as
// raw bytes, standard error is decoded as UTF-8 with invalid bytes replaced.
common::ProcessResult decode_pcm16_mono(const std::string& ffmpeg, const std::string& input, int sample_rate,
                                        std::optional<double> duration);

}  // namespace sonotrim::analysis
