#pragma once
// The smart-markers command: places in the mixdown whose speech is closest in meaning to a
// query, answered as timeline markers with a title and a comment.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "embedding/embedding.hpp"
#include "speech/speech.hpp"

namespace sonotrim::smart_markers_search {

using semantic_embed::EmbeddingVector;

// The option values after merging and clamping.
struct MarkerOptions {
  long long top_n = 5;
  double min_score = 0.45;
  std::string language = "ru";
  double window_sec = 10.0;
  double step_sec = 3.0;
  long long window_min_words = 4;
  long long max_candidates = 600;
  double dedupe_iou = 0.45;
  double max_duration_sec = 14.0;
  std::string model = "gigaam-v3-ctc";
  Json providers = Json::array({"CPUExecutionProvider"});
};

// The option defaults with the payload's overrides laid over them key by key.
Json merge_options(const Json& overrides);
// Reads and clamps the merged option map; values that do not convert take the default.
MarkerOptions read_options(const Json& merged);

struct WorkWord {
  double start = 0.0;
  double end = 0.0;
  std::string word;
};

struct WorkSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::vector<WorkWord> words;  // valid words, sorted by (start, end)
};

// The segments with a positive span and a text; words with a positive span and a text, trimmed
// and sorted by (start, end); an empty segment text comes from the words joined by blanks.
std::vector<WorkSegment> normalize_segments(const std::vector<retakes::Segment>& segments);
// The words of all segments sorted by (start, end), without repeats of the same word at nearly
// the same time (both ends within 0.05 s of the previous kept word).
std::vector<WorkWord> collect_words(const std::vector<WorkSegment>& segments);

struct Candidate {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::string source;        // "window" or "segment"
  long long word_count = 0;  // words in a window; 0 for a segment
};

// The step the window walk used: the configured one, or a larger one spread over the whole
// transcript when the configured step would reach the candidate cap before the last word.
struct WindowSpacing {
  double step_sec = 3.0;
  bool spread = false;
};
// Overlapping word windows walked by a cursor over all words; windows with the same range (to the
// millisecond) are kept once. When the cap binds, the step grows to span / cap so that the windows
// still reach the end.
std::vector<Candidate> build_window_candidates(const std::vector<WorkWord>& words,
                                               const MarkerOptions& options,
                                               WindowSpacing* spacing = nullptr);
std::vector<Candidate> build_segment_candidates(const std::vector<WorkSegment>& segments);

struct ScoredCandidate {
  Candidate candidate;
  std::size_t index = 0;  // position in the candidate list
  double score = 0.0;
};

// Scores every candidate against the query (0.0 for a missing or empty vector) and sorts by
// score, highest first, keeping candidate order among equal scores.
std::vector<ScoredCandidate> rank_candidates(const std::vector<Candidate>& candidates,
                                             const std::vector<EmbeddingVector>& vectors,
                                             const EmbeddingVector& query_vector);

// Overlap of two ranges divided by the span from the earlier start to the later end.
double interval_iou(double a_start, double a_end, double b_start, double b_end);

struct Picks {
  std::size_t filtered = 0;  // candidates at or above the minimum score
  std::vector<ScoredCandidate> picked;
};
// Up to `top_n` of the ranked candidates at or above `min_score`: first those that overlap no
// earlier pick by `dedupe_iou` or more, then the remaining ones in ranked order.
Picks pick_candidates(const std::vector<ScoredCandidate>& ranked, const MarkerOptions& options);

// Whitespace collapsed; longer than 68 characters: 65 characters, trailing blanks removed, "...";
// "Smart Marker" for an empty text.
std::string marker_title(const std::string& text);
// Whitespace collapsed; a line that would read as one of the comment's labels gets "Text: ".
std::string clean_comment_line(const std::string& text);
// The marker record on the host's timeline, or null when its range is empty after clamping.
Json build_marker(const ScoredCandidate& pick, const std::string& query, double offset,
                  double max_duration_sec);

// Runs the command on the payload argument (null when absent) and gives the JSON object to print.
// A payload, mixdown or analysis range that is not an object throws (the front door reports it).
Json run(const std::string* payload_text);

}  // namespace sonotrim::smart_markers_search
