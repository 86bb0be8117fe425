#pragma once
// Progress of the long commands on standard error: marker lines ("__SOTRIM_PROGRESS__" and a JSON
// object with stage, done, total, percent) when the payload asks for them, else one
// self-rewriting human line when standard error is a terminal, else nothing. Standard output is
// never touched.
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sonotrim::common {

enum class ProgressMode { off, markers, terminal };

inline constexpr std::string_view kProgressMarker = "__SOTRIM_PROGRESS__";

// Chooses the mode for this process from the payload's `progress` member (boolean reading):
// markers when it is true, else the human line when standard error is a terminal.
void configure_progress(const Json& payload);
void set_progress_mode(ProgressMode mode);
ProgressMode progress_mode();

// One stage of work counted in units (chunks recognised, texts embedded). Only the outermost
// live stage reports, so a recognition inside a chunked transcription does not interleave its
// own counts; an inner stage of the same name counts towards the outer one (the texts an encoder
// embeds inside a cached embedding of more texts). Lines are throttled to one per quarter second;
// a stage's last state is always written when it ends, before the next stage's first line.
class ProgressStage {
 public:
  ProgressStage(std::string name, std::string unit, long long total);
  ~ProgressStage();
  ProgressStage(const ProgressStage&) = delete;
  ProgressStage& operator=(const ProgressStage&) = delete;
  void advance(long long units = 1);

 private:
  void report();
  std::string name_;
  ProgressStage* outer_ = nullptr;  // the reporting stage an inner stage of its name counts towards
  std::string unit_;
  long long total_;
  long long done_ = 0;
  bool reporting_;
};

// The marker line of one report (without the newline).
std::string progress_marker_line(std::string_view stage, long long done, long long total);
// The human line of one report.
std::string progress_human_line(std::string_view stage, std::string_view unit, long long done,
                                long long total);

// Writes one line (ending in a newline) to standard error and flushes it; on a terminal the
// progress line is cleared first and drawn again below it. A failed write is ignored.
void write_stderr_line(std::string_view line);

// Writes the held-back line and ends the terminal line (also run when the process ends).
void finish_progress();
// Back to the start state: mode off, no live stage, nothing held back (tests only).
void reset_progress_for_tests();

}  // namespace sonotrim::common
