/*
 * Turns a cut list into OpenTimelineIO, Final Cut Pro XML or EDL text and writes the files a
 * payload asks for. place_clips rounds the clips to frames and lays them end to end; the three
 * renderers and program_time_of start from its result, so they agree on where each clip sits. The
 * timing that read_cut_list_timing gives has to be in the list before any of them runs, because
 * frame_at rounds with its rate. write_cut_lists wraps each renderer in a callback, and
 * write_requested_files calls just those whose key is set in the payload.
 */
#include "outputs/cut_lists.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/text.hpp"

namespace sonotrim::outputs {
namespace {

namespace fs = std::filesystem;

// A clip as whole frames: its source range in the mixdown and where it sits in the program.
struct PlacedClip {
  // source_out is the first frame after the clip, so the length is a plain difference.
  long long source_in = 0;
  long long source_out = 0;
  long long record_in = 0;  // program frames, 0 at the first frame of the program
  // Points into the list's own clips, so the list must outlive the placed clips and keep its
  // vector unchanged.
  const CutListClip* clip = nullptr;
  long long length() const { return source_out - source_in; }
  long long record_out() const { return record_in + length(); }
};

// Rounds both ends of a clip rather than its duration, so ranges that touch in the source still
// touch in frames. At 25 fps a lead-in of 0.5 s is 12.5 frames, rounded to 13; a clip from 1.00 to
// 2.03 s covers frames 25 to 51, so it sits at 13 to 39 and the next one starts at 39.
std::vector<PlacedClip> place_clips(const CutList& list) {
  std::vector<PlacedClip> placed;
  long long record = frame_at(list.lead_in, list.timing.rate);
  for (const CutListClip& clip : list.clips) {
    PlacedClip p;
    p.source_in = frame_at(clip.source.start, list.timing.rate);
    p.source_out = frame_at(clip.source.end, list.timing.rate);
    // Also drops a reversed range. The skipped clip does not advance the record position, so it
    // leaves no hole in the program.
    if (p.source_out <= p.source_in) continue;  // shorter than half a frame: nothing to show
    p.record_in = record;
    p.clip = &clip;
    record += p.length();
    placed.push_back(p);
  }
  return placed;
}

// The clip a program frame belongs to: the one that contains it, else the last one that starts
// at or before it (a marker at the very end of the program stays on the last clip).
const PlacedClip* clip_at(const std::vector<PlacedClip>& clips, long long record_frame) {
  // The clips ascend without holes, so the search can stop at the first one that ends after the
  // frame. The result points into the given vector, and the renderers compare that address to give
  // each marker to exactly one clip.
  const PlacedClip* found = nullptr;
  for (const PlacedClip& c : clips) {
    if (c.record_in <= record_frame) found = &c;
    if (record_frame < c.record_out()) break;
  }
  // A frame inside the lead-in comes before every clip and goes to the first one; null means there
  // are no clips.
  return found ? found : (clips.empty() ? nullptr : &clips.front());
}

// The path must be absolute: its leading slash ends the empty host part of the URL.
std::string file_url(const fs::path& path) {
  return "file://" + common::percent_encode_path(path.string());
}

// The results go into double-quoted attribute values, where a bare quote would end the value
// early.
std::string xml_escape(std::string_view text) {
  return common::escape_markup(text, true);
}

// EDL lines are ASCII and one line each: other characters become '?' and breaks become blanks.
std::string edl_text(std::string_view text) {
  std::string out;
  // Works on code points, not bytes, so a two-byte letter such as é becomes one '?' instead of
  // two.
  for (char32_t cp : common::to_u32(common::sanitize_utf8(text))) {
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      out += ' ';
    } else if (cp >= 0x20 && cp < 0x7f) {
      out += static_cast<char>(cp);
    } else {
      out += '?';
    }
  }
  return common::trim(out);
}

// ---- OpenTimelineIO ---------------------------------------------------------------------------

Json rational_time(long long frames, const FrameRate& rate) {
  // The value is a frame count, not seconds: 50 frames at 25 fps is value 50 with rate 25.
  return Json{
      {"OTIO_SCHEMA", "RationalTime.1"}, {"rate", rate.fps()}, {"value", static_cast<double>(frames)}};
}

Json time_range(long long start, long long duration, const FrameRate& rate) {
  return Json{{"OTIO_SCHEMA", "TimeRange.1"},
              {"duration", rational_time(duration, rate)},
              {"start_time", rational_time(start, rate)}};
}

// Holds the members that gaps, clips, tracks and the stack share; the caller adds those of its own
// schema afterwards. A null source_range means the item is not trimmed, as for the track and the
// stack.
Json otio_item(const char* schema, const std::string& name, Json source_range) {
  return Json{{"OTIO_SCHEMA", schema},
              {"metadata", Json::object()},
              {"name", name},
              {"source_range", std::move(source_range)},
              {"effects", Json::array()},
              {"markers", Json::array()},
              {"enabled", true}};
}

// The range counts program frames from 0, lead-in included and the start timecode left out. A zero
// duration stays zero here, while the Final Cut Pro XML widens it to one frame.
Json otio_marker(const CutListMarker& m, const FrameRate& rate) {
  return Json{{"OTIO_SCHEMA", "Marker.2"},
              {"metadata", Json{{"sonotrim", m.metadata}}},
              {"name", m.name},
              {"color", m.color.empty() ? std::string("RED") : m.color},
              {"marked_range", time_range(frame_at(m.start, rate), frame_at(m.duration, rate), rate)},
              {"comment", m.comment}};
}

// ---- Final Cut Pro XML ------------------------------------------------------------------------

// A frame count as FCPXML's rational seconds: frames × den / num, e.g. "1001/30000s".
std::string fcp_time(long long frames, const FrameRate& rate) {
  if (frames == 0) return "0s";
  // Seconds are frames divided by num/den, reduced to lowest terms. At 30000/1001, 30 frames give
  // 30030/30000, divided by 30 to "1001/1000s"; at 25 fps, 50 frames give "2s".
  long long n = frames * rate.den;
  long long d = rate.num;
  // The divisor is taken from the absolute count, so a negative time keeps its sign on the
  // numerator.
  const long long g = std::gcd(n < 0 ? -n : n, d);
  n /= g;
  d /= g;
  return d == 1 ? std::to_string(n) + "s" : std::to_string(n) + "/" + std::to_string(d) + "s";
}

}  // namespace

FrameRate frame_rate_from_fps(double fps, std::optional<bool> drop_frame) {
  FrameRate rate;
  // An unusable fps keeps the default rate of 25/1 without drop-frame.
  if (!std::isfinite(fps) || fps <= 0.0) return rate;
  static const long long kNtsc[] = {24, 30, 48, 60, 120};
  for (long long n : kNtsc) {
    const double ntsc = static_cast<double>(n * 1000) / 1001.0;
    // The tolerance takes in rounded spellings: 23.98 is about 0.004 from 24000/1001 and matches.
    // A true 24 is 0.024 away and goes on to the whole rates below.
    if (std::fabs(fps - ntsc) < 0.005) {
      rate.num = n * 1000;
      rate.den = 1001;
      const bool may_drop = n == 30 || n == 60;
      // A missing choice means drop-frame at these two rates; at the others even an explicit true
      // is ignored.
      rate.drop_frame = may_drop && drop_frame.value_or(true);
      return rate;
    }
  }
  const double whole = std::round(fps);
  if (std::fabs(fps - whole) < 1e-6) {
    rate.num = static_cast<long long>(whole);
    rate.den = 1;
  } else {
    // Other rates keep three decimals, so 12.5 becomes 12500/1000. The fraction stays unreduced
    // here; fcp_time reduces its own results.
    rate.num = std::llround(fps * 1000.0);
    rate.den = 1000;
  }
  return rate;
}

// Halves round away from zero, so 0.5 s at 25 fps is frame 13. NaN and infinity become frame 0,
// since llround has no defined result for them.
long long frame_at(double seconds, const FrameRate& rate) {
  if (!std::isfinite(seconds)) return 0;
  return std::llround(seconds * static_cast<double>(rate.num) / static_cast<double>(rate.den));
}

// Drop-frame timecode skips the first 2 (4 at 59.94) frame numbers of every minute except each
// tenth, so that the count keeps up with the wall clock.
std::string format_timecode(long long frame, const FrameRate& rate) {
  // A rate under half a frame per second has a nominal count of 0, which would divide by zero
  // below.
  const long long fps = std::max(1LL, rate.nominal());
  const bool negative = frame < 0;
  if (negative) frame = -frame;
  if (rate.drop_frame) {
    const long long drop = fps / 15;  // 2 at 30, 4 at 60
    // At 29.97 a minute with skipped numbers holds 1798 frames, and ten minutes hold 18000 - 18 =
    // 17982.
    const long long per_minute = fps * 60 - drop;
    const long long per_ten = fps * 600 - 9 * drop;
    const long long tens = frame / per_ten;
    const long long rest = frame % per_ten;
    // Turns the frame count into a frame number by adding back the skipped numbers, 18 for each
    // full ten minutes at 29.97. Frame 17982 becomes 18000, shown as 00:10:00;00.
    frame += 9 * drop * tens;
    // The first minute of each ten skips nothing and is longer by drop frames, hence the
    // subtraction. Frame 1799 gets (1799 - 2) / 1798 = 0 and shows 00:00:59;29; frame 1800 gets
    // one skip, becomes 1802 and shows 00:01:00;02.
    if (rest > drop) frame += drop * ((rest - drop) / per_minute);
  }
  const long long ff = frame % fps;
  const long long ss = (frame / fps) % 60;
  const long long mm = (frame / (fps * 60)) % 60;
  // Hours are not wrapped at 24.
  const long long hh = frame / (fps * 3600);
  char text[48];
  std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld%c%02lld", negative ? "-" : "", hh, mm, ss,
                rate.drop_frame ? ';' : ':', ff);
  return text;
}

// The inverse of format_timecode for frames from 0 up; a leading minus sign is refused.
std::optional<long long> parse_timecode(std::string_view text, const FrameRate& rate) {
  const std::string t = common::trim(text);
  long long field[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= t.size() || !std::isdigit(static_cast<unsigned char>(t[pos]))) return std::nullopt;
    long long v = 0;
    std::size_t digits = 0;
    // The limit of four digits keeps the arithmetic small. A fifth digit ends up where a separator
    // or the end of the text is expected, and the text is refused.
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos])) && digits < 4) {
      v = v * 10 + (t[pos] - '0');
      ++pos;
      ++digits;
    }
    field[i] = v;
    if (i < 3) {
      // Each separator is accepted in each place and has no say in the count; only the rate
      // decides whether numbers are dropped.
      if (pos >= t.size() || (t[pos] != ':' && t[pos] != ';' && t[pos] != '.')) return std::nullopt;
      ++pos;
    }
  }
  if (pos != t.size()) return std::nullopt;
  const long long fps = std::max(1LL, rate.nominal());
  // Frames are checked against the nominal count, so 29 is valid at 29.97. Hours have no bound but
  // their four digits.
  if (field[1] > 59 || field[2] > 59 || field[3] >= fps) return std::nullopt;
  long long frame = ((field[0] * 60 + field[1]) * 60 + field[2]) * fps + field[3];
  if (rate.drop_frame) {
    const long long drop = fps / 15;
    const long long minutes = field[0] * 60 + field[1];
    // At 29.97, 00:01:00;00 and 00:01:00;01 do not exist, while 00:10:00;00 does.
    if (field[2] == 0 && field[3] < drop && field[1] % 10 != 0) return std::nullopt;  // a dropped number
    // Takes out the numbers skipped so far: 00:01:00;02 is number 1802, less 2 × (1 - 0), so frame
    // 1800. 00:10:00;00 is 18000, less 2 × (10 - 1), so 17982.
    frame -= drop * (minutes - minutes / 10);
  }
  return frame;
}

CutListTiming read_cut_list_timing(const Json& payload, const Json& options) {
  const Json* timebase = nullptr;
  // The first timebase that is an object is used whole: a member missing from the options' one is
  // not looked up in the payload's.
  for (const Json* source : {&options, &payload}) {
    const Json& t = common::member(*source, "timebase");
    if (t.is_object()) {
      timebase = &t;
      break;
    }
  }
  CutListTiming timing;
  if (!timebase) return timing;
  const std::string start = common::text_or_empty(common::member(*timebase, "startTimecode"));
  std::optional<bool> drop;
  const Json& drop_value = common::member(*timebase, "dropFrame");
  // An explicit dropFrame wins. Without it the start timecode decides by its ';', so 01:00:00:00
  // at 29.97 means non-drop. With neither, drop stays empty and frame_rate_from_fps applies its
  // default.
  if (!drop_value.is_null()) {
    drop = common::to_bool(drop_value);
  } else if (!start.empty()) {
    drop = start.find(';') != std::string::npos;
  }
  const auto fps = common::read_fraction(common::member(*timebase, "fps"));
  if (fps && *fps > 0.0) timing.rate = frame_rate_from_fps(*fps, drop);
  if (!start.empty()) {
    // Must follow the rate, because the same text is another frame at another rate: 01:00:00:00 is
    // frame 90000 at 25 fps and 86400 at 24.
    const auto frame = parse_timecode(start, timing.rate);
    // A bad start timecode stops the caller rather than shifting the whole sequence to 0.
    if (!frame) throw std::runtime_error("timebase.startTimecode is not a timecode: " + start);
    timing.start_frame = *frame;
  }
  return timing;
}

double program_time_of(const CutList& list, double source_seconds) {
  const FrameRate& rate = list.timing.rate;
  const long long frame = frame_at(source_seconds, rate);
  const std::vector<PlacedClip> clips = place_clips(list);
  // The answer for a source time after the last clip: the program's end, or the end of the lead-in
  // when there are no clips.
  long long record = clips.empty() ? frame_at(list.lead_in, rate) : clips.back().record_out();
  for (const PlacedClip& c : clips) {
    // Takes the first clip that ends after the frame, which relies on clips in ascending source
    // order. With clips at 1–2 s and 4–5 s, 25 fps and no lead-in, source time 3 s is frame 75:
    // the second clip starts at source frame 100, so the difference is raised to 0 and the answer
    // is frame 25, or 1 s.
    if (frame < c.source_out) {
      record = c.record_in + std::max(0LL, frame - c.source_in);
      break;
    }
  }
  return static_cast<double>(record) * static_cast<double>(rate.den) / static_cast<double>(rate.num);
}

std::string render_otio(const CutList& list) {
  const FrameRate& rate = list.timing.rate;
  const std::vector<PlacedClip> clips = place_clips(list);
  Json children = Json::array();
  const long long lead_in = frame_at(list.lead_in, rate);
  // Items on a track follow one another and carry no position, so the gap is what moves the first
  // clip to its place.
  if (lead_in > 0) children.push_back(otio_item("Gap.1", "", time_range(0, lead_in, rate)));
  // Stays null when the media's length is unknown.
  Json available = Json();
  if (list.media_duration) available = time_range(0, frame_at(*list.media_duration, rate), rate);
  for (const PlacedClip& c : clips) {
    Json item = otio_item("Clip.2", c.clip->name, time_range(c.source_in, c.length(), rate));
    item["metadata"] = Json{{"sonotrim", c.clip->metadata}};
    item["media_references"] = Json{{"DEFAULT_MEDIA",
                                     {{"OTIO_SCHEMA", "ExternalReference.1"},
                                      {"metadata", Json::object()},
                                      {"name", list.media.filename().string()},
                                      {"available_range", available},
                                      {"available_image_bounds", nullptr},
                                      {"target_url", file_url(list.media)}}}};
    item["active_media_reference_key"] = "DEFAULT_MEDIA";
    children.push_back(std::move(item));
  }
  Json track = otio_item("Track.1", "Mixdown", nullptr);
  // Markers hang on the track in program time, so they need no sorting by clip as in the other two
  // formats.
  for (const CutListMarker& m : list.markers) track["markers"].push_back(otio_marker(m, rate));
  track["children"] = std::move(children);
  track["kind"] = "Audio";
  Json stack = otio_item("Stack.1", "tracks", nullptr);
  stack["children"] = Json::array({std::move(track)});
  const Json timeline{{"OTIO_SCHEMA", "Timeline.1"},
                      {"metadata", Json{{"sonotrim", {{"media", list.media.string()}}}}},
                      {"name", list.name},
                      {"global_start_time", rational_time(list.timing.start_frame, rate)},
                      {"tracks", std::move(stack)}};
  return common::dump_indented(timeline, 4) + "\n";
}

std::string render_fcpxml(const CutList& list) {
  const FrameRate& rate = list.timing.rate;
  const std::vector<PlacedClip> clips = place_clips(list);
  const long long lead_in = frame_at(list.lead_in, rate);
  const long long total = clips.empty() ? lead_in : clips.back().record_out();
  // Without a known duration the asset reaches to the source end of the last clip, which covers
  // all clips when they are in source order.
  const long long media_frames = list.media_duration ? frame_at(*list.media_duration, rate)
                                                     : (clips.empty() ? 0 : clips.back().source_out);
  const std::string frame_duration = fcp_time(1, rate);
  const std::string name = xml_escape(list.name);
  const std::string media_name = xml_escape(list.media.filename().string());
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.9\">\n";
  x += "  <resources>\n";
  x += "    <format id=\"r1\" frameDuration=\"" + frame_duration + "\" width=\"1920\" height=\"1080\"/>\n";
  x += "    <asset id=\"r2\" name=\"" + media_name + "\" start=\"0s\" duration=\"" +
       fcp_time(media_frames, rate) + "\" hasAudio=\"1\" audioSources=\"1\" format=\"r1\">\n";
  x += "      <media-rep kind=\"original-media\" src=\"" + xml_escape(file_url(list.media)) + "\"/>\n";
  x += "    </asset>\n  </resources>\n";
  x += "  <library>\n    <event name=\"SonoTrim\">\n      <project name=\"" + name + "\">\n";
  x += "        <sequence format=\"r1\" duration=\"" + fcp_time(total, rate) + "\" tcStart=\"" +
       fcp_time(list.timing.start_frame, rate) + "\" tcFormat=\"" + (rate.drop_frame ? "DF" : "NDF") +
       "\">\n";
  x += "          <spine>\n";
  // Offsets on the spine are in the sequence's time, which begins at tcStart, so origin is added
  // to them. A clip's start is in media time, where the asset begins at 0s, and gets no origin.
  const long long origin = list.timing.start_frame;
  if (lead_in > 0) {
    x += "            <gap name=\"Gap\" offset=\"" + fcp_time(origin, rate) + "\" start=\"0s\" duration=\"" +
         fcp_time(lead_in, rate) + "\"/>\n";
  }
  for (const PlacedClip& c : clips) {
    x += "            <asset-clip ref=\"r2\" name=\"" + xml_escape(c.clip->name) + "\" offset=\"" +
         fcp_time(origin + c.record_in, rate) + "\" start=\"" + fcp_time(c.source_in, rate) +
         "\" duration=\"" + fcp_time(c.length(), rate) + "\" tcFormat=\"" + (rate.drop_frame ? "DF" : "NDF") +
         "\"";
    std::string markers;
    for (const CutListMarker& m : list.markers) {
      const long long at = frame_at(m.start, rate);
      // Compares addresses, so c must stay a reference into clips; a copy would match no marker.
      if (clip_at(clips, at) != &c) continue;
      // A marker inside an asset-clip is timed in that clip's media time. For a clip from source
      // frame 100 placed at program frame 25, a marker at program frame 40 gets 100 + (40 - 25) =
      // 115.
      markers += "              <marker start=\"" + fcp_time(c.source_in + (at - c.record_in), rate) +
                 "\" duration=\"" + fcp_time(std::max(1LL, frame_at(m.duration, rate)), rate) +
                 "\" value=\"" + xml_escape(m.name) + "\"" +
                 (m.comment.empty() ? "" : " note=\"" + xml_escape(m.comment) + "\"") + "/>\n";
    }
    x += markers.empty() ? "/>\n" : ">\n" + markers + "            </asset-clip>\n";
  }
  x += "          </spine>\n        </sequence>\n      </project>\n    </event>\n  </library>\n</fcpxml>\n";
  return x;
}

std::string render_edl(const CutList& list) {
  const FrameRate& rate = list.timing.rate;
  const std::vector<PlacedClip> clips = place_clips(list);
  const long long origin = list.timing.start_frame;
  std::string e;
  e += "TITLE: " + edl_text(list.name) + "\n";
  e += std::string("FCM: ") + (rate.drop_frame ? "DROP FRAME" : "NON-DROP FRAME") + "\n\n";
  int event = 0;
  for (const PlacedClip& c : clips) {
    char line[160];
    // Source times count from the start of the media, record times from the start timecode. Out
    // points are exclusive: source frames 25 to 50 at 25 fps read 00:00:01:00 to 00:00:02:00.
    // Names of free length are kept out of this fixed buffer and appended as strings below.
    std::snprintf(line, sizeof line, "%03d  AX       AA     C        %s %s %s %s\n", ++event,
                  format_timecode(c.source_in, rate).c_str(), format_timecode(c.source_out, rate).c_str(),
                  format_timecode(origin + c.record_in, rate).c_str(),
                  format_timecode(origin + c.record_out(), rate).c_str());
    e += line;
    e += "* FROM CLIP NAME: " + edl_text(list.media.filename().string()) + "\n";
    e += "* SOURCE FILE: " + edl_text(list.media.string()) + "\n";
    if (!c.clip->name.empty()) e += "* COMMENT: " + edl_text(c.clip->name) + "\n";
    for (const CutListMarker& m : list.markers) {
      // Locators carry the sequence's timecode, so origin is added and the clip's source range
      // plays no part. The marker's duration is not written.
      const long long at = frame_at(m.start, rate);
      if (clip_at(clips, at) != &c) continue;
      std::string text = edl_text(m.name);
      if (!m.comment.empty()) text += " - " + edl_text(m.comment);
      e += "* LOC: " + format_timecode(origin + at, rate) + " " + (m.color.empty() ? "RED" : m.color) + " " +
           text + "\n";
    }
    e += "\n";
  }
  return e;
}

Json write_requested_files(const Json& payload, const std::vector<RequestedFile>& files,
                           const std::string& kind, Json& warnings) {
  Json written = Json::object();
  for (const RequestedFile& file : files) {
    const Json& target = common::member(payload, file.key);
    // An unset member is no request: it leaves neither a result nor a warning, and its text is not
    // rendered.
    if (common::is_unset(target)) continue;
    // Covers the path, the rendering and the write, so a failure in any of them becomes a warning
    // for this key and the loop goes on.
    try {
      const fs::path path = common::absolute_path(common::plain_text(target));
      written[file.key] = common::write_file_atomic(path, file.render(), file.fallback_name).string();
    } catch (const std::exception& error) {
      // Anything but an array is replaced, since push_back needs an array or null.
      if (!warnings.is_array()) warnings = Json::array();
      warnings.push_back(kind + "_failed: " + file.key + ": " + error.what());
    }
  }
  return written;
}

Json write_cut_lists(const CutList& list, const Json& payload, const std::vector<CutListRequest>& requests,
                     Json& warnings) {
  std::vector<RequestedFile> files;
  for (const CutListRequest& request : requests) {
    switch (request.format) {
      case CutListFormat::otio:
        // The callbacks hold the list by reference and render only when called. That holds because
        // files is used up before this function returns.
        files.push_back({request.key, "cuts.otio", [&list] { return render_otio(list); }});
        break;
      case CutListFormat::fcpxml:
        files.push_back({request.key, "cuts.fcpxml", [&list] { return render_fcpxml(list); }});
        break;
      case CutListFormat::edl:
        files.push_back({request.key, "cuts.edl", [&list] { return render_edl(list); }});
        break;
    }
  }
  return write_requested_files(payload, files, "cut_list", warnings);
}

}  // namespace sonotrim::outputs
