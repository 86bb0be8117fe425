#pragma once
// Loads a page in Debian's headless chromium and reads back what a small test page found in it.
//
// The harness page (written beside the page under test) loads it in an iframe, runs a probe
// script against its document once it has loaded and writes the probe's JSON answer into
// <pre id="out">; chromium's --dump-dom prints the harness DOM after the load event. Console
// messages of both pages (errors included) come back from chromium's log on standard error.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace sonotrim::testing {

struct BrowserProbe {
  Json result;                                // the probe's answer (discarded when it gave none)
  std::vector<std::string> console_messages;  // every console line of the two pages
  std::string dom;                            // the harness DOM as printed
  std::string log;                            // chromium's standard error
};

// The probe body sees `doc` (the page's document) and `win` (its window) and returns a value
// that JSON.stringify can write.
inline BrowserProbe probe_page(const std::filesystem::path& page, const std::string& probe_body,
                               const std::filesystem::path& profile_dir) {
  const std::filesystem::path harness = page.parent_path() / ("harness-" + page.filename().string());
  {
    std::ofstream out(harness);
    out << "<!doctype html><html><body><pre id=\"out\"></pre><iframe id=\"f\" "
           "style=\"width:1200px;height:800px\" "
           "src=\""
        << page.filename().string()
        << "\"></iframe><script>\n"
           "document.getElementById('f').addEventListener('load', function () {\n"
           "  var win = document.getElementById('f').contentWindow, doc = win.document, answer;\n"
           "  try { answer = (function (doc, win) {\n"
        << probe_body
        << "\n  })(doc, win); } catch (e) { answer = {probeError: String(e && e.stack || e)}; }\n"
           "  document.getElementById('out').textContent = JSON.stringify(answer);\n"
           "});\n</script></body></html>\n";
  }
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--metrics-recording-only",
                                   "--allow-file-access-from-files",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--virtual-time-budget=3000",
                                   "--window-size=1280,900",
                                   "--user-data-dir=" + profile_dir.string()};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + harness.string());
  const common::ProcessResult run = common::run_process(argv, 120.0);

  BrowserProbe probe;
  probe.dom = run.out;
  probe.log = run.err;
  for (const std::string& line : common::split(run.err, "\n")) {
    if (line.find(":CONSOLE") != std::string::npos) probe.console_messages.push_back(line);
  }
  const std::string open = "<pre id=\"out\">";
  const std::size_t begin = run.out.find(open);
  const std::size_t end = begin == std::string::npos ? begin : run.out.find("</pre>", begin);
  if (end != std::string::npos) {
    std::string text = run.out.substr(begin + open.size(), end - begin - open.size());
    text = common::replace_all(text, "&lt;", "<");
    text = common::replace_all(text, "&gt;", ">");
    text = common::replace_all(text, "&nbsp;", "\xC2\xA0");
    text = common::replace_all(text, "&amp;", "&");
    probe.result = Json::parse(text, nullptr, false);
  } else {
    probe.result = Json(Json::value_t::discarded);
  }
  return probe;
}

}  // namespace sonotrim::testing
