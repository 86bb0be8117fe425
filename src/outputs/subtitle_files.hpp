#pragma once
// Subtitle cues as SRT and WebVTT files, for players and editors that read subtitle files.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::subtitles {

// A word or a cue on the mixdown's time axis.
struct Cue {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

// "HH:MM:SS,mmm" (SRT, separator ',') or "HH:MM:SS.mmm" (WebVTT, separator '.'); hours grow
// past two digits when needed, negative times count as 0.
std::string cue_timestamp(double seconds, char millis_separator);
// Numbered cues, "start --> end", the text, a blank line after each cue; UTF-8 without a BOM.
std::string format_srt(const std::vector<Cue>& cues);
// The "WEBVTT" header, then numbered cues; '&', '<' and '>' in texts are written as entities.
std::string format_vtt(const std::vector<Cue>& cues);

// The subtitle files one transcript asks for; an empty path asks for nothing.
struct SubtitleFileRequest {
  std::string srt_path;
  std::string vtt_path;
  bool any() const { return !srt_path.empty() || !vtt_path.empty(); }
};
// The trimmed texts of the two payload members (non-texts ask for nothing).
SubtitleFileRequest read_subtitle_file_request(const Json& payload, const std::string& srt_key,
                                               const std::string& vtt_key);

enum class SubtitleFormat { srt, vtt };
// Writes the cues in that format through the atomic write (missing parent directories are
// created) and gives the absolute path written. Throws std::runtime_error "<path>: <reason>".
std::string write_subtitle_file(const std::vector<Cue>& cues, const std::string& path, SubtitleFormat format);

}  // namespace sonotrim::subtitles
