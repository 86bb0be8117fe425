/*
 * Divides a transcribed mixdown into topics by changes of meaning and reports them as coloured
 * ranges. The run function reads the payload, transcribes the audio, normalises the segments and
 * gives each an embedding. From there detect_topics compares neighbouring sliding windows, turns
 * large distances into boundaries, cuts the timeline at them and merges topics that are too short
 * or too many. All stages work on one segment list, which must be sorted by start and have its
 * vectors filled beforehand. Times stay relative to the mixdown until topic_records adds the
 * offset.
 */
#include "commands/topic_color_map.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "commands/commands.hpp"
#include "commands/mixdown_request.hpp"
#include "commands/timeline_exports.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "speech/speech.hpp"

namespace sonotrim::topic_color_map {
namespace {

constexpr const char* kLabel = "Topic color map";
// Counts cursor positions, also those that yield no window. At the default 10 s step the cap is
// reached after 50000 s of timeline, at the smallest step of 1 s after 5000 s.
constexpr std::size_t kMaxWindows = 5000;
// Each round of a merge loop removes exactly one topic, so this is also the most merges one call
// can make.
constexpr int kMaxMergeRounds = 1000;
// Boundaries and cut points closer than this are one.
constexpr double kSameTimeSec = 0.02;
// Slices between cuts that are shorter than this do not become topics in build_topics.
constexpr double kMinTopicSpanSec = 0.2;
constexpr std::size_t kSampleSegments = 3;
constexpr std::size_t kSampleMaxChars = 220;
// Similarities, distances and times that differ by less than this are equal: far below any
// difference that means something, far above the rounding of one value computed in two orders.
// The rules for equal values (first or left wins) then hold whatever the order of arithmetic.
constexpr double kTieTolerance = 1e-9;

// `a` is larger than `b` by more than rounding.
bool exceeds(double a, double b) {
  return a > b + kTieTolerance;
}

// Within the same-time span of each other, rounding included.
bool same_time(double earlier, double later) {
  // Expects times in ascending order: a `later` that lies before `earlier` gives a negative
  // difference and counts as the same time.
  return later - earlier <= kSameTimeSec + kTieTolerance;
}

// A total order on vectors by their bits, so that a list of vectors is summed in one order
// whatever order it came in.
bool bitwise_less(const EmbeddingVector* a, const EmbeddingVector* b) {
  // Comparing bits keeps the order strict even for NaN and for 0.0 against -0.0, where a plain `<`
  // on doubles would not tell values apart. The order has no numeric meaning: negative numbers
  // come after positive ones because the sign is the top bit.
  return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) < std::bit_cast<std::uint64_t>(y);
  });
}

bool overlaps(const TopicSegment& segment, double start, double end) {
  // Touching ends do not overlap: a segment from 5 to 10 is outside a span from 10 to 20, so a cut
  // on a segment edge puts that segment on one side only.
  return segment.start < end && segment.end > start;
}

// Interpolates linearly between the two nearest ranks. For {0.1, 0.2, 0.4, 0.8} and p = 0.75 the
// position is 2.25, giving 0.4 + 0.4 * 0.25 = 0.5. The list must be sorted and not empty, since
// size() - 1 would wrap around.
double quantile(const std::vector<double>& sorted, double p) {
  const double position = static_cast<double>(sorted.size() - 1) * p;
  const auto low = static_cast<std::size_t>(std::floor(position));
  const auto high = static_cast<std::size_t>(std::ceil(position));
  return sorted[low] + (sorted[high] - sorted[low]) * (position - static_cast<double>(low));
}

// A segment that reaches into two topics counts in full for both. With no overlapping segment the
// result is an empty vector.
EmbeddingVector topic_vector(const Topic& topic, const std::vector<TopicSegment>& segments) {
  std::vector<const EmbeddingVector*> vectors;
  for (const TopicSegment& segment : segments) {
    if (overlaps(segment, topic.start, topic.end)) vectors.push_back(&segment.vector);
  }
  return mean_vector(vectors);
}

// Joins topic `index + 1` into topic `index`. A topic's vector depends only on its own span, so
// only the merged topic's vector is computed again.
void merge_pair(std::vector<Topic>& topics, std::size_t index, const std::vector<TopicSegment>& segments) {
  Topic& left = topics[index];
  const Topic& right = topics[index + 1];
  left.start = std::min(left.start, right.start);
  left.end = std::max(left.end, right.end);
  // The merged topic takes the higher confidence, not a new mean of the joined scores: 0.2 and 0.7
  // give 0.7.
  left.confidence = std::max(left.confidence, right.confidence);
  left.boundary_scores.insert(left.boundary_scores.end(), right.boundary_scores.begin(),
                              right.boundary_scores.end());
  // Everything needed from `right` must be read before this, because erasing invalidates
  // references from the erased element on. The vector is computed afterwards, from the widened
  // span.
  topics.erase(topics.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  topics[index].vector = topic_vector(topics[index], segments);
}

long long elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
      .count();
}

}  // namespace

// These defaults are repeated in TopicOptions and as fallbacks in read_options, so a change has to
// be made in all three. The merged map also goes to the embedding backend, not only to
// read_options.
Json merge_options(const Json& overrides) {
  Json options = Json::object();
  options["topicLanguage"] = "ru";
  options["topicWindowSec"] = 35.0;
  options["topicStepSec"] = 10.0;
  options["topicMinDurationSec"] = 90.0;
  options["topicSensitivity"] = 1.35;
  options["topicMaxTopics"] = 12;
  options["topicPalette"] = Json::array({7, 9, 5, 11, 13, 2, 6, 10});
  options["retakeModel"] = "gigaam-v3-ctc";
  options["retakeOnnxProviders"] = Json::array({"CPUExecutionProvider"});
  return common::overlay(std::move(options), overrides);
}

// Starts from the TopicOptions defaults, so a blank language or a palette that is not an array
// leaves the default in place.
TopicOptions read_options(const Json& merged) {
  TopicOptions out;
  const std::string language = common::trim(common::text_or_empty(common::member(merged, "topicLanguage")));
  if (!language.empty()) out.language = language;
  out.window_sec = common::clamped_fraction(common::member(merged, "topicWindowSec"), 35.0, 5.0, 120.0);
  out.step_sec = common::clamped_fraction(common::member(merged, "topicStepSec"), 10.0, 1.0, 60.0);
  out.min_duration_sec =
      common::clamped_fraction(common::member(merged, "topicMinDurationSec"), 90.0, 5.0, 600.0);
  out.sensitivity = common::clamped_fraction(common::member(merged, "topicSensitivity"), 1.35, 0.1, 4.0);
  // Out-of-range counts are pulled to the nearest limit: 0 becomes 1 and 100 becomes 64.
  out.max_topics =
      std::clamp(common::read_int(common::member(merged, "topicMaxTopics")).value_or(12), 1LL, 64LL);

  const Json& palette = common::member(merged, "topicPalette");
  if (palette.is_array()) {
    std::vector<long long> entries;
    for (const Json& item : palette) {
      // Entries that cannot be read as integers are skipped, and negative ones become 0.
      if (const auto v = common::read_int(item)) entries.push_back(std::max(0LL, *v));
    }
    // The palette must never end up empty, because topic_records takes the topic number modulo its
    // size.
    if (!entries.empty()) out.palette = std::move(entries);
  }

  mixdown_request::read_recogniser_choice(merged, out.model, out.providers);
  return out;
}

std::vector<TopicSegment> normalize_segments(const std::vector<retakes::Segment>& segments) {
  struct TimedText {
    double start, end;
    std::string text;
  };
  std::vector<TopicSegment> out;
  for (const retakes::Segment& record : segments) {
    std::vector<TimedText> words;
    for (const retakes::Word& item : record.words) {
      std::string text = common::trim(item.word);
      if (item.end > item.start && !text.empty()) words.push_back({item.start, item.end, std::move(text)});
    }
    // The words are sorted because they may have to be joined into the segment's text below, where
    // their order becomes the word order.
    std::stable_sort(words.begin(), words.end(), [](const TimedText& a, const TimedText& b) {
      return a.start < b.start || (a.start == b.start && a.end < b.end);
    });

    TopicSegment segment;
    segment.start = record.start;
    segment.end = record.end;
    segment.text = common::trim(record.text);
    if (segment.text.empty()) {
      std::vector<std::string> parts;
      for (const TimedText& w : words) parts.push_back(w.text);
      segment.text = common::join(parts, " ");
    }
    // The negated comparison also drops segments whose start or end is NaN, which would break the
    // ordering of the sort below.
    if (!(segment.end > segment.start) || segment.text.empty()) continue;
    out.push_back(std::move(segment));
  }
  // Later stages take the first segment's start as the start of the timeline, which holds only in
  // this order.
  std::stable_sort(out.begin(), out.end(), [](const TopicSegment& a, const TopicSegment& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  // Numbered after sorting. The number stays as it is when run later drops segments without an
  // embedding, so it can differ from the position in the list that the windows index.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

EmbeddingVector mean_vector(const std::vector<const EmbeddingVector*>& vectors) {
  std::size_t dimension = 0;
  for (const EmbeddingVector* v : vectors) {
    if (v && !v->empty()) {
      dimension = v->size();
      break;
    }
  }
  if (dimension == 0) return {};
  // The same vectors give the same bits in any order: two windows or topics over the same
  // segments are then exactly equally similar to a third.
  std::vector<const EmbeddingVector*> usable;
  // Null pointers and vectors of another dimension are left out of both the sum and the count. At
  // least one vector remains, the one that set the dimension, so the division below is never by
  // zero.
  for (const EmbeddingVector* v : vectors) {
    if (v && v->size() == dimension) usable.push_back(v);
  }
  std::sort(usable.begin(), usable.end(), bitwise_less);
  EmbeddingVector sum(dimension, 0.0);
  const std::size_t count = usable.size();
  for (const EmbeddingVector* v : usable) {
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += (*v)[i];
  }
  double norm = 0.0;
  for (double& x : sum) {
    x /= static_cast<double>(count);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  // Opposite vectors such as (1, 0) and (-1, 0) cancel to length zero and have no direction to
  // scale. The negated test catches a NaN length as well.
  if (!(norm > 0) || !std::isfinite(norm)) return {};
  for (double& x : sum) x /= norm;
  return sum;
}

std::vector<Window> build_windows(const std::vector<TopicSegment>& segments, double window_sec,
                                  double step_sec) {
  std::vector<Window> windows;
  if (segments.empty()) return windows;
  const double timeline_start = segments.front().start;
  const double timeline_end = segments.back().end;
  double cursor = timeline_start;
  // Over 0 to 100 s with a 35 s window and a 10 s step, the nominal spans are 0-35, 10-45 and so
  // on up to 90-100, with the late ones cut off at the timeline's end.
  for (std::size_t n = 0; cursor < timeline_end && n < kMaxWindows; ++n, cursor += step_sec) {
    const double nominal_end = std::min(timeline_end, cursor + window_sec);
    Window window;
    window.center = (cursor + nominal_end) / 2.0;
    std::vector<const EmbeddingVector*> vectors;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!overlaps(segments[i], cursor, nominal_end)) continue;
      // Seeds the span from the first segment; otherwise the default start of 0 would win every
      // std::min below.
      if (window.segment_indexes.empty()) {
        window.start = segments[i].start;
        window.end = segments[i].end;
      }
      window.start = std::min(window.start, segments[i].start);
      window.end = std::max(window.end, segments[i].end);
      window.segment_indexes.push_back(i);
      vectors.push_back(&segments[i].vector);
    }
    // A pause longer than the window leaves positions without segments. They are skipped, so
    // neighbours in the result can lie far apart in time.
    if (window.segment_indexes.empty()) continue;
    window.vector = mean_vector(vectors);
    // A window without a direction is dropped, since distance_series could not compare it
    // meaningfully with its neighbours.
    if (window.vector.empty()) continue;
    windows.push_back(std::move(window));
  }
  // Falls back to one window over everything when no position gave a usable vector. One window has
  // no distance to a neighbour, so detection then finds no boundary.
  if (windows.empty()) {
    Window whole;
    whole.start = timeline_start;
    whole.end = timeline_end;
    whole.center = (timeline_start + timeline_end) / 2.0;
    std::vector<const EmbeddingVector*> vectors;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      whole.segment_indexes.push_back(i);
      vectors.push_back(&segments[i].vector);
    }
    whole.vector = mean_vector(vectors);
    windows.push_back(std::move(whole));
  }
  return windows;
}

std::vector<DistanceEntry> distance_series(const std::vector<Window>& windows) {
  std::vector<DistanceEntry> out;
  for (std::size_t i = 1; i < windows.size(); ++i) {
    const double similarity = semantic_embed::cosine_similarity(windows[i].vector, windows[i - 1].vector);
    // The distance is 0 for the same direction, 1 for unrelated vectors and 2 for opposite ones.
    // The boundary time is the earliest segment start in the right window, not the cursor, so
    // windows that share a long segment can give the same time more than once.
    out.push_back({i, 1.0 - similarity, windows[i].start});
  }
  return out;
}

BoundaryDetection detect_boundaries(const std::vector<DistanceEntry>& distances, double sensitivity) {
  BoundaryDetection out;
  if (distances.empty()) return out;
  std::vector<double> values;
  // Rounding can push a cosine slightly above 1 and the distance below 0; such values count as 0.
  for (const DistanceEntry& entry : distances) values.push_back(std::max(0.0, entry.distance));
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  out.median = quantile(sorted, 0.5);
  out.iqr = std::max(0.0, quantile(sorted, 0.75) - quantile(sorted, 0.25));
  // With a median of 0.1, an IQR of 0.04 and a sensitivity of 1.35 the threshold is 0.154. A
  // higher sensitivity value therefore gives fewer boundaries, not more.
  out.threshold = out.median + sensitivity * out.iqr;
  out.min = sorted.front();
  out.max = sorted.back();
  // The floor prevents a division by zero when no distance rises above the threshold.
  const double span = std::max(1e-9, out.max - out.threshold);
  for (std::size_t i = 0; i < distances.size(); ++i) {
    // A distance equal to the threshold passes. When all distances are equal the IQR is 0, the
    // threshold is that very distance, and each entry becomes a boundary with confidence 0.
    if (values[i] < out.threshold - kTieTolerance) continue;
    // Scales from 0 at the threshold to 1 at the largest distance: with a threshold of 0.154 and a
    // maximum of 0.254, a distance of 0.204 gives 0.5.
    const double confidence = std::clamp((values[i] - out.threshold) / span, 0.0, 1.0);
    out.boundaries.push_back({distances[i].boundary, values[i], confidence});
  }
  return out;
}

// In detect_topics the incoming times are already segment starts, so there the work lies mostly in
// dropping repeated times.
std::vector<Boundary> snap_boundaries(const std::vector<Boundary>& boundaries,
                                      const std::vector<TopicSegment>& segments) {
  std::vector<double> edges;
  for (const TopicSegment& segment : segments) {
    edges.push_back(segment.start);
    edges.push_back(segment.end);
  }
  std::vector<Boundary> snapped = boundaries;
  if (!edges.empty()) {
    for (Boundary& boundary : snapped) {
      double best = edges.front();
      for (double edge : edges) {
        // On a tie the edge met first stays: a boundary at 12 between edges 10 and 14 goes to 10
        // if that is listed first.
        if (exceeds(std::fabs(best - boundary.time), std::fabs(edge - boundary.time))) best = edge;
      }
      boundary.time = best;
    }
  }
  std::stable_sort(snapped.begin(), snapped.end(),
                   [](const Boundary& a, const Boundary& b) { return a.time < b.time; });
  std::vector<Boundary> kept;
  for (const Boundary& boundary : snapped) {
    if (!kept.empty() && same_time(kept.back().time, boundary.time)) {
      // A replacement also moves the time that the next boundary is compared with. With 1.00,
      // 1.015 and 1.03, a stronger second one takes the first's place, and the third is then only
      // 0.015 s away and joins the contest too.
      if (exceeds(boundary.distance, kept.back().distance)) kept.back() = boundary;
      continue;
    }
    kept.push_back(boundary);
  }
  return kept;
}

std::vector<Topic> build_topics(const std::vector<Boundary>& boundaries, double timeline_start,
                                double timeline_end) {
  std::vector<double> points{timeline_start};
  for (const Boundary& boundary : boundaries) {
    // Boundaries on or outside the timeline's ends would only create empty or outlying slices.
    if (boundary.time > timeline_start && boundary.time < timeline_end) points.push_back(boundary.time);
  }
  points.push_back(timeline_end);
  std::sort(points.begin(), points.end());
  std::vector<double> cuts;
  for (double point : points) {
    if (!cuts.empty() && same_time(cuts.back(), point)) continue;
    cuts.push_back(point);
  }

  std::vector<Topic> topics;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (exceeds(kMinTopicSpanSec, cuts[i + 1] - cuts[i])) continue;
    Topic topic;
    topic.start = cuts[i];
    topic.end = cuts[i + 1];
    if (i > 0 && i - 1 < boundaries.size()) topic.boundary_scores.push_back(boundaries[i - 1].confidence);
    if (i < boundaries.size()) topic.boundary_scores.push_back(boundaries[i].confidence);
    double sum = 0.0;
    for (double score : topic.boundary_scores) sum += score;
    topic.confidence =
        topic.boundary_scores.empty() ? 0.0 : sum / static_cast<double>(topic.boundary_scores.size());
    topics.push_back(std::move(topic));
  }
  // Covers a timeline too short to give a slice of the minimum span: 0.1 s of speech still becomes
  // one topic, with confidence 0.
  if (topics.empty() && timeline_end > timeline_start) {
    Topic whole;
    whole.start = timeline_start;
    whole.end = timeline_end;
    topics.push_back(std::move(whole));
  }
  return topics;
}

void recompute_topic_vectors(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments) {
  for (Topic& topic : topics) topic.vector = topic_vector(topic, segments);
}

void merge_short_topics(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments,
                        double min_duration_sec) {
  // The topics from build_topics have no vectors yet, and the choice of neighbour below compares
  // them.
  recompute_topic_vectors(topics, segments);
  // With lengths 30, 200 and 50 s and a minimum of 90 s, the 30 s topic joins its right neighbour
  // (230 s), then the 50 s one joins the left (280 s). A last remaining topic stays even if it is
  // shorter than the minimum.
  for (int round = 0; round < kMaxMergeRounds && topics.size() > 1; ++round) {
    std::optional<std::size_t> shortest;
    for (std::size_t i = 0; i < topics.size(); ++i) {
      const double duration = topics[i].end - topics[i].start;
      if (!exceeds(min_duration_sec, duration)) continue;
      // Among equally short topics the leftmost is merged first.
      if (!shortest || exceeds(topics[*shortest].end - topics[*shortest].start, duration)) shortest = i;
    }
    if (!shortest) return;
    const std::size_t i = *shortest;
    if (i == 0) {
      merge_pair(topics, 0, segments);
    } else if (i + 1 == topics.size()) {
      // merge_pair takes the index of the left partner, so merging to the left means passing i -
      // 1.
      merge_pair(topics, i - 1, segments);
    } else {
      const double left = semantic_embed::cosine_similarity(topics[i].vector, topics[i - 1].vector);
      const double right = semantic_embed::cosine_similarity(topics[i].vector, topics[i + 1].vector);
      // Equal similarity goes to the left neighbour.
      merge_pair(topics, exceeds(right, left) ? i : i - 1, segments);
    }
  }
}

void reduce_topic_count(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments,
                        long long max_topics) {
  // Raising the limit to 1 first keeps a negative value from turning into a huge unsigned one.
  const std::size_t limit = static_cast<std::size_t>(std::max(1LL, max_topics));
  recompute_topic_vectors(topics, segments);
  for (int round = 0; round < kMaxMergeRounds && topics.size() > limit; ++round) {
    std::size_t best = 0;
    // Lies below any cosine similarity, so the first pair always replaces it.
    double best_similarity = -2.0;
    for (std::size_t i = 0; i + 1 < topics.size(); ++i) {
      const double similarity = semantic_embed::cosine_similarity(topics[i].vector, topics[i + 1].vector);
      // Only neighbours are compared, so topics stay continuous ranges; among equally similar
      // pairs the leftmost is joined.
      if (exceeds(similarity, best_similarity)) {
        best_similarity = similarity;
        best = i;
      }
    }
    merge_pair(topics, best, segments);
  }
}

Json topic_records(const std::vector<Topic>& topics, const std::vector<TopicSegment>& segments, double offset,
                   const std::vector<long long>& palette) {
  Json records = Json::array();
  for (std::size_t k = 0; k < topics.size(); ++k) {
    const Topic& topic = topics[k];
    const long long topic_id = static_cast<long long>(k) + 1;  // a skipped topic still uses up its number
    if (!std::isfinite(topic.start) || !std::isfinite(topic.end) || !(topic.end > topic.start)) continue;

    std::vector<std::string> texts;
    for (const TopicSegment& segment : segments) {
      // The sample is the opening of the topic: the first three overlapping segments in time
      // order.
      if (texts.size() == kSampleSegments) break;
      if (overlaps(segment, topic.start, topic.end)) texts.push_back(segment.text);
    }
    std::string sample = common::join(texts, " ");
    if (common::char_length(sample) > kSampleMaxChars) {
      // 217 characters plus three dots make exactly the limit of 220, or less when trailing spaces
      // are trimmed. Lengths are taken in characters, so the cut does not split a multibyte
      // letter.
      sample = common::rtrim(common::substr_chars(sample, 0, kSampleMaxChars - 3)) + "...";
    }
    // std::clamp would let NaN through, so values that are not finite become 0 first.
    const double confidence = std::clamp(std::isfinite(topic.confidence) ? topic.confidence : 0.0, 0.0, 1.0);
    // Colours repeat when the palette runs out: with eight entries, topic 9 gets the colour of
    // topic 1.
    const std::size_t color = static_cast<std::size_t>(topic_id - 1) % palette.size();

    Json record = Json::object();
    record["topicId"] = topic_id;
    // With a negative offset a topic can begin before the host's zero: 2-8 s with an offset of -5
    // becomes 0-3 s.
    record["startSeconds"] = common::round_to(std::max(0.0, topic.start + offset), 6);
    record["endSeconds"] = common::round_to(std::max(0.0, topic.end + offset), 6);
    record["confidence"] = common::round_to(confidence, 6);
    record["sampleText"] = sample;
    record["colorIndex"] = palette[color];
    record["markerTitle"] = "Topic " + std::to_string(topic_id);
    record["markerComment"] = "Topic: " + std::to_string(topic_id) +
                              "\nConfidence: " + common::format_fixed(confidence, 3) +
                              "\nFragment: " + common::collapse_ws(sample);
    records.push_back(std::move(record));
  }
  return records;
}

TopicDetection detect_topics(const std::vector<TopicSegment>& segments, const TopicOptions& options,
                             double offset) {
  TopicDetection out;
  // The steps below read the first and last segment, which an empty list does not have.
  if (segments.empty()) {
    out.topics = Json::array();
    return out;
  }
  const std::vector<Window> windows = build_windows(segments, options.window_sec, options.step_sec);
  const std::vector<DistanceEntry> distances = distance_series(windows);
  out.windows = windows.size();
  out.distances = distances.size();
  out.detection = detect_boundaries(distances, options.sensitivity);
  out.boundaries = snap_boundaries(out.detection.boundaries, segments);
  std::vector<Topic> topics = build_topics(out.boundaries, segments.front().start, segments.back().end);
  // Short topics go first. Reducing the count afterwards only lengthens topics, so it cannot bring
  // back one below the minimum.
  merge_short_topics(topics, segments, options.min_duration_sec);
  reduce_topic_count(topics, segments, options.max_topics);
  recompute_topic_vectors(topics, segments);
  out.topics = topic_records(topics, segments, offset, options.palette);
  return out;
}

Json run(const std::string* payload_text) {
  // Taken before anything else, so elapsedMs includes transcription and embedding.
  const auto started = std::chrono::steady_clock::now();
  const mixdown_request::PayloadRead read = mixdown_request::read_payload(payload_text, kLabel);
  if (read.failure) return *read.failure;
  const Json& payload = read.payload;

  const Json merged = merge_options(common::member(payload, "options"));
  const TopicOptions options = read_options(merged);
  const mixdown_request::MixdownSource source = mixdown_request::read_mixdown_source(payload, kLabel);
  if (source.audio_path.empty()) return mixdown_request::failure_answer("Mixdown audio not found.");
  // Refused here, before the costly transcription starts.
  if (auto clash = mixdown_request::refuse_output_clash("topic-color-map", payload)) return *clash;
  const double offset = source.offset;
  const std::string& audio_path = source.audio_path;

  mixdown_request::Transcript transcribed =
      mixdown_request::transcribe_mixdown(audio_path, options.model, options.language, options.providers);
  if (transcribed.failure) return *transcribed.failure;
  std::vector<TopicSegment> segments = normalize_segments(transcribed.segments);
  // A mixdown without speech is a success with an empty topic list, not a failure. The diagnostics
  // are null because no backend has been loaded at this point.
  if (segments.empty()) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["message"] = "Topic Color Map: speech segments were not found.";
    answer["topics"] = Json::array();
    answer["stats"] = {{"segmentsTotal", 0},
                       {"windowsTotal", 0},
                       {"boundariesTotal", 0},
                       {"topicTotal", 0},
                       {"elapsedMs", elapsed_ms(started)}};
    answer["backendDiagnostics"] = nullptr;
    return answer;
  }

  const semantic_embed::BackendPtr backend = semantic_embed::load_semantic_backend(merged);
  if (!backend) {
    Json answer = mixdown_request::failure_answer("Semantic backend unavailable.");
    answer["backendDiagnostics"] = semantic_embed::get_last_semantic_backend_diagnostics();
    return answer;
  }
  // Kept right after loading, so that the later answers report the state of this load.
  const Json diagnostics = semantic_embed::get_last_semantic_backend_diagnostics();
  std::vector<std::string> texts;
  for (const TopicSegment& segment : segments) texts.push_back(segment.text);
  const std::vector<EmbeddingVector> vectors = semantic_embed::embed_texts(texts, backend, merged);
  std::vector<TopicSegment> embedded;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Vectors belong to texts by position. A segment with no vector or an empty one is left out,
    // because the window stage needs a vector on each segment.
    if (i >= vectors.size() || vectors[i].empty()) continue;
    segments[i].vector = vectors[i];
    // From here on `segments` holds moved-from entries, so the code below uses only `embedded`.
    embedded.push_back(std::move(segments[i]));
  }
  if (embedded.empty()) {
    Json answer = mixdown_request::failure_answer("Semantic embeddings are empty for transcript segments.");
    answer["backendDiagnostics"] = diagnostics;
    return answer;
  }

  const TopicDetection found = detect_topics(embedded, options, offset);
  const BoundaryDetection& detection = found.detection;

  Json stats = Json::object();
  // Counts the segments that received an embedding, which can be fewer than the transcript had.
  stats["segmentsTotal"] = embedded.size();
  stats["windowsTotal"] = found.windows;
  stats["distancesTotal"] = found.distances;
  // Counted after snapping and removing near duplicates, so it can be lower than the number of
  // distances that reached the threshold.
  stats["boundariesTotal"] = found.boundaries.size();
  stats["topicTotal"] = found.topics.size();
  stats["windowSec"] = options.window_sec;
  stats["stepSec"] = options.step_sec;
  stats["minTopicDurationSec"] = options.min_duration_sec;
  stats["sensitivity"] = options.sensitivity;
  stats["maxTopics"] = options.max_topics;
  stats["threshold"] = detection.threshold;
  stats["distanceMedian"] = detection.median;
  stats["distanceIqr"] = detection.iqr;
  stats["distanceMin"] = detection.min;
  stats["distanceMax"] = detection.max;
  stats["elapsedMs"] = elapsed_ms(started);
  stats["transcriptCache"] = retakes::get_transcript_cache_stats();
  stats["embeddingCache"] = semantic_embed::get_embedding_cache_stats();

  Json answer = Json::object();
  answer["ok"] = true;
  answer["message"] = "Topic Color Map: topics detected: " + std::to_string(found.topics.size()) + ".";
  answer["topics"] = found.topics;
  answer["stats"] = stats;
  answer["backendDiagnostics"] = diagnostics;
  return answer;
}

Json main(const Argv& argv) {
  const std::string* payload = argv.size() > 1 ? &argv[1] : nullptr;
  Json answer = run(payload);
  // Must come between run and the printing, because it adds the timeline files and their warnings
  // to the answer.
  timeline_exports::attach_timeline_files(payload, kLabel, timeline_exports::TimelineKind::topics, answer);
  common::emit_stdout(answer);
  // The answer is already on stdout at this point, so null is returned in its place.
  return nullptr;
}

}  // namespace sonotrim::topic_color_map
