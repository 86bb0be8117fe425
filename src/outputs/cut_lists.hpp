#pragma once
// Edit decision lists that other editors import: OpenTimelineIO (.otio), Final Cut Pro XML
// (.fcpxml) and CMX 3600 EDL. A cut list is a program of clips taken from one mixdown, in order,
// with markers on the program; every time is a whole frame at the list's frame rate, and
// timecodes count from the sequence's start timecode (SMPTE, drop-frame for 29.97 and 59.94).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/timeline.hpp"

namespace sonotrim::outputs {

// Frames per second as the fraction num/den (30000/1001 for 29.97).
struct FrameRate {
  long long num = 25;
  long long den = 1;
  bool drop_frame = false;
  double fps() const { return static_cast<double>(num) / static_cast<double>(den); }
  // Frames counted per timecode second (30 for 29.97).
  long long nominal() const { return (num + den / 2) / den; }
};

// The frame rate a host's fps stands for: 23.976, 29.97, 59.94 … become their 1001 fractions;
// drop-frame timecode applies only to 29.97 and 59.94 and is their default.
FrameRate frame_rate_from_fps(double fps, std::optional<bool> drop_frame);

// HH:MM:SS:FF, with ';' before the frames in drop-frame timecode. Frames count from 0.
std::string format_timecode(long long frame, const FrameRate& rate);
// Reads HH:MM:SS:FF (or ;FF); nothing for a malformed text or out-of-range fields.
std::optional<long long> parse_timecode(std::string_view text, const FrameRate& rate);
// The nearest frame to a time in seconds.
long long frame_at(double seconds, const FrameRate& rate);

// The list's frame rate and where the sequence's timecode starts, read from a `timebase` object
// ({fps, startTimecode, dropFrame}): the options' one, else the payload's. 25 fps and 00:00:00:00
// when neither gives them.
struct CutListTiming {
  FrameRate rate;
  long long start_frame = 0;
};
CutListTiming read_cut_list_timing(const Json& payload, const Json& options);

// One clip: a range of the mixdown in seconds, with metadata for the importer to keep.
struct CutListClip {
  common::Range source;
  std::string name;
  Json metadata = Json::object();
};

// A marker on the program, in program seconds (0 is the first frame of the program).
struct CutListMarker {
  double start = 0.0;
  double duration = 0.0;
  std::string name;
  std::string color;  // an OpenTimelineIO marker colour: RED, ORANGE, YELLOW, GREEN, CYAN, BLUE, …
  std::string comment;
  Json metadata = Json::object();
};

struct CutList {
  std::string name;
  std::filesystem::path media;  // the mixdown, absolute
  std::optional<double> media_duration;
  CutListTiming timing;
  double lead_in = 0.0;  // program seconds of silence before the first clip (a gap)
  std::vector<CutListClip> clips;
  std::vector<CutListMarker> markers;
};

std::string render_otio(const CutList& list);
std::string render_fcpxml(const CutList& list);
std::string render_edl(const CutList& list);

// The clips' program start in seconds (frame-exact), for placing markers of source times.
// A source time inside no clip maps to the program time of the next clip's start.
double program_time_of(const CutList& list, double source_seconds);

// One file a payload may ask for by a member naming its path, and how to make its text.
struct RequestedFile {
  std::string key;            // the payload member, e.g. "otioPath"
  std::string fallback_name;  // the temporary file's short name when the path is long
  std::function<std::string()> render;
};
// Writes each requested file the payload names, atomically (missing folders are made, a relative
// path is taken from the working directory); answers {key: absolute path} for the written ones and
// appends "<kind>_failed: <key>: reason" to warnings for the others, so one unwritable file never
// stops the answer or the other files.
Json write_requested_files(const Json& payload, const std::vector<RequestedFile>& files,
                           const std::string& kind, Json& warnings);

// The cut lists a payload asks for ({option key, format}), through write_requested_files with
// the kind "cut_list".
enum class CutListFormat { otio, fcpxml, edl };
struct CutListRequest {
  std::string key;
  CutListFormat format;
};
Json write_cut_lists(const CutList& list, const Json& payload, const std::vector<CutListRequest>& requests,
                     Json& warnings);

}  // namespace sonotrim::outputs
