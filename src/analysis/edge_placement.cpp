#include "analysis/edge_placement.hpp"

#include <algorithm>
#include <cmath>

#include "common/loose.hpp"
#include "common/mono_source.hpp"
#include "common/numbers.hpp"

namespace sonotrim::analysis {
namespace {

constexpr double kHopSec = 0.005;
// Clearance of an edge from the sound on either side of its pause (or half a shorter pause).
constexpr double kEdgeMarginSec = 0.025;
// How far an edge with no word on that side looks for a pause.
constexpr double kOpenSideReachSec = 1.0;
// A hop is quiet when its energy is within 6 dB of the quietest hop of the gap, or below -80 dBFS.
constexpr double kQuietFactor = 4.0;
constexpr double kQuietFloor = 1e-8;
constexpr std::size_t kSampleCap = 5;

struct Span {
  double start = 0.0;
  double end = 0.0;
};

double overlap(const Range& a, const Range& b) {
  return std::max(0.0, std::min(a.end, b.end) - std::max(a.start, b.start));
}

// The quiet stretches of [lo, hi] by the energy envelope (mean energy of 5 ms hops).
std::vector<Span> quiet_runs_from_audio(common::PcmWavReader& audio, double lo, double hi) {
  const double rate = audio.format().frame_rate;
  std::vector<Span> runs;
  if (!(rate > 0.0) || !(hi > lo)) return runs;
  const auto first_frame = static_cast<std::uint64_t>(std::floor(std::max(0.0, lo) * rate));
  const auto frames = static_cast<std::uint64_t>(std::ceil((hi - lo) * rate)) + 1;
  const std::vector<float> samples = common::read_mono_samples(audio, first_frame, frames);
  const auto hop = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kHopSec * rate)));
  std::vector<double> energy;
  for (std::size_t at = 0; at + hop <= samples.size(); at += hop) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + hop; ++i) sum += double(samples[i]) * samples[i];
    energy.push_back(sum / static_cast<double>(hop));
  }
  if (energy.empty()) return runs;
  const double quietest = *std::min_element(energy.begin(), energy.end());
  const double threshold = std::max(quietest * kQuietFactor, kQuietFloor);
  const double origin = static_cast<double>(first_frame) / rate;
  const double hop_sec = static_cast<double>(hop) / rate;
  for (std::size_t i = 0; i < energy.size();) {
    if (energy[i] > threshold) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < energy.size() && energy[j] <= threshold) ++j;
    const double start = std::max(lo, origin + static_cast<double>(i) * hop_sec);
    const double end = std::min(hi, origin + static_cast<double>(j) * hop_sec);
    if (end > start) runs.push_back({start, end});
    i = j;
  }
  return runs;
}

std::vector<Span> quiet_runs_from_silences(const Ranges& silences, double lo, double hi) {
  std::vector<Span> runs;
  for (const Range& s : silences) {
    const double start = std::max(lo, s.start), end = std::min(hi, s.end);
    if (end > start) runs.push_back({start, end});
  }
  return runs;
}

// The point of `run` nearest to `prefer`, `margin` clear of its ends (or at its middle when it is
// shorter), on a frame boundary when one fits.
double point_in_run(const Span& run, double prefer, double margin, std::optional<double> fps) {
  margin = std::min(margin, (run.end - run.start) / 2.0);
  const double a = run.start + margin, b = run.end - margin;
  if (fps && *fps > 0.0) {
    for (const auto& [lo, hi] : {std::pair{a, b}, std::pair{run.start, run.end}}) {
      const double first = std::ceil(lo * *fps - 1e-9), last = std::floor(hi * *fps + 1e-9);
      if (first > last) continue;
      const double frame = std::clamp(std::round(prefer * *fps), first, last);
      return frame / *fps;
    }
  }
  return std::clamp(prefer, a, b);
}

struct Placer {
  const EdgePlacementInputs& in;
  const char* source;

  // The quiet point of [lo, hi] nearest to `prefer`, or nothing when the gap has no quiet stretch.
  // `nearest` takes the quiet stretch nearest to `prefer` whatever its length: on a side with no
  // word to bound the gap, a longer pause further out lies beyond sound the cut must not take.
  std::optional<double> place(double lo, double hi, double prefer, bool nearest) const {
    if (in.total) hi = std::min(hi, *in.total);
    lo = std::max(0.0, lo);
    if (hi - lo < 2 * kHopSec) {
      // Words that touch in the transcript: look one hop around where they meet.
      const double middle = (lo + hi) / 2.0;
      lo = std::max(0.0, middle - 2 * kHopSec);
      hi = middle + 2 * kHopSec;
    }
    std::vector<Span> runs;
    if (in.audio)
      runs = quiet_runs_from_audio(*in.audio, lo, hi);
    else
      runs = quiet_runs_from_silences(in.silences, lo, hi);
    // The silence map's edges already lie below its threshold; the envelope's lie on the sound.
    const double margin = in.audio ? kEdgeMarginSec : 0.0;
    // The longest quiet stretch is the pause between the words; a shorter one next to it is the
    // hush after a stop's burst or a closure inside a word ("п" of "после"). Of stretches of one
    // length the nearest wins.
    std::optional<double> best;
    double best_length = 0.0;
    for (const Span& run : runs) {
      const double point = point_in_run(run, prefer, margin, in.fps);
      const double length = run.end - run.start;
      const bool longer = !nearest && length > best_length + kHopSec;
      const bool as_long = nearest || std::fabs(length - best_length) <= kHopSec;
      if (!best || longer || (as_long && std::fabs(point - prefer) < std::fabs(*best - prefer))) {
        best = point;
        best_length = length;
      }
    }
    return best;
  }

  bool in_keep_block(double t) const {
    return std::any_of(in.keep_blocks.begin(), in.keep_blocks.end(),
                       [&](const Range& b) { return t > b.start && t < b.end; });
  }
};

}  // namespace

std::optional<common::PcmWavReader> open_edge_audio(const std::string& ffmpeg, const std::string& input) {
  if (input.empty()) return std::nullopt;
  try {
    if (common::is_mono_pcm_wav(input)) return common::PcmWavReader::open(input);
    if (ffmpeg.empty()) return std::nullopt;
    if (auto mono = common::mono_source(ffmpeg, input)) return common::PcmWavReader::open(mono->wav);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Ranges word_spans(const Json& words) {
  Ranges out;
  if (!words.is_array()) return out;
  for (const Json& w : words) {
    if (!w.is_object()) continue;
    const Json& s = common::member(w, "start");
    const Json& e = common::member(w, "end");
    if (!s.is_number() || !e.is_number()) continue;
    const Range r{s.get<double>(), e.get<double>()};
    if (std::isfinite(r.start) && std::isfinite(r.end) && r.valid()) out.push_back(r);
  }
  return out;
}

EdgePlacement place_cut_edges_in_pauses(const Ranges& cuts, const EdgePlacementInputs& in) {
  const Placer placer{in, in.audio ? "energy" : (in.silences.empty() ? "none" : "silences")};
  Ranges words = in.words;
  std::stable_sort(words.begin(), words.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  EdgePlacement out;
  long long moved = 0, kept = 0;
  Json samples = Json::array();
  Ranges placed;
  for (const Range& cut : cuts) {
    if (!cut.valid()) continue;
    std::vector<bool> removed(words.size(), false);
    std::optional<Range> removed_span;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const Range& w = words[i];
      if (overlap(w, cut) * 2.0 > w.end - w.start) {
        removed[i] = true;
        removed_span = removed_span
                           ? Range{std::min(removed_span->start, w.start), std::max(removed_span->end, w.end)}
                           : w;
      }
    }
    const Range gone = removed_span.value_or(cut);
    // The words that stay next to what goes: the last one ending before it, the first one after.
    std::optional<double> before_end, after_start;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (removed[i]) continue;
      const Range& w = words[i];
      if (w.start < gone.start && (!before_end || w.end > *before_end)) before_end = w.end;
      if (w.end > gone.end && w.start >= gone.start && (!after_start || w.start < *after_start))
        after_start = w.start;
    }
    const double start_lo = before_end.value_or(std::min(cut.start, gone.start) - kOpenSideReachSec);
    const double end_hi = after_start.value_or(std::max(cut.end, gone.end) + kOpenSideReachSec);
    const double start_hi = removed_span ? gone.start : cut.start;
    const double end_lo = removed_span ? gone.end : cut.end;

    Range next = cut;
    if (cut.start > 0.0) {
      if (auto s = placer.place(std::min(start_lo, start_hi), std::max(start_lo, start_hi), cut.start,
                                !before_end);
          s && !placer.in_keep_block(*s))
        next.start = *s;
    }
    if (!in.total || cut.end < *in.total) {
      if (auto e = placer.place(std::min(end_lo, end_hi), std::max(end_lo, end_hi), cut.end, !after_start);
          e && !placer.in_keep_block(*e))
        next.end = *e;
    }
    if (!next.valid()) next = cut;
    const bool changed = std::fabs(next.start - cut.start) > 1e-9 || std::fabs(next.end - cut.end) > 1e-9;
    (changed ? moved : kept) += 1;
    if (changed && samples.size() < kSampleCap) {
      samples.push_back({{"from", {common::round_to(cut.start, 3), common::round_to(cut.end, 3)}},
                         {"to", {common::round_to(next.start, 3), common::round_to(next.end, 3)}}});
    }
    placed.push_back(next);
  }
  out.cuts = aggregate_ranges(placed, 0.0, in.total ? std::optional<double>(0.0) : std::nullopt, in.total);
  out.report = {{"enabled", true},
                {"source", placer.source},
                {"cutsMoved", moved},
                {"cutsKept", kept},
                {"samples", std::move(samples)}};
  return out;
}

}  // namespace sonotrim::analysis
