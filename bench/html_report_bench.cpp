// The HTML report of an hour-long analysis: how long rendering the page takes, and how long the
// page takes in headless chromium from navigation to interactive (its script done and the
// timeline laid out), plus one zoom step with its layout.
//
// The data is an hour of talk: 300 silences, 60 retakes, 40 censor hits, 100 fillers, 9000 words
// and the waveform at the report's own resolution.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analysis/html_report.hpp"
#include "common/files.hpp"
#include "support/headless_browser.hpp"

namespace {

using namespace sonotrim;
using namespace sonotrim::analysis;

// Fixed-seed random numbers fill one synthetic report, which both benchmarks feed to
// render_html_report. The first benchmark times rendering alone, in memory. The second renders
// once to a temporary file, opens it in a browser for each iteration and averages the timings that
// a script reads inside the page. A page that fails to answer, or writes to the console, ends that
// benchmark without figures.
HtmlReportData hour_of_talk() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  HtmlReportData data;
  data.mixdown_path = "/media/session/mixdown.wav";
  data.audio_src = "./mixdown.wav";
  data.origin = 120.0;
  data.duration = 3600.0;
  // Set before the bin count below, which divides the duration by this step.
  data.waveform.step_sec = waveform_step(data.duration);
  const auto bins = static_cast<std::size_t>(data.duration / data.waveform.step_sec);
  for (std::size_t i = 0; i < bins; ++i) data.waveform.peaks.push_back(static_cast<float>(unit(rng)));
  auto add = [&](const char* kind, int count, double length) {
    for (int i = 0; i < count; ++i) {
      // Each band starts in the first half of its own equal slot, so starts of one kind ascend.
      // With 300 silences a slot is 12 s, and band 2 starts between 144 and 150 s.
      const double start = data.origin + (i + unit(rng) * 0.5) * data.duration / count;
      data.bands.push_back({kind,
                            start,
                            start + length * (0.5 + unit(rng)),
                            std::string(kind) + ": «мы идем домой»",
                            {{"removed take", "«мы идем домой» at 1:02.000 – 1:04.000"},
                             {"kept take", "«мы идем домой» at 1:05.000 – 1:07.000"},
                             {"similarity", "0.912"},
                             {"rule", "group_score: pass2_score"}}});
    }
  };
  add("silence", 300, 1.2);
  add("retake", 60, 3.0);
  add("censor", 40, 0.4);
  add("filler", 100, 0.3);
  for (int i = 0; i < 9000; ++i) {
    // 9000 words at 0.4 s apart fill the 3600 s exactly; each lasts 0.3 s, leaving a gap of 0.1 s.
    const double start = data.origin + i * 0.4;
    data.words.push_back({i % 7 == 0 ? "потом" : "слово", start, start + 0.3, i % 50 == 0 ? "retake" : ""});
  }
  for (int i = 0; i < 400; ++i)
    data.keep_segments.push_back({data.origin + i * 9.0, data.origin + i * 9.0 + 7.0});
  data.summary = {{"analysis length", "3600.000 s"}, {"time removed", "600.000 s"}};
  data.changed_options = {{"removeRetakes", "true"}, {"censor", "true"}, {"fillerKiller", "true"}};
  return data;
}

void BM_RenderHourReport(benchmark::State& state) {
  // Built outside the loop, so the timing covers rendering only.
  const HtmlReportData data = hour_of_talk();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string html = render_html_report(data);
    bytes = html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.counters["pageKiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_RenderHourReport)->Unit(benchmark::kMillisecond);

// One browser start per iteration; the figures are the page's own clock.
void BM_BrowserLoadToInteractive(benchmark::State& state) {
  common::TempDir dir;
  const std::filesystem::path page = dir.path() / "report.html";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a browser opens it.
  std::ofstream(page) << render_html_report(hour_of_talk());
  double ready_total = 0.0, zoom_total = 0.0;
  int runs = 0;
  for (auto _ : state) {
    // A new profile per iteration keeps one run's browser cache from speeding up the next.
    common::TempDir profile;
    // Reading offsetWidth right after the click forces a synchronous layout, so the zoom figure
    // includes layout as well as the click handler.
    const testing::BrowserProbe probe =
        testing::probe_page(page,
                            "var t0 = win.performance.now();"
                            "doc.getElementById('zoom-in').click();"
                            "void doc.getElementById('track').offsetWidth;"
                            "return {ready: Number(doc.documentElement."
                            "getAttribute('data-ready-ms')),"
                            "zoom: win.performance.now() - t0,"
                            "bands: doc.querySelectorAll('[data-kind]').length};",
                            profile.path());
    // Returning here also skips the averages below, so a partial run reports no counters.
    if (!probe.result.is_object() || !probe.console_messages.empty()) {
      state.SkipWithError(("page failed: " + probe.result.dump() + " " + probe.log).c_str());
      return;
    }
    ready_total += probe.result["ready"].get<double>();
    zoom_total += probe.result["zoom"].get<double>();
    ++runs;
  }
  // These are means over the completed runs; the benchmark's own time column also contains the
  // browser start.
  state.counters["loadToInteractiveMs"] = ready_total / runs;
  state.counters["zoomStepMs"] = zoom_total / runs;
}
BENCHMARK(BM_BrowserLoadToInteractive)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
