#pragma once
// Reads a subtitle file back with FFmpeg (a parser this project did not write): FFmpeg decodes
// the SRT or WebVTT file and re-encodes its cues as SRT, which is split into cues here.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace sonotrim::testing {

struct ReadCue {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

inline double srt_seconds(const std::string& stamp) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(stamp.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms) != 4) return -1.0;
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// The cues FFmpeg reads from `path`; fails the test when FFmpeg rejects the file.
inline std::vector<ReadCue> read_cues_with_ffmpeg(const std::string& path) {
  const auto r =
      common::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "srt", "pipe:1"}, 60.0);
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  EXPECT_EQ(r.err, "") << path;
  std::vector<ReadCue> cues;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string timing;
    if (!std::getline(in, timing)) break;  // `line` was the cue number
    const auto arrow = timing.find(" --> ");
    if (arrow == std::string::npos) {
      ADD_FAILURE() << "no timing line in FFmpeg's output: " << timing;
      break;
    }
    ReadCue cue{srt_seconds(timing.substr(0, arrow)), srt_seconds(timing.substr(arrow + 5)), ""};
    for (std::string text; std::getline(in, text) && !text.empty();)
      cue.text += (cue.text.empty() ? "" : "\n") + text;
    cues.push_back(cue);
  }
  return cues;
}

}  // namespace sonotrim::testing
