#pragma once
// Files for other editors beside the answers of smart-markers and topic-color-map: the markers or
// the topics as an OpenTimelineIO timeline of the mixdown (`otioPath`), and the topic map's chapters
// as WebVTT chapters (`chaptersVttPath`) and FFmpeg metadata (`chaptersFfmetadataPath`).
#include <string>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::timeline_exports {

enum class TimelineKind { markers, topics };

// Writes the files the payload asks for after a successful answer; the answer gains
// `timelineFiles` ({member: absolute path}) and a warning "timeline_file_failed: <member>: …" for
// each file that could not be written.
void attach_timeline_files(const std::string* payload_text, const std::string& label, TimelineKind kind,
                           Json& answer);

// ";FFMETADATA1" with one [CHAPTER] per entry (milliseconds, titles escaped as FFmpeg asks).
struct Chapter {
  double start = 0.0;
  double end = 0.0;
  std::string title;
};
std::string format_ffmetadata_chapters(const std::vector<Chapter>& chapters);

}  // namespace sonotrim::timeline_exports
