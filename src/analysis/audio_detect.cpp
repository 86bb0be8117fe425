/*
 * Runs FFmpeg to find silences, measure loudness and extract audio, and turns the logs it prints
 * into time ranges, level figures and detection parameters. The runners build an argument list and
 * a time limit fitted to the window or the whole input; the parsers need only the log text, so
 * they also work without a process. The loudness runners throw when FFmpeg fails or prints no
 * figures, while the silence and extraction runners return the process result, whose exit code the
 * caller has to check. The measured levels then go to one of the two parameter calculations, which
 * derive a silence threshold from them.
 */
#include "analysis/audio_detect.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace sonotrim::analysis {
namespace fs = std::filesystem;
namespace {

// A decimal number or "-inf" as FFmpeg prints loudness values.
constexpr const char* kLoudnessNumber = R"((-?\d+(?:\.\d+)?|-[iI]nf))";
// FFmpeg prints timestamps with "%.6g", which switches to an exponent for tiny values.
constexpr const char* kUnsignedTime = R"((\d+(?:\.\d+)?(?:[eE][-+]?\d+)?))";

// Splits at \n, \r\n and \r: FFmpeg ends progress lines with a bare carriage return.
std::vector<std::string_view> log_lines(const std::string& log) {
  // The views point into log, so that string has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n' || log[i] == '\r') {
      lines.emplace_back(log.data() + begin, i - begin);
      // A \r\n pair counts as one line end; without the skip it would add an empty line.
      // "a\r\nb\rc" gives a, b and c.
      if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ++i;
      begin = i + 1;
    }
  }
  // Keeps a last line that has no line end. A log that ends in one adds no empty line.
  if (begin < log.size()) lines.emplace_back(log.data() + begin, log.size() - begin);
  return lines;
}

// A number too large or too small for a double reads as infinity or zero, as the float conversion
// does; only a text that is not a number at all fails.
double parse_double(const std::string& text) {
  double value = 0.0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value untouched when the number is out of range, so strtod supplies the
  // result: "1e999" gives infinity and "1e-999" gives zero.
  if (result.ec == std::errc::result_out_of_range && result.ptr == text.data() + text.size())
    return std::strtod(text.c_str(), nullptr);
  if (result.ec != std::errc()) throw std::runtime_error("could not convert string to float: '" + text + "'");
  return value;
}

double loudness_value(const std::string& text) {
  // A reading of "-inf" becomes a finite floor, which keeps the later arithmetic on mean and max
  // finite; infinity minus infinity would give NaN.
  if (text.size() == 4 && text[0] == '-' && (text[1] == 'i' || text[1] == 'I')) return -91.0;
  return parse_double(text);
}

// Shortest decimal form that reads back, with at least one digit after the point.
std::string shortest_decimal(double value) {
  char buf[512];
  // Fixed format without a precision gives the shortest digits that read back, with no exponent:
  // 0.00003 stays "0.00003", and -30 becomes "-30" and then "-30.0". The buffer is large because
  // very small or large doubles need over 300 characters in this form.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A negative, NaN or infinite start becomes 0, the beginning of the input.
double window_start(double start) {
  return std::isfinite(start) ? std::max(0.0, start) : 0.0;
}
// Keeps the window at 20 ms or longer, so a zero or negative length still decodes something. NaN
// and infinity give 0.1 s.
double window_length(double duration) {
  return std::isfinite(duration) ? std::max(0.02, duration) : 0.1;
}

// The exit code is checked first, so a failed run is reported as such and not as missing figures.
// FFmpeg logs the figures to standard error, hence proc.err.
Json volume_stats_or_throw(const common::ProcessResult& proc, const char* failure_prefix) {
  if (proc.exit_code != 0) {
    throw std::runtime_error(std::string(failure_prefix) + " failed with code " +
                             std::to_string(proc.exit_code));
  }
  auto stats = parse_volume_stats(proc.err);
  if (!stats) throw std::runtime_error("FFmpeg volumedetect did not return loudness stats");
  return *stats;
}

}  // namespace

// Takes the minimum length in seconds, not milliseconds: -30 and 0.3 give
// "silencedetect=noise=-30.0dB:d=0.3".
std::string build_silence_filter(double threshold_db, double min_silence_sec) {
  return "silencedetect=noise=" + shortest_decimal(threshold_db) +
         "dB:d=" + shortest_decimal(min_silence_sec);
}

// The null output discards the decoded audio, as the result is the log on standard error. -nostdin
// keeps FFmpeg from reading the standard input of this process.
common::ProcessResult run_silencedetect(const std::string& ffmpeg, const std::string& input,
                                        double threshold_db, double min_silence_sec) {
  return run_ffmpeg(ffmpeg,
                    {"-hide_banner", "-nostdin", "-i", file_arg(input), "-af",
                     build_silence_filter(threshold_db, min_silence_sec), "-f", "null", "-"},
                    common::ffmpeg_whole_input_limits());
}

// With -ss and -t before -i, FFmpeg seeks in the input and decodes only the window. The logged
// times then count from the window's start, so a caller that needs input times has to add it.
common::ProcessResult run_silencedetect_window(const std::string& ffmpeg, const std::string& input,
                                               double start, double duration, double threshold_db,
                                               double min_silence_sec) {
  return run_ffmpeg(ffmpeg,
                    {"-hide_banner", "-nostdin", "-ss", common::format_fixed(window_start(start), 3), "-t",
                     common::format_fixed(window_length(duration), 3), "-i", file_arg(input), "-af",
                     build_silence_filter(threshold_db, min_silence_sec), "-f", "null", "-"},
                    ffmpeg_limits(window_length(duration)));
}

// Writes the section as a mono WAV file and replaces an existing output because of -y. Start and
// duration are passed on unclamped, unlike in the window functions; a duration that is not
// positive and finite only leaves the time limit without a length to go by.
common::ProcessResult extract_audio_segment(const std::string& ffmpeg, const std::string& input, double start,
                                            double duration, const std::string& output_path) {
  // Positional digits: FFmpeg rejects exponent forms such as 3e-05 as a time.
  return run_ffmpeg(
      ffmpeg,
      {"-y", "-hide_banner", "-nostdin", "-ss", shortest_decimal(start), "-t", shortest_decimal(duration),
       "-i", file_arg(input), "-vn", "-ac", "1", "-f", "wav", file_arg(output_path)},
      ffmpeg_limits(std::isfinite(duration) && duration > 0.0 ? std::optional<double>(duration)
                                                              : std::nullopt));
}

common::ProcessResult decode_pcm16_mono(const std::string& ffmpeg, const std::string& input, int sample_rate,
                                        std::optional<double> duration) {
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostdin"};
  // Only a positive, finite duration limits the decoding; otherwise no -t is given and the whole
  // input is read.
  if (duration && std::isfinite(*duration) && *duration > 0.0) {
    args.insert(args.end(), {"-t", shortest_decimal(*duration)});
  }
  // The output is bare 16-bit little-endian samples without a header, so the caller must remember
  // the rate: at 16000 Hz one second is 32000 bytes.
  args.insert(args.end(), {"-i", file_arg(input), "-vn", "-ac", "1", "-ar", std::to_string(sample_rate), "-f",
                           "s16le", "-acodec", "pcm_s16le", "pipe:1"});
  // Standard output is raw PCM here, so run_ffmpeg (which cleans both streams as text) is not used.
  const common::ProcessLimits limits =
      duration ? ffmpeg_limits(duration) : common::ffmpeg_whole_input_limits();
  common::ProcessResult result = common::run_process(args, limits);
  // A timeout throws, as the output would be cut short at an arbitrary point. Other failures stay
  // in the exit code for the caller.
  if (result.timed_out) throw std::runtime_error(ffmpeg_timeout_message(result, limits));
  result.err = common::sanitize_utf8(result.err);
  return result;
}

Json analyze_loudness(const std::string& ffmpeg, const std::string& input) {
  auto proc = run_ffmpeg(
      ffmpeg, {"-hide_banner", "-nostdin", "-i", file_arg(input), "-af", "volumedetect", "-f", "null", "-"},
      common::ffmpeg_whole_input_limits());
  return volume_stats_or_throw(proc, "FFmpeg volumedetect");
}

Json analyze_loudness_window(const std::string& ffmpeg, const std::string& input, double start,
                             double duration) {
  // The window is clamped once and used for the arguments, the time limit and the record, so a
  // start of -1 is both measured and reported as 0.
  const double s = window_start(start);
  const double d = window_length(duration);
  auto proc = run_ffmpeg(
      ffmpeg,
      {"-hide_banner", "-nostdin", "-ss", common::format_fixed(s, 3), "-t", common::format_fixed(d, 3), "-i",
       file_arg(input), "-af", "volumedetect", "-f", "null", "-"},
      ffmpeg_limits(d));
  Json stats = volume_stats_or_throw(proc, "FFmpeg volumedetect(window)");
  stats["startSec"] = common::round_to(s, 6);
  stats["durationSec"] = common::round_to(d, 6);
  return stats;
}

// The values keep the order of the log. Readings of "-inf" are left out by the parser, so a log
// with nothing else also ends in the exception for missing values.
std::vector<double> analyze_loudness_distribution(const std::string& ffmpeg, const std::string& input) {
  auto proc = run_ffmpeg(
      ffmpeg,
      {"-hide_banner", "-nostdin", "-i", file_arg(input), "-af", "ebur128=peak=true", "-f", "null", "-"},
      common::ffmpeg_whole_input_limits());
  if (proc.exit_code != 0) {
    throw std::runtime_error("FFmpeg ebur128 failed with code " + std::to_string(proc.exit_code));
  }
  std::vector<double> values = parse_momentary_loudness(proc.err);
  if (values.empty()) throw std::runtime_error("FFmpeg ebur128 did not return momentary loudness values");
  return values;
}

// Pairs each start line with the next end line. Starts at 2.5 and 10 with one end at 4 between
// them give {2.5, 4} and, with a duration of 12.5, {10, 12.5}.
Ranges parse_silence_ranges(const std::string& log, std::optional<double> duration) {
  static const common::Regex start_re(std::string(R"(silence_start:\s*)") + kUnsignedTime);
  static const common::Regex end_re(std::string(R"(silence_end:\s*)") + kUnsignedTime);
  Ranges out;
  bool has_pending = false;  // at most one pending start
  double pending = 0.0;
  common::RegexMatch m;
  for (std::string_view line : log_lines(log)) {
    if (line.find("silence_") == std::string_view::npos) continue;  // most lines are not silences
    // A second start before an end replaces the pending one.
    if (start_re.search(line, &m)) {
      pending = parse_double(m.groups[1]);
      has_pending = true;
      continue;
    }
    if (has_pending && end_re.search(line, &m)) {
      double end = parse_double(m.groups[1]);
      // An empty or reversed range is dropped, but the pending start is cleared all the same, so a
      // later end cannot pair with it.
      if (end > pending) out.push_back({pending, end});
      has_pending = false;
    }
  }
  // A silence that lasts to the end of the log has no end line, so the duration closes it. Without
  // a duration, or with one not after the start, it is dropped.
  if (has_pending && duration && *duration > pending) out.push_back({pending, *duration});
  return out;
}

// Takes the first reading of each figure and stops once it has both. One figure alone gives no
// result, since the threshold needs the distance between them.
std::optional<Json> parse_volume_stats(const std::string& log) {
  static const common::Regex max_re(std::string(R"(max_volume:\s*)") + kLoudnessNumber + R"(\s*dB)");
  static const common::Regex mean_re(std::string(R"(mean_volume:\s*)") + kLoudnessNumber + R"(\s*dB)");
  std::optional<double> max, mean;
  common::RegexMatch m;
  for (std::string_view line : log_lines(log)) {
    if (!max && max_re.search(line, &m)) max = loudness_value(m.groups[1]);
    if (!mean && mean_re.search(line, &m)) mean = loudness_value(m.groups[1]);
    if (max && mean) break;
  }
  if (!max || !mean) return std::nullopt;
  return Json{{"max", *max}, {"mean", *mean}};
}

std::vector<double> parse_momentary_loudness(const std::string& log) {
  // The lookbehind refuses an M that ends a longer word, so only the label M itself matches.
  static const common::Regex re(std::string(R"((?<![\w])M:\s*)") + kLoudnessNumber);
  std::vector<double> values;
  for (std::string_view line : log_lines(log)) {
    if (line.find("M:") == std::string_view::npos) continue;
    for (const common::RegexMatch& m : re.find_all(line)) {
      const std::string& token = m.groups[1];
      // Unlike in loudness_value, "-inf" is skipped here and not replaced by a floor, so digital
      // silence does not pull the percentiles down.
      if (common::lower(token) == "-inf") continue;
      values.push_back(parse_double(token));
    }
  }
  return values;
}

// Sorts its own copy, so the caller's order is kept. A p at or beyond 0 or 1 gives the smallest or
// largest value.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  if (p <= 0.0) return values.front();
  if (p >= 1.0) return values.back();
  // The position falls between two sorted values, which are mixed by its fraction. For -50, -40,
  // -30, -20 and p = 0.3 it is 0.9, giving -50 * 0.1 + -40 * 0.9 = -41.
  const double i = static_cast<double>(values.size() - 1) * p;
  const std::size_t lo = static_cast<std::size_t>(std::floor(i));
  // Keeps the upper index inside the vector; with a single value both indexes are 0.
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double f = i - static_cast<double>(lo);
  return values[lo] * (1.0 - f) + values[hi] * f;
}

Json calculate_auto_params(const Json& statistics) {
  const double mean = common::to_float(common::member(statistics, "mean"), -30.0);
  // A missing max falls back to the mean, which makes the range 0 and the threshold the mean
  // itself, within the limits.
  const double max = common::to_float(common::member(statistics, "max"), mean);
  const double range = max - mean;
  // The threshold lies below the mean by 0.4 of the range and is held between -40 and -15 dB. Mean
  // -24 and max -4 give a range of 20 and so -24 - 8 = -32.
  const double threshold = std::max(-40.0, std::min(-15.0, mean - 0.4 * range));
  // Only the text depends on these bounds; the parameters do not.
  const char* logic = range < 6.0    ? "Low dynamic range detected."
                      : range < 12.0 ? "Moderate dynamic range detected."
                                     : "High dynamic range detected.";
  Json params = Json::object();
  params["thresholdDb"] = threshold;
  params["minSilenceMs"] = 350.0;
  params["inPaddingMs"] = 120.0;
  params["outPaddingMs"] = 220.0;
  params["logic"] = logic;
  return params;
}

std::optional<Json> calculate_auto_params_from_distribution(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // The list is not empty here, so percentile returns a value and the dereference holds. The noise
  // floor is reported only and does not move the threshold.
  const double noise_floor = *percentile(sorted, 0.3);
  const double speech_level = *percentile(sorted, 0.97);
  // A speech level of -18 gives -22; one of -50 would give -54 and is raised to -40.
  const double threshold = std::max(-40.0, std::min(-15.0, speech_level - 4.0));
  Json params = Json::object();
  params["thresholdDb"] = threshold;
  params["minSilenceMs"] = 350.0;
  params["inPaddingMs"] = 120.0;
  params["outPaddingMs"] = 220.0;
  params["noiseFloorDb"] = noise_floor;
  params["speechLevelDb"] = speech_level;
  params["sampleCount"] = static_cast<long long>(sorted.size());
  params["logic"] = "Auto-tune (ebur128): threshold = speechLevel - 4 dB.";
  params["method"] = "ebur128";
  params["percentiles"] = Json{{"noiseFloor", 0.3}, {"speechLevel", 0.97}};
  return params;
}

}  // namespace sonotrim::analysis
