#pragma once
// Running FFmpeg as a child: locating the executable, the time and stall limits of every run, the
// "file:" form of input paths, the length FFmpeg reports and the decode to 16 kHz mono.
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace sonotrim::common {

// Time limits of every FFmpeg child: a base allowance plus a share of the audio's length (FFmpeg
// decodes audio far faster than real time), and a stall limit for a child that prints nothing
// (FFmpeg reports progress every half second while it works).
inline constexpr double kFfmpegBaseSeconds = 120.0;
inline constexpr double kFfmpegSecondsPerAudioSecond = 0.5;
inline constexpr double kFfmpegLongestAudioSeconds = 48.0 * 3600.0;
inline constexpr double kFfmpegStallSeconds = 60.0;
ProcessLimits ffmpeg_limits(std::optional<double> audio_seconds);
// "FFmpeg timed out after 61.2 s" with " (no output for 60.0 s)" when the stall limit tripped.
std::string ffmpeg_timeout_message(const ProcessResult& result, const ProcessLimits& limits);
// Runs FFmpeg with the arguments under the limits; the texts are decoded as UTF-8 with invalid
// bytes replaced. Throws the timeout message when a limit trips (the child is killed).
ProcessResult run_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args,
                         const ProcessLimits& limits);

// The first candidate that is an existing executable regular file: the explicit path, then the
// files beside this executable (ffmpeg/ffmpeg.exe, ../bin/ffmpeg.exe, ../bin/ffmpeg,
// ../bin/win/ffmpeg.exe), then "ffmpeg" in each folder of PATH.
std::optional<std::string> find_ffmpeg(const std::optional<std::string>& explicit_path);

// The limits of a run over a whole input: they grow with the length FFmpeg prints in its
// "Duration:" line.
ProcessLimits ffmpeg_whole_input_limits();

// A path as FFmpeg must be given it: with the "file:" protocol when its first component holds a colon.
std::string file_arg(const std::string& path);

// What to tell a user whose machine has no FFmpeg.
inline constexpr const char* kFfmpegNotFoundMessage =
    "FFmpeg not found: install FFmpeg (for example \"apt install ffmpeg\") or give its path as the "
    "payload's ffmpegPath";

// Log parsers (standard-error texts of the probes above).
std::optional<double> parse_duration_seconds(const std::string& log);

// The input's audio as FFmpeg described it: whether it read the input at all, its audio streams
// ("0:1" …) and the one it took for the filter (FFmpeg takes one audio stream unless told more).
struct InputAudio {
  bool input_read = false;
  std::vector<std::string> streams;
  std::string used;
};
InputAudio parse_input_audio(const std::string& log);

// The whole input as a 16 kHz mono 16-bit PCM WAV; the caller checks the exit code.
ProcessResult decode_mono_16k_wav(const std::string& ffmpeg, const std::string& input,
                                  const std::string& output_path);

}  // namespace sonotrim::common
