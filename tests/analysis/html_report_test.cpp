// The report page: untrusted texts (transcript words, paths, reasons) never become markup or
// script, and the peak envelope follows the samples.
#include "analysis/html_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace sonotrim::analysis {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HtmlReportPage, HostileTextsAreEscapedEverywhere) {
  const std::string hostile = "</script><script>alert(1)</script><img src=x onerror=\"alert(2)\">&'";
  HtmlReportData data;
  data.mixdown_path = "/tmp/" + hostile + ".wav";
  data.audio_src = "./" + hostile;
  data.duration = 10.0;
  data.waveform.step_sec = 0.05;
  data.waveform.error = hostile;
  data.bands.push_back({"censor", 1.0, 2.0, hostile, {{hostile, hostile}}});
  data.words.push_back({hostile, 1.0, 2.0, "censor"});
  data.keep_segments = {{0.0, 1.0}, {2.0, 10.0}};
  data.summary = {{hostile, hostile}};
  data.changed_options = {{hostile, hostile}};
  const std::string html = render_html_report(data);

  // Exactly the page's own two scripts and one image-free body.
  EXPECT_EQ(count_of(html, "<script"), 2u);
  EXPECT_EQ(count_of(html, "</script>"), 2u);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("onerror=\""), std::string::npos);
  EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x "
                      "onerror=&quot;alert(2)&quot;&gt;&amp;&#39;"),
            std::string::npos);
  // Inside the JSON data the markup characters are \u escapes.
  EXPECT_NE(html.find("\\u003c/script\\u003e"), std::string::npos);
}

TEST(HtmlReportPage, InvalidUtf8InAWordBecomesAReplacementCharacter) {
  HtmlReportData data;
  data.duration = 1.0;
  data.words.push_back({std::string("a\xFF"
                                    "b"),
                        0.1, 0.2, ""});
  const std::string html = render_html_report(data);
  EXPECT_NE(html.find("[\"a\xEF\xBF\xBD"
                      "b\","),
            std::string::npos);
}

TEST(HtmlReportPage, PeakEnvelopeTakesTheLargestMagnitudePerBin) {
  // 10 samples per bin at 100 Hz and 0.1 s bins; the last bin is partial.
  std::vector<short> samples(25, 0);
  samples[3] = -16384;
  samples[4] = 8192;
  samples[17] = 32767;
  samples[24] = -32768;
  const Waveform wave = peak_envelope(samples, 100, 0.1);
  ASSERT_EQ(wave.peaks.size(), 3u);
  EXPECT_FLOAT_EQ(wave.peaks[0], 0.5f);
  EXPECT_NEAR(wave.peaks[1], 1.0f, 1e-4);
  EXPECT_FLOAT_EQ(wave.peaks[2], 1.0f);
  EXPECT_TRUE(peak_envelope({}, 8000, 0.05).peaks.empty());
}

TEST(HtmlReportPage, AFewThousandWaveformPointsPerHour) {
  EXPECT_DOUBLE_EQ(waveform_step(10.0), 0.05);
  EXPECT_DOUBLE_EQ(waveform_step(3600.0), 0.9);
  EXPECT_DOUBLE_EQ(waveform_step(4 * 3600.0), 0.9);
}

}  // namespace
}  // namespace sonotrim::analysis
