// Cut lists: SMPTE timecode at every common rate, and the three formats' frame arithmetic.
#include "outputs/cut_lists.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace sonotrim::outputs {
namespace {

struct TimecodeCase {
  double fps;
  bool drop;
  long long frame;
  const char* timecode;
};

TEST(CutListTimecode, FramesAndTimecodesAgreeAtEveryRate) {
  const TimecodeCase cases[] = {
      {25.0, false, 0, "00:00:00:00"},
      {25.0, false, 90000, "01:00:00:00"},
      {25.0, false, 1501, "00:01:00:01"},
      {24.0, false, 86399, "00:59:59:23"},
      {23.976, false, 1440, "00:01:00:00"},  // non-drop: counts 24 a second
      {29.97, true, 1799, "00:00:59;29"},
      {29.97, true, 1800, "00:01:00;02"},  // frames 00 and 01 of minute 1 are skipped
      {29.97, true, 17982, "00:10:00;00"},  // but not in each tenth minute
      {29.97, true, 107892, "01:00:00;00"},
      {29.97, false, 1800, "00:01:00:00"},
      {59.94, true, 3600, "00:01:00;04"},  // minute 0 keeps all its numbers, minute 1 skips four
      {59.94, true, 215784, "01:00:00;00"},
  };
  for (const TimecodeCase& c : cases) {
    const FrameRate rate = frame_rate_from_fps(c.fps, c.drop);
    EXPECT_EQ(format_timecode(c.frame, rate), c.timecode) << c.fps << " " << c.frame;
    EXPECT_EQ(parse_timecode(c.timecode, rate), c.frame) << c.fps << " " << c.timecode;
  }
}

TEST(CutListTimecode, RatesAndMalformedTimecodes) {
  const FrameRate ntsc = frame_rate_from_fps(29.97, std::nullopt);
  EXPECT_EQ(ntsc.num, 30000);
  EXPECT_EQ(ntsc.den, 1001);
  EXPECT_TRUE(ntsc.drop_frame);  // the usual timecode at 29.97
  EXPECT_FALSE(frame_rate_from_fps(23.976, true).drop_frame);  // no drop-frame timecode at 23.976
  EXPECT_EQ(frame_rate_from_fps(0.0, std::nullopt).num, 25);
  for (const char* bad : {"", "1:2:3", "00:00:00:25", "00:61:00:00", "00:01:00;01", "aa:00:00:00", "00:00:00:00x"}) {
    const FrameRate rate = frame_rate_from_fps(std::string(bad) == "00:01:00;01" ? 29.97 : 25.0, std::nullopt);
    EXPECT_FALSE(parse_timecode(bad, rate).has_value()) << bad;
  }
}

TEST(CutListTiming, ReadFromTheOptionsThenThePayload) {
  const Json options = {{"timebase", {{"fps", 29.97}, {"startTimecode", "01:00:00;00"}}}};
  const CutListTiming t = read_cut_list_timing(Json::object(), options);
  EXPECT_TRUE(t.rate.drop_frame);
  EXPECT_EQ(t.start_frame, 107892);
  const CutListTiming p = read_cut_list_timing({{"timebase", {{"fps", 30}, {"startTimecode", "00:00:10:00"}}}},
                                               Json::object());
  EXPECT_FALSE(p.rate.drop_frame);
  EXPECT_EQ(p.start_frame, 300);
  EXPECT_EQ(read_cut_list_timing(Json::object(), Json::object()).rate.num, 25);
  EXPECT_THROW(read_cut_list_timing(Json::object(), {{"timebase", {{"startTimecode", "later"}}}}),
               std::runtime_error);
}

CutList two_clip_list() {
  CutList list;
  list.name = "talk";
  list.media = "/media/a b/mix.wav";
  list.media_duration = 10.0;
  list.timing.rate = frame_rate_from_fps(25.0, std::nullopt);
  list.timing.start_frame = 90000;  // 01:00:00:00
  list.clips = {{{1.0, 3.0}, "talk 1", Json::object()},
                {{3.01, 3.015}, "too short", Json::object()},  // under half a frame: no clip
                {{5.0, 6.5}, "talk 2", Json::object()}};
  list.markers = {{2.0, 0.0, "retake cut", "ORANGE", "removed", Json::object()}};
  return list;
}

TEST(CutListFormats, ClipsAbutOnTheProgramAtWholeFrames) {
  const CutList list = two_clip_list();
  EXPECT_DOUBLE_EQ(program_time_of(list, 5.0), 2.0);  // the second clip starts where the first ends
  EXPECT_DOUBLE_EQ(program_time_of(list, 4.0), 2.0);  // a removed time maps to the next clip

  const Json otio = Json::parse(render_otio(list));
  const Json& track = otio["tracks"]["children"][0];
  ASSERT_EQ(track["children"].size(), 2u);
  EXPECT_EQ(track["children"][1]["source_range"]["start_time"]["value"], 125.0);
  EXPECT_EQ(track["children"][1]["source_range"]["duration"]["value"], 38.0);  // 162.5 rounds to 162
  EXPECT_EQ(track["children"][0]["media_references"]["DEFAULT_MEDIA"]["target_url"], "file:///media/a%20b/mix.wav");
  EXPECT_EQ(otio["global_start_time"]["value"], 90000.0);
  EXPECT_EQ(track["markers"][0]["marked_range"]["start_time"]["value"], 50.0);

  const std::string edl = render_edl(list);
  EXPECT_NE(edl.find("FCM: NON-DROP FRAME"), std::string::npos);
  EXPECT_NE(edl.find("001  AX       AA     C        00:00:01:00 00:00:03:00 01:00:00:00 01:00:02:00"),
            std::string::npos)
      << edl;
  EXPECT_NE(edl.find("002  AX       AA     C        00:00:05:00 00:00:06:13 01:00:02:00 01:00:03:13"),
            std::string::npos)
      << edl;
  // The marker of the cut before the second clip is listed with that clip's event.
  const std::size_t loc = edl.find("* LOC: 01:00:02:00 ORANGE retake cut - removed");
  ASSERT_NE(loc, std::string::npos) << edl;
  EXPECT_LT(edl.find("002  AX"), loc) << edl;

  const std::string xml = render_fcpxml(list);
  EXPECT_NE(xml.find("offset=\"3602s\" start=\"5s\" duration=\"38/25s\""), std::string::npos) << xml;
  // The marker at the junction belongs to the clip that follows the cut, in that clip.s own time.
  EXPECT_NE(xml.find("<marker start=\"5s\" duration=\"1/25s\" value=\"retake cut\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace sonotrim::outputs
