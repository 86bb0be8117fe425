#pragma once
// The topic-color-map command: the transcript divided into topics by jumps in meaning, each topic
// a coloured range on the host's timeline.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "embedding/embedding.hpp"
#include "speech/speech.hpp"

namespace sonotrim::topic_color_map {

using semantic_embed::EmbeddingVector;

// The option values after merging and clamping.
struct TopicOptions {
  std::string language = "ru";
  double window_sec = 35.0;
  double step_sec = 10.0;
  double min_duration_sec = 90.0;
  double sensitivity = 1.35;
  long long max_topics = 12;
  std::vector<long long> palette = {7, 9, 5, 11, 13, 2, 6, 10};
  std::string model = "gigaam-v3-ctc";
  Json providers = Json::array({"CPUExecutionProvider"});
};

// The option defaults with the payload's overrides laid over them key by key.
Json merge_options(const Json& overrides);
// Reads and clamps the merged option map; values that do not convert take the default.
TopicOptions read_options(const Json& merged);

struct TopicSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  EmbeddingVector vector;
  std::size_t index = 0;  // position among the normalised segments
};
// The segments with a positive span and a text, sorted by (start, end); an empty segment text
// comes from the segment's words with a positive span and a text, in time order.
std::vector<TopicSegment> normalize_segments(const std::vector<retakes::Segment>& segments);

// Mean of the vectors of the first non-empty vector's dimension, scaled to unit length; empty when
// there is no usable vector or the mean is zero.
EmbeddingVector mean_vector(const std::vector<const EmbeddingVector*>& vectors);

struct Window {
  double start = 0.0;   // earliest start of its segments
  double end = 0.0;     // latest end of its segments
  double center = 0.0;  // middle of the nominal span
  EmbeddingVector vector;
  std::vector<std::size_t> segment_indexes;  // positions in the segment list given
};
// Sliding windows over segments that all have vectors; at least one window when there are segments.
std::vector<Window> build_windows(const std::vector<TopicSegment>& segments, double window_sec,
                                  double step_sec);

struct DistanceEntry {
  std::size_t index = 0;  // of the right window
  double distance = 0.0;
  double boundary = 0.0;  // the right window's start
};
std::vector<DistanceEntry> distance_series(const std::vector<Window>& windows);

struct Boundary {
  double time = 0.0;
  double distance = 0.0;
  double confidence = 0.0;
};
struct BoundaryDetection {
  std::vector<Boundary> boundaries;
  double threshold = 1.0;
  double median = 0.0;
  double iqr = 0.0;
  double min = 0.0;
  double max = 0.0;
};
// Boundaries where the distance reaches median + sensitivity * IQR.
BoundaryDetection detect_boundaries(const std::vector<DistanceEntry>& distances, double sensitivity);
// Moves each boundary to the nearest segment edge, sorts them, and keeps the stronger of two
// boundaries that land within 0.02 s of each other.
std::vector<Boundary> snap_boundaries(const std::vector<Boundary>& boundaries,
                                      const std::vector<TopicSegment>& segments);

struct Topic {
  double start = 0.0;
  double end = 0.0;
  double confidence = 0.0;
  std::vector<double> boundary_scores;
  EmbeddingVector vector;
};
// Topics between the timeline ends and the boundaries inside it.
std::vector<Topic> build_topics(const std::vector<Boundary>& boundaries, double timeline_start,
                                double timeline_end);
// Merges topics shorter than the minimum into their most similar neighbour.
void merge_short_topics(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments,
                        double min_duration_sec);
// Merges the most similar neighbours until at most `max_topics` are left.
void reduce_topic_count(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments,
                        long long max_topics);
// Sets every topic's vector to the mean of the segments that overlap it.
void recompute_topic_vectors(std::vector<Topic>& topics, const std::vector<TopicSegment>& segments);
// The answer's topic records on the host's timeline.
Json topic_records(const std::vector<Topic>& topics, const std::vector<TopicSegment>& segments, double offset,
                   const std::vector<long long>& palette);

struct TopicDetection {
  std::size_t windows = 0;
  std::size_t distances = 0;
  BoundaryDetection detection;
  std::vector<Boundary> boundaries;  // after snapping
  Json topics;                       // the answer's topic records
};
// Windows, boundaries, topics and their merging over segments that all have vectors.
TopicDetection detect_topics(const std::vector<TopicSegment>& segments, const TopicOptions& options,
                             double offset);

// Runs the command on the payload argument (null when absent) and gives the JSON object to print.
// A payload, mixdown or analysis range that is not an object throws (the front door reports it).
Json run(const std::string* payload_text);

}  // namespace sonotrim::topic_color_map
