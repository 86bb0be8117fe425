#pragma once
// Keep snapping: retake cuts are turned into the keeps between them, the keeps are widened to
// whole words, padded and aligned to frames, and turned back into cuts. Keeps only grow.
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace sonotrim::analysis {

struct KeepEntry {
  double start = 0.0;
  double end = 0.0;
  Json kind = "keep";
  Json evidence;  // null when absent
  bool word_snap_applied = false;
};

// (keeps, number of keeps changed). `words` is a list of {word, start, end} maps.
std::pair<std::vector<KeepEntry>, int> snap_keep_entries_to_words(const std::vector<KeepEntry>& keeps,
                                                                  const Json& words, double window,
                                                                  double pre_pad, double post_pad);
// Outward alignment to frames; entries shorter than `min_frames` frames are dropped.
std::vector<KeepEntry> snap_entries_to_frames(const std::vector<KeepEntry>& entries,
                                              std::optional<double> fps, double min_frames);
// (new cuts as a list of [start, end], snap report).
std::pair<Json, Json> snap_retake_ranges_via_keep(const Json& cuts, const Json& words,
                                                  const Json& total_duration, const Json& fps,
                                                  double snap_window_sec, double pad_ms,
                                                  double min_keep_frames);

}  // namespace sonotrim::analysis
