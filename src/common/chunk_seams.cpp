/*
 * Splits a long recording into chunks for recognition and settles which chunk each word belongs
 * to. place_chunk_seams fixes the seams from left to right, and chunk_spans turns them into
 * adjoining cores with overlapping audio. The word functions then work on those spans: one decides
 * ownership by midpoint, one detects words cut off by the padding, and one recovers readings that
 * no chunk owned.
 */
#include "common/chunk_seams.hpp"

#include <algorithm>
#include <cmath>

namespace sonotrim::common {

std::vector<double> place_chunk_seams(PcmWavReader* source, const std::vector<double>& planned, double radius,
                                      double max_core) {
  constexpr double kMinCore = 1.0;
  std::vector<double> seams;
  double previous = 0.0;
  for (const double seam : planned) {
    double lo = std::max(seam - radius, previous + kMinCore);
    const double hi = std::min(seam + radius, previous + max_core);
    // An empty window collapses onto its upper end and no quiet point is sought. With the previous
    // seam at 100, max_core 30, radius 5 and a seam planned at 140, lo is 135 and hi is 130, so
    // the seam lands at 130.
    if (lo > hi) lo = hi;
    double placed = std::clamp(seam, lo, hi);
    if (source && hi > lo) placed = quietest_point(*source, lo, hi, seam);
    seams.push_back(placed);
    previous = placed;
  }
  return seams;
}

std::vector<ChunkSpan> chunk_spans(double start, double end, const std::vector<double>& seams, double pad,
                                   const std::vector<double>& planned_starts, double grid) {
  std::vector<ChunkSpan> spans;
  double core_start = start;
  for (std::size_t i = 0; i <= seams.size(); ++i) {
    const double core_end = i < seams.size() ? seams[i] : end;
    double audio_start = std::max(start, core_start - pad);
    // The start is rounded down to the grid, which lengthens the audio: planned 30, grid 0.5 and a
    // start of 26.8 give 26.5. Should that fall before `start`, say 26.7, the first step inside is
    // taken instead, 27.0.
    if (i < planned_starts.size() && grid > 0.0) {
      const double planned = planned_starts[i];
      // A few microseconds of slack keep a start that lies on the grid from dropping a step.
      audio_start = planned + std::floor((audio_start - planned) / grid + 1e-6) * grid;
      if (audio_start < start) audio_start = planned - std::floor((planned - start) / grid + 1e-6) * grid;
    }
    spans.push_back(ChunkSpan{core_start, core_end, audio_start, std::min(end, core_end + pad)});
    core_start = core_end;
  }
  return spans;
}

bool chunk_owns_word(const std::vector<ChunkSpan>& spans, std::size_t index, double start, double end) {
  const double middle = (start + end) / 2.0;
  // Cores are half-open, so a midpoint exactly on a seam goes to the later chunk. `index` must be
  // below spans.size().
  const bool after_start = index == 0 || middle >= spans[index].core_start;
  const bool before_end = index + 1 == spans.size() || middle < spans[index].core_end;
  return after_start && before_end;
}

std::optional<std::size_t> seam_clipped_by_word(const std::vector<ChunkSpan>& spans, std::size_t index,
                                                double start, double end, double slack) {
  if (index >= spans.size()) return std::nullopt;
  const ChunkSpan& span = spans[index];
  if (index + 1 < spans.size() && start < span.core_end && end > span.core_end &&
      end >= span.audio_end - slack)
    return index;
  if (index > 0 && end > span.core_start && start < span.core_start && start <= span.audio_start + slack)
    return index - 1;
  return std::nullopt;
}

std::vector<std::size_t> rescued_words(const std::vector<std::pair<double, double>>& kept,
                                       const std::vector<std::pair<double, double>>& unowned) {
  auto overlaps = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return a.first < b.second && b.first < a.second;
  };
  std::vector<std::size_t> order(unowned.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal lengths keep their input order, so the result is deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return unowned[a].second - unowned[a].first > unowned[b].second - unowned[b].first;
  });
  std::vector<std::pair<double, double>> taken = kept;
  std::vector<std::size_t> rescued;
  for (const std::size_t i : order) {
    // Spans of zero or negative length are never rescued.
    if (!(unowned[i].second > unowned[i].first)) continue;
    if (std::any_of(taken.begin(), taken.end(), [&](const auto& span) { return overlaps(span, unowned[i]); }))
      continue;
    // A rescued word blocks later ones: of (2.0, 2.5) and (2.1, 2.8) the second is longer, goes
    // first and shuts out the other.
    taken.push_back(unowned[i]);
    rescued.push_back(i);
  }
  std::sort(rescued.begin(), rescued.end());
  return rescued;
}

}  // namespace sonotrim::common
