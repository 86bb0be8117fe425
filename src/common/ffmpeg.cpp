/*
 * Finds an FFmpeg executable, runs it under time limits and reads facts out of its log. Runs go
 * through run_ffmpeg, which turns a tripped limit into an exception but hands a failing exit code
 * back to the caller. For a whole input the length is not known beforehand, so the total limit is
 * worked out from the child's error output while it runs, using the same duration parser that is
 * offered to callers.
 */
#include "common/ffmpeg.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace sonotrim::common {
namespace fs = std::filesystem;
namespace {

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // Folders usually carry the execute bit too, so access alone would accept a folder named ffmpeg.
  if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// FFmpeg reads "name:rest" as a protocol URL (concat:, http:, pipe:, ...). A file path whose first
// component holds a colon is passed with the "file:" protocol so that it is always read as a file.
std::string file_arg(const std::string& path) {
  const std::size_t colon = path.find(':');
  // "take:1/a.wav" becomes "file:take:1/a.wav", while "/music/a:b.wav" stays as it is because a
  // slash comes before the colon. Without a slash, find gives npos, which is larger than the
  // colon's position, so the prefix is added.
  if (colon == std::string::npos || path.find('/') < colon) return path;
  return "file:" + path;
}

ProcessLimits ffmpeg_limits(std::optional<double> audio_seconds) {
  ProcessLimits limits;
  // One hour of audio gets 120 + 0.5 * 3600 = 1920 s. A missing, non-finite or non-positive length
  // leaves the base allowance, and the cap keeps an absurd length from lifting the limit without
  // bound.
  double total = kFfmpegBaseSeconds;
  if (audio_seconds && std::isfinite(*audio_seconds) && *audio_seconds > 0.0)
    total += kFfmpegSecondsPerAudioSecond * std::min(*audio_seconds, kFfmpegLongestAudioSeconds);
  limits.total_seconds = total;
  limits.stall_seconds = kFfmpegStallSeconds;
  return limits;
}

std::string ffmpeg_timeout_message(const ProcessResult& result, const ProcessLimits& limits) {
  std::string message = "FFmpeg timed out after " + format_fixed(result.elapsed_seconds, 1) + " s";
  if (result.stalled && limits.stall_seconds)
    message += " (no output for " + format_fixed(*limits.stall_seconds, 1) + " s)";
  return message;
}

ProcessResult run_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args,
                         const ProcessLimits& limits) {
  args.insert(args.begin(), ffmpeg);
  ProcessResult result = run_process(args, limits);
  if (result.timed_out) throw std::runtime_error(ffmpeg_timeout_message(result, limits));
  result.out = sanitize_utf8(result.out);
  result.err = sanitize_utf8(result.err);
  return result;
}

// An explicit path that is not an executable file is no error; the search simply goes on to the
// other places.
std::optional<std::string> find_ffmpeg(const std::optional<std::string>& explicit_path) {
  std::vector<fs::path> candidates;
  if (explicit_path && !explicit_path->empty()) candidates.emplace_back(*explicit_path);
  const fs::path own_dir = executable_dir();
  // With an empty folder the candidates below would become relative paths, looked up from the
  // current directory.
  if (!own_dir.empty()) {
    candidates.push_back(own_dir / "ffmpeg" / "ffmpeg.exe");
    candidates.push_back(own_dir / ".." / "bin" / "ffmpeg.exe");
    candidates.push_back(own_dir / ".." / "bin" / "ffmpeg");
    candidates.push_back(own_dir / ".." / "bin" / "win" / "ffmpeg.exe");
  }
  for (const fs::path& candidate : candidates) {
    if (is_executable_file(candidate)) return candidate.string();
  }
  if (auto path = env("PATH")) {
    for (const std::string& folder : split(*path, ":")) {
      // An empty PATH entry conventionally means the current directory; it is skipped here.
      if (folder.empty()) continue;
      fs::path candidate = fs::path(folder) / "ffmpeg";
      if (is_executable_file(candidate)) return candidate.string();
    }
  }
  return std::nullopt;
}

// Whole-input probes learn the input's length from FFmpeg's own "Duration:" line.
ProcessLimits ffmpeg_whole_input_limits() {
  ProcessLimits limits = ffmpeg_limits(std::nullopt);
  // Gives nothing until a duration can be parsed. "Duration: N/A" holds no digits and so never
  // changes the limit.
  limits.total_from_err = [](const std::string& err) -> std::optional<double> {
    if (err.find("Duration:") == std::string::npos) return std::nullopt;
    const auto duration = parse_duration_seconds(err);
    if (!duration) return std::nullopt;
    return ffmpeg_limits(*duration).total_seconds;
  };
  return limits;
}

std::optional<double> parse_duration_seconds(const std::string& log) {
  static const Regex re(R"(Duration:\s+(\d+):(\d+):(\d+(?:\.\d+)?))");
  RegexMatch m;
  if (!re.search(log, &m)) return std::nullopt;
  // "Duration: 01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5 seconds.
  return std::strtod(m.groups[1].c_str(), nullptr) * 3600.0 +
         std::strtod(m.groups[2].c_str(), nullptr) * 60.0 + std::strtod(m.groups[3].c_str(), nullptr);
}

InputAudio parse_input_audio(const std::string& log) {
  // In "Stream #0:1[0x2](eng): Audio: aac" the groups are "0:1" and "Audio"; the part between them
  // may hold an id and a language but no colon.
  static const Regex stream_re(R"(^\s*Stream #(\d+:\d+)[^:]*: (\w+):)");
  static const Regex mapping_re(R"(^\s*Stream #(\d+:\d+) -> #\d+:\d+)");
  InputAudio audio;
  // True between the "Stream mapping:" heading and the next output or prompt line. It tells lines
  // that describe a stream from lines that map one, since both begin with "Stream #".
  bool mapping = false;
  std::size_t begin = 0;
  while (begin <= log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    RegexMatch m;
    if (line.rfind("Input #", 0) == 0) {
      audio.input_read = true;
    } else if (line.rfind("Stream mapping:", 0) == 0) {
      mapping = true;
    } else if (line.rfind("Output #", 0) == 0 || line.rfind("Press [q]", 0) == 0) {
      mapping = false;
    } else if (!mapping && audio.input_read && stream_re.search(line, &m) && m.groups[2] == "Audio") {
      if (std::find(audio.streams.begin(), audio.streams.end(), m.groups[1]) == audio.streams.end())
        audio.streams.push_back(m.groups[1]);
    } else if (mapping && audio.used.empty() && mapping_re.search(line, &m) &&
               std::find(audio.streams.begin(), audio.streams.end(), m.groups[1]) != audio.streams.end()) {
      // The first mapped stream already listed as audio wins, so a mapped video stream is passed
      // over. "Stream #0:1 -> #0:0" gives "0:1".
      audio.used = m.groups[1];
    }
    if (end == log.size()) break;
  }
  return audio;
}

ProcessResult decode_mono_16k_wav(const std::string& ffmpeg, const std::string& input,
                                  const std::string& output_path) {
  // The -y option overwrites an existing output without asking, -nostdin keeps FFmpeg from reading
  // the terminal, and -vn leaves out video such as cover art.
  return run_ffmpeg(ffmpeg,
                    {"-y", "-hide_banner", "-nostdin", "-i", file_arg(input), "-vn", "-ac", "1", "-ar",
                     "16000", "-c:a", "pcm_s16le", "-f", "wav", file_arg(output_path)},
                    ffmpeg_whole_input_limits());
}

}  // namespace sonotrim::common
