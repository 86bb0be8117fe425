#pragma once
// The HTML report of an analysis: one self-contained page (script, style and data inline, no
// network or file references except the mixdown for its <audio> element) that draws the
// waveform, every cut range with its reason, the transcript and the keep segments on the host's
// timeline.
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/analysis_types.hpp"
#include "analysis/ranges.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

// One labelled line of a band's reason ("kept take", "similarity", ...).
struct ReasonLine {
  std::string label;
  std::string value;
};

// A cut range as drawn: kind "silence", "retake", "censor" or "filler"; host seconds as in the
// answer.
struct ReportBand {
  std::string kind;
  double start = 0.0;
  double end = 0.0;
  std::string headline;  // one line, also the tooltip
  std::vector<ReasonLine> reason;
};

struct ReportWord {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::string cut_by;  // the kind of cut that removes most of the word, empty when kept
};

// Peak envelope of the mixdown: one value in [0, 1] per `step_sec` from the timeline origin.
struct Waveform {
  double step_sec = 0.0;
  std::vector<float> peaks;
  std::string error;  // why there is no waveform, when decoding failed
};

struct HtmlReportData {
  std::string mixdown_path;
  std::string audio_src;  // relative URL beside the report, else the absolute file path; empty: none
  double origin = 0.0;    // host time of mixdown second 0
  double duration = 0.0;  // seconds shown
  Waveform waveform;
  std::vector<ReportBand> bands;  // in kind order, each kind sorted as in the answer
  std::vector<ReportWord> words;
  Ranges keep_segments;
  std::vector<ReasonLine> summary;
  std::vector<ReasonLine> changed_options;  // option key, value as JSON text
};

// Gathers what the page shows from the finished run and its success answer.
HtmlReportData collect_html_report_data(const FinishedRun& run, const Json& response,
                                        const std::filesystem::path& report_path);
// Peak envelope of a decoded mono signal: bins of `step_sec`, each the largest magnitude.
Waveform peak_envelope(const std::vector<short>& samples, int sample_rate, double step_sec);
// Bin length for a timeline of `duration` seconds: a few thousand points per hour.
double waveform_step(double duration);
// The page. Every text from the run (words, paths, reasons) is escaped.
std::string render_html_report(const HtmlReportData& data);

// When the payload names `htmlReportPath`, writes the report there atomically and appends its
// absolute path to the answer as `htmlReportPath`; a report that cannot be written leaves the
// answer's results as they are and adds the warning "html_report_failed: {0}".
void attach_html_report(const FinishedRun& run, Json& response);

}  // namespace sonotrim::analysis
