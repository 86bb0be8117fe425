/*
 * Turns the counts of running stages into short lines on standard error. A reporting stage formats
 * its state when it is created and on each advance, then offers the line to one process-wide
 * state, which writes it or holds it back while the last write is too recent. A held line goes out
 * when that stage ends, the mode changes or the process exits normally. The state has no lock, so
 * calls must come from one thread at a time.
 */
#include "common/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"

namespace sonotrim::common {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMinInterval = std::chrono::milliseconds(250);
constexpr const char* kClearLine = "\r\x1b[K";

void write_raw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct ProgressState {
  ProgressMode mode = ProgressMode::off;
  int live_stages = 0;
  ProgressStage* reporter = nullptr;  // the live stage that reports
  bool emitted_any = false;
  Clock::time_point last_emit{};
  std::string held_back;  // the newest line not yet written because of the throttle
  std::string shown;      // terminal: the text of the line on screen, empty when none

  ~ProgressState() { finish(); }

  void write_line(const std::string& line) {
    if (mode == ProgressMode::markers) {
      write_raw(line + "\n");
    } else if (mode == ProgressMode::terminal) {
      write_raw(kClearLine + line);
      shown = line;
    }
    emitted_any = true;
    last_emit = Clock::now();
  }

  // With offers at 0, 100, 200 and 260 ms the first is written, the second held, the third
  // replaces it, and the fourth is written while the held one is dropped. No timer runs, so a held
  // line waits for the next offer or a flush.
  void offer(std::string line) {
    if (!emitted_any || Clock::now() - last_emit >= kMinInterval) {
      held_back.clear();
      write_line(line);
    } else {
      held_back = std::move(line);
    }
  }

  void flush_held_back() {
    if (!held_back.empty()) {
      write_line(held_back);
      held_back.clear();
    }
  }

  void finish() {
    flush_held_back();
    if (mode == ProgressMode::terminal && !shown.empty()) {
      write_raw("\n");
      shown.clear();
    }
  }
};

ProgressState& progress_state() {
  static ProgressState state;
  return state;
}

long long percent_of(long long done, long long total) {
  // An empty stage counts as complete, which also avoids dividing by 0; 1 of 3 gives 33.
  if (total <= 0) return 100;
  const double ratio = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return static_cast<long long>(round_to(std::clamp(ratio, 0.0, 100.0), 0));
}

}  // namespace

void configure_progress(const Json& payload) {
  const bool asked = payload.is_object() && to_bool(member(payload, "progress"), false);
  if (asked) {
    set_progress_mode(ProgressMode::markers);
  } else {
    set_progress_mode(isatty(STDERR_FILENO) == 1 ? ProgressMode::terminal : ProgressMode::off);
  }
}

void set_progress_mode(ProgressMode mode) {
  ProgressState& state = progress_state();
  // Ends the output while the old mode is still set, since finish and write_line choose what to
  // write by the mode.
  if (state.mode != mode) state.finish();
  state.mode = mode;
}

ProgressMode progress_mode() {
  return progress_state().mode;
}

ProgressStage::ProgressStage(std::string name, std::string unit, long long total)
    : name_(std::move(name)), unit_(std::move(unit)), total_(std::max<long long>(total, 0)) {
  ProgressState& state = progress_state();
  // Tested before the count is raised below, so a stage created inside another one stays silent.
  reporting_ = state.mode != ProgressMode::off && state.live_stages == 0;
  if (reporting_) {
    state.reporter = this;
  } else if (state.reporter && state.reporter->name_ == name_) {
    outer_ = state.reporter;
  }
  ++state.live_stages;
  report();
}

ProgressStage::~ProgressStage() {
  ProgressState& state = progress_state();
  if (state.live_stages > 0) --state.live_stages;
  if (reporting_) {
    state.flush_held_back();
    state.reporter = nullptr;
  }
}

void ProgressStage::advance(long long units) {
  if (outer_) {
    outer_->advance(units);
    return;
  }
  // Negative units count as 0 and the sum stops at the total: 4 of 5 advanced by 3 gives 5.
  done_ = std::min(total_, done_ + std::max<long long>(units, 0));
  report();
}

void ProgressStage::report() {
  if (!reporting_) return;
  ProgressState& state = progress_state();
  if (state.mode == ProgressMode::markers) {
    state.offer(progress_marker_line(name_, done_, total_));
  } else if (state.mode == ProgressMode::terminal) {
    state.offer(progress_human_line(name_, unit_, done_, total_));
  }
}

std::string progress_marker_line(std::string_view stage, long long done, long long total) {
  Json event = Json::object();
  event["stage"] = std::string(stage);
  event["done"] = done;
  event["total"] = total;
  event["percent"] = percent_of(done, total);
  return std::string(kProgressMarker) + dump_stdout(event);
}

std::string progress_human_line(std::string_view stage, std::string_view unit, long long done,
                                long long total) {
  return "sonotrim: " + std::string(stage) + " " + std::to_string(done) + "/" + std::to_string(total) + " " +
         std::string(unit) + " (" + std::to_string(percent_of(done, total)) + "%)";
}

void write_stderr_line(std::string_view line) {
  ProgressState& state = progress_state();
  // The redraw goes out in one write: clear, the line with its own newline, then the progress text
  // on the new row.
  const bool redraw = state.mode == ProgressMode::terminal && !state.shown.empty();
  std::string text;
  if (redraw) text += kClearLine;
  text += line;
  if (redraw) text += state.shown;
  write_raw(text);
}

void finish_progress() {
  progress_state().finish();
}

void reset_progress_for_tests() {
  ProgressState& state = progress_state();
  state.held_back.clear();
  state.shown.clear();
  state.mode = ProgressMode::off;
  state.live_stages = 0;
  state.reporter = nullptr;
  // last_emit can keep its old time, because offer writes at once while this is false.
  state.emitted_any = false;
}

}  // namespace sonotrim::common
