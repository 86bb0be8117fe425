/*
 * Builds SRT or WebVTT text from cues and writes it to a file. write_subtitle_file picks the
 * formatter; both formatters share the timing and one-line helpers and differ in the decimal
 * separator, the header and the escaping.
 */
#include "outputs/subtitle_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/files.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::subtitles {
namespace {

long long to_millis(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  // Rounding to whole milliseconds before splitting into fields lets the carry run through:
  // 59.9996 s becomes 60000 and prints 00:01:00,000. NaN, infinite and negative times count as 0.
  return std::llround(seconds * 1000.0);
}

std::string millis_timestamp(long long millis, char millis_separator) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", millis / 3600000, millis / 60000 % 60,
                millis / 1000 % 60, millis_separator, millis % 1000);
  return buffer;
}

// The cue's times in whole milliseconds; a cue that rounds to no length keeps one millisecond,
// since subtitle readers skip empty cues.
std::pair<long long, long long> cue_millis(const Cue& cue) {
  const long long start = to_millis(cue.start);
  // Also repairs an end before the start: 2.0 to 1.5 s becomes 2000 to 2001.
  return {start, std::max(to_millis(cue.end), start + 1)};
}

std::string timing_line(const Cue& cue, char millis_separator) {
  const auto [start, end] = cue_millis(cue);
  return millis_timestamp(start, millis_separator) + " --> " + millis_timestamp(end, millis_separator);
}

std::string vtt_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an entity just written is not escaped again. Bytes of
  // multi-byte characters pass unchanged.
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Cue texts are one line already; a line break would end the cue early in both formats.
std::string one_line(const std::string& text) {
  return common::collapse_ws(text);
}

}  // namespace

std::string cue_timestamp(double seconds, char millis_separator) {
  return millis_timestamp(to_millis(seconds), millis_separator);
}

std::string format_srt(const std::vector<Cue>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Cue numbers start at 1. The blank line ends the cue, which is why the text must not contain
    // one.
    out += std::to_string(i + 1) + "\n" + timing_line(cues[i], ',') + "\n" + one_line(cues[i].text) + "\n\n";
  }
  return out;
}

std::string format_vtt(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += std::to_string(i + 1) + "\n" + timing_line(cues[i], '.') + "\n" +
           vtt_escape(one_line(cues[i].text)) + "\n\n";
  }
  return out;
}

SubtitleFileRequest read_subtitle_file_request(const Json& payload, const std::string& srt_key,
                                               const std::string& vtt_key) {
  // A missing or non-text member gives an empty path, which any() reads as no request.
  auto path_of = [&payload](const std::string& key) {
    const Json& value = common::member(payload, key);
    return value.is_string() ? common::trim(value.get<std::string>()) : std::string();
  };
  return SubtitleFileRequest{path_of(srt_key), path_of(vtt_key)};
}

std::string write_subtitle_file(const std::vector<Cue>& cues, const std::string& path,
                                SubtitleFormat format) {
  const std::string content = format == SubtitleFormat::srt ? format_srt(cues) : format_vtt(cues);
  try {
    return common::write_file_atomic(path, content, "subtitles").string();
  } catch (const std::exception& error) {
    // Puts the requested path before the reason, so the message names the file whatever the cause
    // says.
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace sonotrim::subtitles
