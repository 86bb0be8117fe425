// The HTML report of an analysis through the built binary: the page is written beside the answer
// and checked in a headless browser against the answer's ranges and transcript.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "support/headless_browser.hpp"
#include "support/run_binary.hpp"
#include "support/scoped_env.hpp"
#include "support/test_audio.hpp"
#include "support/tone_speech.hpp"

namespace sonotrim {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ToneSpeech;
using testing_support::run_sonotrim;

constexpr double kStart = 10.0;  // where the mixdown starts on the host's timeline
constexpr const char* kKinds[] = {"silence", "retake", "censor", "filler"};
constexpr const char* kRangeKeys[] = {"silenceRanges", "retakeRanges", "censorRanges", "fillerRanges"};

Json analyse(const fs::path& mixdown, const Json& body) {
  const auto run = run_sonotrim({"analysis", mixdown.string(), common::dump_stdout(body)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.answer.is_object()) << run.out << run.err;
  return run.answer;
}

// The page's embedded data record.
Json report_data(const std::string& html) {
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const std::size_t begin = html.find(open);
  if (begin == std::string::npos) return Json(Json::value_t::discarded);
  const std::size_t end = html.find("</script>", begin);
  return Json::parse(html.substr(begin + open.size(), end - begin - open.size()), nullptr, false);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What the browser finds in the page: bands per kind, words, struck words, the reason shown for
// the first band of each kind, the audio source and anything that would reach beyond the file.
constexpr const char* kProbe = R"JS(
  var kinds = ['silence', 'retake', 'censor', 'filler'], counts = {}, reasons = {}, firstBand = {};
  kinds.forEach(function (k) {
    var bands = doc.querySelectorAll('[data-kind="' + k + '"]');
    counts[k] = bands.length;
    firstBand[k] = bands.length ? [Number(bands[0].getAttribute('data-start')), Number(bands[0].getAttribute('data-end'))] : null;
    if (bands.length) {
      bands[0].click();
      reasons[k] = doc.getElementById('reason').textContent;
    }
  });
  var words = Array.prototype.map.call(doc.querySelectorAll('#words .word'), function (w) { return w.textContent; });
  var struck = Array.prototype.filter.call(doc.querySelectorAll('#words .word'), function (w) {
    return win.getComputedStyle(w).textDecorationLine.indexOf('line-through') >= 0;
  }).map(function (w) { return w.textContent + '/' + w.getAttribute('data-cut'); });
  var bleeped = Array.prototype.filter.call(doc.querySelectorAll('#words .word'), function (w) {
    return w.classList.contains('bleeped');
  }).map(function (w) { return w.textContent + '/' + w.getAttribute('data-cut'); });
  var external = Array.prototype.filter.call(doc.querySelectorAll('[src],[href],link'), function (e) {
    return e.tagName !== 'AUDIO';
  }).length;
  var audio = doc.getElementById('audio');
  return {counts: counts, firstBand: firstBand, reasons: reasons, words: words, struck: struck, bleeped: bleeped,
          keeps: Array.prototype.map.call(doc.querySelectorAll('#keeps .keep'), function (k) {
            return [Number(k.getAttribute('data-start')), Number(k.getAttribute('data-end'))];
          }),
          external: external,
          audioSrc: audio ? audio.getAttribute('src') : null,
          readyMs: doc.documentElement.getAttribute('data-ready-ms'),
          canvasDrawn: doc.getElementById('wave').width > 0};
)JS";

class HtmlReport : public ::testing::Test {
 protected:
  common::TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

// A retake, a censored word and a filler sound between silences: one page with every kind.
TEST_F(HtmlReport, FullAnalysisPageShowsEveryRangeWithItsReasonInTheBrowser) {
  ToneSpeech speech;
  speech.silence(0.5).words({"мы", "идем", "домой"}).silence(1.2);
  speech.words({"мы", "идем", "домой"}).silence(1.2);
  speech.words({"потом", "бля", "э", "спать"}).silence(1.0);
  const fs::path mixdown = dir_.path() / "mix down.wav";
  speech.write_wav(mixdown.string());
  const fs::path report = dir_.path() / "report.html";

  Json options = {{"removeRetakes", true},
                  {"censor", true},
                  {"fillerKiller", true},
                  {"fillerAcousticEnabled", false},
                  {"retakeModel", testing::tiny_asr_model_dir()},
                  {"retakeSemanticModel", testing::tiny_encoder_dir()}};
  const Json body = {{"analysisRange", {{"startSeconds", kStart}}},
                     {"htmlReportPath", report.string()},
                     {"options", options}};
  const Json answer = analyse(mixdown, body);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  for (const char* key : kRangeKeys) ASSERT_FALSE(answer[key].empty()) << key << " " << answer.dump();
  // The path is the answer's last member, and nothing else about the answer changed.
  EXPECT_EQ((--answer.end()).key(), "htmlReportPath");
  EXPECT_EQ(answer["htmlReportPath"], report.string());
  Json without = answer;
  without.erase("htmlReportPath");
  Json plain_body = body;
  plain_body.erase("htmlReportPath");
  EXPECT_EQ(analyse(mixdown, plain_body), without);
  // Written atomically: the page and nothing half-written beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  const std::string html = common::read_file(report);
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);

  common::TempDir profile;
  const testing::BrowserProbe probe = testing::probe_page(report, kProbe, profile.path());
  ASSERT_FALSE(probe.result.is_discarded()) << probe.dom << probe.log;
  ASSERT_FALSE(probe.result.contains("probeError")) << probe.result.dump();
  EXPECT_TRUE(probe.console_messages.empty()) << common::join(probe.console_messages, "\n");
  const Json& seen = probe.result;
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    const Json& ranges = answer[kRangeKeys[k]];
    EXPECT_EQ(seen["counts"][kKinds[k]], ranges.size()) << kKinds[k];
    EXPECT_EQ(seen["firstBand"][kKinds[k]], ranges[0]) << kKinds[k];
  }
  EXPECT_EQ(seen["external"], 0);
  EXPECT_EQ(seen["audioSrc"], "./mix%20down.wav");
  EXPECT_TRUE(seen["canvasDrawn"].get<bool>());
  EXPECT_FALSE(seen["readyMs"].is_null());

  // Every transcript word under the waveform; the first take and the filler sound struck
  // through, each by its own kind of cut; the profanity drawn as bleeped, not struck (it stays).
  Json transcript = Json::array();
  for (const Json& w : answer["censorTranscript"]["words"]) transcript.push_back(w["word"]);
  EXPECT_EQ(seen["words"], transcript);
  const Json struck = {"мы/retake", "идем/retake", "домой/retake", "э/filler"};
  EXPECT_EQ(seen["struck"], struck);
  EXPECT_EQ(seen["bleeped"], Json({"бля/censor"}));
  // The keep segments are what the cuts leave of the analysis range.
  double cut = 0.0, cut_end = kStart;
  Json all = Json::array();
  for (const char* key : kRangeKeys) all.insert(all.end(), answer[key].begin(), answer[key].end());
  std::sort(all.begin(), all.end());
  for (const Json& r : all) {
    const double s = std::max(r[0].get<double>(), cut_end), e = r[1].get<double>();
    if (e > s) cut += e - s;
    cut_end = std::max(cut_end, e);
  }
  double kept = 0.0;
  for (const Json& k : seen["keeps"]) {
    kept += k[1].get<double>() - k[0].get<double>();
    for (const Json& r : all)
      EXPECT_LE(std::min(r[1], k[1]).get<double>(), std::max(r[0], k[0]).get<double>() + 1e-6);
  }
  EXPECT_NEAR(kept + cut, answer["summary"]["analysisDurationSeconds"].get<double>(), 1e-5);

  // Clicking a band shows its reason.
  const std::string retake = seen["reasons"]["retake"];
  EXPECT_NE(retake.find("kept take«мы идем домой»"), std::string::npos) << retake;
  EXPECT_NE(retake.find("rule"), std::string::npos) << retake;
  EXPECT_NE(retake.find("similarity1.000"), std::string::npos) << retake;
  const std::string censor = seen["reasons"]["censor"];
  EXPECT_NE(censor.find("wordбля"), std::string::npos) << censor;
  EXPECT_NE(censor.find("rootбля"), std::string::npos) << censor;
  const std::string filler = seen["reasons"]["filler"];
  EXPECT_NE(filler.find("soundэ"), std::string::npos) << filler;
  const std::string silence = seen["reasons"]["silence"];
  EXPECT_NE(silence.find("level below -30.0 dB for at least 300.0 ms"), std::string::npos) << silence;
  EXPECT_EQ(count_of(silence, "length"), 1u) << silence;  // the band's length, shown once
}

// Silence only, the report in another folder: the mixdown is referenced by its absolute path and
// the waveform follows the audio (loud tone, then silence).
TEST_F(HtmlReport, SilenceOnlyReportElsewhereReferencesTheMixdownByAbsolutePath) {
  const fs::path mixdown = dir_.path() / "tone.wav";
  test::make_tone_silence_wav(mixdown, {{true, 1.0}, {false, 1.0}, {true, 1.0}});
  const fs::path report = dir_.path() / "reports" / "nested" / "silence.html";
  const Json answer =
      analyse(mixdown, {{"htmlReportPath", report.string()}, {"options", {{"thresholdDb", -35}}}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["htmlReportPath"], report.string());
  const std::string html = common::read_file(report);
  EXPECT_EQ(count_of(html, "data-kind=\"silence\""), answer["silenceRanges"].size());
  for (const char* kind : {"retake", "censor", "filler"}) {
    EXPECT_EQ(count_of(html, std::string("data-kind=\"") + kind + "\""), 0u) << kind;
  }
  EXPECT_NE(html.find("src=\"file://" + mixdown.string() + "\""), std::string::npos);
  EXPECT_NE(html.find("<th>thresholdDb</th><td>-35.0</td>"), std::string::npos);
  // Only what the request changed: nothing the run fills in by itself.
  for (const char* filled : {"useWorkArea", "autoTune", "retakeCleanupMode", "retakeLowMemoryMode"}) {
    EXPECT_EQ(html.find(std::string("<th>") + filled + "</th>"), std::string::npos) << filled;
  }

  const Json data = report_data(html);
  ASSERT_TRUE(data.is_object());
  const double step = data["peakStep"].get<double>();
  const Json& peaks = data["peaks"];
  ASSERT_NEAR(static_cast<double>(peaks.size()) * step, 3.0, 2 * step);
  auto peak_at = [&](double t) { return peaks[static_cast<std::size_t>(t / step)].get<int>(); };
  EXPECT_GT(peak_at(0.5), 100);
  EXPECT_EQ(peak_at(1.5), 0);
  EXPECT_GT(peak_at(2.5), 100);
}

// A report that cannot be written leaves every result in the answer and says why.
TEST_F(HtmlReport, UnwritableReportPathIsAWarning) {
  const fs::path mixdown = dir_.path() / "tone.wav";
  test::make_tone_silence_wav(mixdown, {{true, 1.0}, {false, 1.0}});
  const fs::path blocker = dir_.path() / "file";
  common::write_file_atomic(blocker, "x");
  const Json answer = analyse(mixdown, {{"htmlReportPath", (blocker / "report.html").string()}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_FALSE(answer.contains("htmlReportPath"));
  ASSERT_EQ(answer["warnings"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["warnings"][0].get<std::string>().rfind("html_report_failed: ", 0), 0u);
  Json expected = analyse(mixdown, Json::object());
  expected["warnings"] = answer["warnings"];
  EXPECT_EQ(answer, expected);
}

}  // namespace
}  // namespace sonotrim
