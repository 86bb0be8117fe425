/*
 * Checks the subtitle writer from the bottom up: seconds become timestamps, cues become SRT or VTT
 * text, a JSON payload yields the wanted paths, and that text lands on disk. The file test
 * compares bytes with the layout that the formatting test pins, so a change in layout breaks both.
 * Cues are start, end and text, with times in seconds.
 */
#include "outputs/subtitle_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"

namespace sonotrim::subtitles {
namespace {

namespace fs = std::filesystem;

TEST(SubtitleFiles, TimestampsInBothFormats) {
  struct Case {
    double seconds;
    const char* srt;
    const char* vtt;
  };
  // Rounding happens on the whole time before it is split into fields: 59.9996 s becomes 60000 ms
  // and carries into the minute. A negative time is held at zero.
  const Case cases[] = {
      {0.0, "00:00:00,000", "00:00:00.000"},
      {1.2345, "00:00:01,235", "00:00:01.235"},  // rounded to the nearest millisecond
      {59.9996, "00:01:00,000", "00:01:00.000"},
      {3723.004, "01:02:03,004", "01:02:03.004"},
      {360000.5, "100:00:00,500", "100:00:00.500"},  // hours grow past two digits
      {-0.3, "00:00:00,000", "00:00:00.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cue_timestamp(c.seconds, ','), c.srt) << c.seconds;
    EXPECT_EQ(cue_timestamp(c.seconds, '.'), c.vtt) << c.seconds;
  }
}

TEST(SubtitleFiles, SrtAndVttLayout) {
  // The second text carries markup characters, which VTT escapes and SRT passes through unchanged.
  const std::vector<Cue> cues = {{0.5, 1.75, "Привет мир"}, {2.0, 2.0002, "A & <b> --> c"}};
  EXPECT_EQ(format_srt(cues),
            "1\n00:00:00,500 --> 00:00:01,750\nПривет мир\n\n"
            // A cue that rounds to no length keeps one millisecond.
            "2\n00:00:02,000 --> 00:00:02,001\nA & <b> --> c\n\n");
  EXPECT_EQ(format_vtt(cues),
            "WEBVTT\n\n"
            "1\n00:00:00.500 --> 00:00:01.750\nПривет мир\n\n"
            "2\n00:00:02.000 --> 00:00:02.001\nA &amp; &lt;b&gt; --&gt; c\n\n");
  EXPECT_EQ(format_srt({}), "");
  EXPECT_EQ(format_vtt({}), "WEBVTT\n\n");
}

TEST(SubtitleFiles, RequestReadsTrimmedTextsOnly) {
  // A path that is not a string counts as absent, and one usable path is enough for any().
  const Json payload = {{"srtPath", "  out.srt "}, {"vttPath", 5}};
  const SubtitleFileRequest request = read_subtitle_file_request(payload, "srtPath", "vttPath");
  EXPECT_EQ(request.srt_path, "out.srt");
  EXPECT_EQ(request.vtt_path, "");
  EXPECT_TRUE(request.any());
  EXPECT_FALSE(read_subtitle_file_request(Json::object(), "srtPath", "vttPath").any());
}

TEST(SubtitleFiles, WritesAtomicallyAndReportsTheFailingPath) {
  common::TempDir dir;
  // The parent folder does not exist yet, so the writer has to create it.
  const fs::path target = dir.path() / "new" / "out.vtt";
  const std::string written = write_subtitle_file({{0.0, 1.0, "Один"}}, target.string(), SubtitleFormat::vtt);
  EXPECT_EQ(written, target.string());
  EXPECT_EQ(common::read_file(target), "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\nОдин\n\n");
  // Only the target is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  // A directory where the file should go: the error names the path.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "out.srt");
  try {
    write_subtitle_file({{0.0, 1.0, "Один"}}, (blocked / "out.srt").string(), SubtitleFormat::srt);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind((blocked / "out.srt").string() + ": ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace sonotrim::subtitles
