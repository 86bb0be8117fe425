/*
 * Finds the stretches of a transcribed mixdown that lie closest in meaning to a text query and
 * turns them into timeline markers. `run` drives a one-way pipeline: options, transcript, cleaned
 * segments, one time-sorted word list, candidates, ranking, picks, marker objects. The stages hand
 * plain values forward and share no state of their own. Times stay relative to the mixdown until
 * `build_marker` adds the source offset. A stage that ends early still yields a JSON object, which
 * `main` completes and prints.
 */
#include "commands/smart_markers_search.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "commands/commands.hpp"
#include "commands/mixdown_request.hpp"
#include "commands/timeline_exports.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "speech/speech.hpp"

namespace sonotrim::smart_markers_search {
namespace {

constexpr const char* kLabel = "Smart markers";
// Applied to starts and ends separately: the same word at 1.00-1.30 and 1.04-1.33 is one word,
// while a start at 1.06 makes it a second one.
constexpr double kSameWordSec = 0.05;
constexpr double kMinMarkerSec = 0.02;
// The 65 kept characters plus three dots make 68, so a shortened title stays within the same
// limit; change the two together.
constexpr std::size_t kTitleMaxChars = 68;
constexpr std::size_t kTitleKeepChars = 65;

bool by_time(double a_start, double a_end, double b_start, double b_end) {
  return a_start < b_start || (a_start == b_start && a_end < b_end);
}

std::string join_words(const std::vector<WorkWord>& words, std::size_t begin, std::size_t end) {
  std::vector<std::string> parts;
  for (std::size_t i = begin; i < end; ++i) parts.push_back(words[i].word);
  return common::join(parts, " ");
}

}  // namespace

// The numeric defaults stand here, in the fallbacks of `read_options` and in the initialisers of
// `MarkerOptions`, so change all three together. Those here cover a key the payload leaves out;
// the fallbacks cover a value that does not convert.
Json merge_options(const Json& overrides) {
  Json options = Json::object();
  options["smartMarkersTopN"] = 5;
  options["smartMarkersMinScore"] = 0.45;
  options["smartMarkersLanguage"] = "ru";
  options["smartMarkersWindowSec"] = 10.0;
  options["smartMarkersStepSec"] = 3.0;
  options["smartMarkersWindowMinWords"] = 4;
  options["smartMarkersMaxCandidates"] = 600;
  options["smartMarkersDedupeIou"] = 0.45;
  options["smartMarkersMaxDurationSec"] = 14.0;
  options["retakeModel"] = "gigaam-v3-ctc";
  options["retakeOnnxProviders"] = Json::array({"CPUExecutionProvider"});
  return common::overlay(std::move(options), overrides);
}

// The ranges also protect later arithmetic: `max_candidates` is at least 10, so
// `build_window_candidates` has no zero divisor, `step_sec` is at least 0.5, so the cursor moves
// on, and the counts are positive before their cast to `std::size_t`.
MarkerOptions read_options(const Json& merged) {
  MarkerOptions out;
  const auto get = [&](const char* key) -> const Json& { return common::member(merged, key); };
  out.top_n = common::clamped_int(get("smartMarkersTopN"), 5, 1, 50);
  out.min_score = common::clamped_fraction(get("smartMarkersMinScore"), 0.45, -1.0, 1.0);
  const std::string language = common::trim(common::text_or_empty(get("smartMarkersLanguage")));
  if (!language.empty()) out.language = language;
  out.window_sec = common::clamped_fraction(get("smartMarkersWindowSec"), 10.0, 2.0, 30.0);
  out.step_sec = common::clamped_fraction(get("smartMarkersStepSec"), 3.0, 0.5, 10.0);
  out.window_min_words = common::clamped_int(get("smartMarkersWindowMinWords"), 4, 1, 30);
  out.max_candidates = common::clamped_int(get("smartMarkersMaxCandidates"), 600, 10, 5000);
  out.dedupe_iou = common::clamped_fraction(get("smartMarkersDedupeIou"), 0.45, 0.0, 1.0);
  out.max_duration_sec = common::clamped_fraction(get("smartMarkersMaxDurationSec"), 14.0, 0.5, 120.0);
  mixdown_request::read_recogniser_choice(merged, out.model, out.providers);
  return out;
}

std::vector<WorkSegment> normalize_segments(const std::vector<retakes::Segment>& segments) {
  std::vector<WorkSegment> out;
  for (const retakes::Segment& record : segments) {
    WorkSegment segment;
    for (const retakes::Word& item : record.words) {
      std::string text = common::trim(item.word);
      if (item.end > item.start && !text.empty())
        segment.words.push_back({item.start, item.end, std::move(text)});
    }
    std::stable_sort(segment.words.begin(), segment.words.end(), [](const WorkWord& a, const WorkWord& b) {
      return by_time(a.start, a.end, b.start, b.end);
    });
    // Written as a negated comparison so that NaN times are rejected too; `record.end <=
    // record.start` would be false for them. The segment's words are dropped with it.
    if (!(record.end > record.start)) continue;
    segment.start = record.start;
    segment.end = record.end;
    segment.text = common::trim(record.text);
    if (segment.text.empty()) segment.text = join_words(segment.words, 0, segment.words.size());
    if (segment.text.empty()) continue;
    out.push_back(std::move(segment));
  }
  return out;
}

std::vector<WorkWord> collect_words(const std::vector<WorkSegment>& segments) {
  std::vector<WorkWord> all;
  for (const WorkSegment& segment : segments)
    all.insert(all.end(), segment.words.begin(), segment.words.end());
  std::stable_sort(all.begin(), all.end(), [](const WorkWord& a, const WorkWord& b) {
    return by_time(a.start, a.end, b.start, b.end);
  });
  std::vector<WorkWord> kept;
  for (WorkWord& word : all) {
    if (!kept.empty()) {
      const WorkWord& prev = kept.back();
      if (word.word == prev.word && std::abs(word.start - prev.start) <= kSameWordSec &&
          std::abs(word.end - prev.end) <= kSameWordSec) {
        continue;
      }
    }
    kept.push_back(std::move(word));
  }
  return kept;
}

namespace {

struct WindowWalk {
  std::vector<Candidate> candidates;
  bool capped = false;  // the candidate or step cap ended the walk before the last word
};

// Slides a time window over the sorted words. `left` skips words that ended by the cursor, `right`
// stops at the first word starting beyond the window, and both move only forward. Windows are cut
// at word edges: with the cursor at 3.0, a word spoken from 2.8 to 3.2 is included and the
// candidate starts at 2.8. Needs at least one word and a positive step.
WindowWalk walk_windows(const std::vector<WorkWord>& words, const MarkerOptions& options, double step) {
  WindowWalk walk;
  const std::size_t n = words.size();
  const auto max_candidates = static_cast<std::size_t>(options.max_candidates);
  // Steps through long silence build nothing and so do not count towards the candidate cap; this
  // second cap bounds them. A cap of 600 candidates allows 3000 steps, or 9000 seconds at a
  // 3-second step.
  const std::size_t max_steps = 5 * max_candidates;
  const double last_end = words.back().end;
  double cursor = words.front().start;
  std::size_t left = 0, right = 0, steps = 0;
  std::set<std::pair<std::string, std::string>> seen;
  std::size_t built = 0;
  while (cursor < last_end && built < max_candidates && steps < max_steps) {
    ++steps;
    while (left < n && words[left].end <= cursor) ++left;
    // After a silence `left` can overtake `right`; without this the unsigned `right - left` would
    // wrap to a huge count.
    right = std::max(right, left);
    while (right < n && words[right].start < cursor + options.window_sec) ++right;
    const std::size_t count = right - left;
    if (count > 0 && count >= static_cast<std::size_t>(options.window_min_words)) {
      const double start = words[left].start;
      const double end = words[right - 1].end;
      std::string text = join_words(words, left, right);
      if (end - start > 0.0 && !text.empty()) {
        // Counted before the duplicate test, so repeated ranges use up the cap as well; the list
        // can therefore be shorter than `built`.
        ++built;
        // Windows of the same range are one candidate.
        if (seen.emplace(common::format_fixed(start, 3), common::format_fixed(end, 3)).second) {
          walk.candidates.push_back({start, end, std::move(text), "window", static_cast<long long>(count)});
        }
      }
    }
    cursor += step;
  }
  walk.capped = cursor < last_end;
  return walk;
}

}  // namespace

// Walks a second time only when a cap stopped the first walk. With 600 candidates, a 3-second step
// and unbroken speech from 0 to 3600 s, the first walk stops at 1800 s; the second uses 3600 / 600
// = 6 s and reaches the end.
std::vector<Candidate> build_window_candidates(const std::vector<WorkWord>& words,
                                               const MarkerOptions& options, WindowSpacing* spacing) {
  WindowSpacing used{options.step_sec, false};
  std::vector<Candidate> out;
  if (!words.empty()) {
    WindowWalk walk = walk_windows(words, options, options.step_sec);
    if (walk.capped) {
      // The cap would leave the rest of the mixdown unsearched: walk it all with a larger step
      // that the cap allows.
      const double span = words.back().end - words.front().start;
      used.step_sec = std::max(options.step_sec, span / static_cast<double>(options.max_candidates));
      used.spread = true;
      walk = walk_windows(words, options, used.step_sec);
    }
    out = std::move(walk.candidates);
  }
  if (spacing) *spacing = used;
  return out;
}

// The fallback when no window qualifies, for example when the transcript has fewer words than
// `window_min_words`. Long segments pass unchanged and are cut only in `build_marker`.
std::vector<Candidate> build_segment_candidates(const std::vector<WorkSegment>& segments) {
  std::vector<Candidate> out;
  for (const WorkSegment& segment : segments) {
    if (!segment.text.empty()) out.push_back({segment.start, segment.end, segment.text, "segment", 0});
  }
  return out;
}

// Vectors are matched to candidates by position, so both lists must follow the same order. A
// candidate without a vector stays in the ranking with 0.0, which still passes a `min_score` of
// zero or less.
std::vector<ScoredCandidate> rank_candidates(const std::vector<Candidate>& candidates,
                                             const std::vector<EmbeddingVector>& vectors,
                                             const EmbeddingVector& query_vector) {
  std::vector<ScoredCandidate> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const double score = i < vectors.size() && !vectors[i].empty()
                             ? semantic_embed::cosine_similarity(query_vector, vectors[i])
                             : 0.0;
    scored.push_back({candidates[i], i, score});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
  return scored;
}

// For ranges that overlap, the outer span equals their union. With 10-second windows, 0-10 and
// 3-13 share 7 of 13 seconds, about 0.54, and count as repeats under the default 0.45; 0-10 and
// 6-16 share 4 of 16, or 0.25, and do not.
double interval_iou(double a_start, double a_end, double b_start, double b_end) {
  const double overlap = std::min(a_end, b_end) - std::max(a_start, b_start);
  if (overlap <= 0.0) return 0.0;
  const double span = std::max(a_end, b_end) - std::min(a_start, b_start);
  return span > 0.0 ? overlap / span : 0.0;
}

Picks pick_candidates(const std::vector<ScoredCandidate>& ranked, const MarkerOptions& options) {
  std::vector<const ScoredCandidate*> kept;
  for (const ScoredCandidate& c : ranked) {
    if (c.score >= options.min_score) kept.push_back(&c);
  }
  Picks picks;
  picks.filtered = kept.size();
  const auto top_n = static_cast<std::size_t>(options.top_n);
  std::vector<bool> taken(kept.size(), false);
  for (std::size_t i = 0; i < kept.size() && picks.picked.size() < top_n; ++i) {
    const Candidate& c = kept[i]->candidate;
    // With `dedupe_iou` at 0 any earlier pick counts as overlapping, because even disjoint ranges
    // give 0; the first pass then takes one candidate and the second fills up in score order.
    const bool repeats = std::any_of(picks.picked.begin(), picks.picked.end(), [&](const ScoredCandidate& p) {
      return interval_iou(c.start, c.end, p.candidate.start, p.candidate.end) >= options.dedupe_iou;
    });
    if (repeats) continue;
    picks.picked.push_back(*kept[i]);
    taken[i] = true;
  }
  for (std::size_t i = 0; i < kept.size() && picks.picked.size() < top_n; ++i) {
    if (taken[i]) continue;
    picks.picked.push_back(*kept[i]);
    taken[i] = true;
  }
  return picks;
}

// Lengths are in characters, not bytes, as a Cyrillic letter takes two bytes in UTF-8 and a byte
// cut could split it.
std::string marker_title(const std::string& text) {
  const std::string title = common::collapse_ws(text);
  if (title.empty()) return "Smart Marker";
  if (common::char_length(title) <= kTitleMaxChars) return title;
  return common::rtrim(common::substr_chars(title, 0, kTitleKeepChars)) + "...";
}

// Marker comments are built from labelled lines, so a fragment such as `score: five` becomes
// `Text: score: five`. Collapsing whitespace also removes line breaks, which keeps the text on its
// own line.
std::string clean_comment_line(const std::string& text) {
  const std::string line = common::collapse_ws(text);
  const std::string lowered = common::lower(line);
  for (const char* label : {"query:", "score:", "fragment:", "запрос:", "сходство:", "фрагмент:"}) {
    if (common::starts_with(lowered, label)) return "Text: " + line;
  }
  return line;
}

// The order of steps matters: the length is cut in mixdown time, before the offset and the clamp
// to zero. A candidate at 20-40 with a 14-second limit and offset -25 becomes 20-34, then -5 to 9,
// then 0-9.
Json build_marker(const ScoredCandidate& pick, const std::string& query, double offset,
                  double max_duration_sec) {
  const Candidate& c = pick.candidate;
  double start = c.start;
  double end = c.end;
  if (!(end > start)) end = start + kMinMarkerSec;
  if (end - start > max_duration_sec) end = start + max_duration_sec;
  start = std::max(0.0, start + offset);
  end = std::max(0.0, end + offset);
  // A range that lies wholly before zero collapses to 0-0, as 2-6 does with offset -10;
  // `build_markers` leaves out the null.
  if (!(end > start)) return nullptr;
  Json marker = Json::object();
  marker["startSeconds"] = common::round_to(start, 6);
  marker["endSeconds"] = common::round_to(end, 6);
  marker["score"] = common::round_to(pick.score, 6);
  marker["text"] = c.text;
  marker["title"] = marker_title(c.text);
  marker["comment"] = "Query: " + clean_comment_line(query) +
                      "\nScore: " + common::format_fixed(pick.score, 3) +
                      "\nFragment: " + clean_comment_line(c.text);
  marker["source"] = c.source;
  return marker;
}

namespace {

// An answer without markers: the stats gathered so far, the picking options and nothing added.
Json no_markers_answer(Json stats, const MarkerOptions& options, const char* message) {
  // Finding nothing is a valid answer: `ok` stays true and `markers` is an empty array, so a
  // caller can loop over it as after a hit.
  stats["topN"] = options.top_n;
  stats["minScore"] = options.min_score;
  stats["added"] = 0;
  return {{"ok", true}, {"message", message}, {"markers", Json::array()}, {"stats", std::move(stats)}};
}

// The search candidates: windows of words, or whole segments when no window qualifies.
struct CandidateSet {
  std::vector<WorkWord> words;
  std::vector<Candidate> candidates;
  WindowSpacing spacing;
  std::string mode;
};
CandidateSet build_candidates(const std::vector<WorkSegment>& segments, const MarkerOptions& options) {
  CandidateSet out;
  out.words = collect_words(segments);
  out.candidates = build_window_candidates(out.words, options, &out.spacing);
  out.mode = "window";
  if (out.candidates.empty()) {
    out.candidates = build_segment_candidates(segments);
    out.mode = "segment-fallback";
  }
  return out;
}

// The candidates ranked by similarity to the query, or the failure answer when the semantic
// backend or the query's embedding is unavailable.
struct Ranking {
  std::vector<ScoredCandidate> ranked;
  std::optional<Json> failure;
};
// Texts are embedded in list order, because `rank_candidates` pairs vectors and candidates by
// index. Only the query's vector is required: without it there is nothing to compare with, while a
// missing candidate vector merely scores 0.0.
Ranking rank_by_query(const std::vector<Candidate>& candidates, const std::string& query, const Json& merged,
                      const Json& diagnostics, const semantic_embed::BackendPtr& backend) {
  auto failed = [&diagnostics](const char* message) {
    Json answer = mixdown_request::failure_answer(message);
    answer["backendDiagnostics"] = diagnostics;
    return Ranking{{}, std::move(answer)};
  };
  if (!backend) return failed("Semantic backend unavailable.");
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const Candidate& c : candidates) texts.push_back(c.text);
  const std::vector<EmbeddingVector> vectors = semantic_embed::embed_texts(texts, backend, merged);
  const std::vector<EmbeddingVector> query_vectors = semantic_embed::embed_texts({query}, backend, merged);
  if (query_vectors.empty() || query_vectors[0].empty()) {
    return failed("Failed to build semantic embedding for query.");
  }
  return Ranking{rank_candidates(candidates, vectors, query_vectors[0]), std::nullopt};
}

// Picks whose range vanishes under the offset are left out, so the `added` count can be lower than
// `pickedTotal`.
Json build_markers(const Picks& picks, const std::string& query, double offset,
                   const MarkerOptions& options) {
  Json markers = Json::array();
  for (const ScoredCandidate& pick : picks.picked) {
    Json marker = build_marker(pick, query, offset, options.max_duration_sec);
    if (!marker.is_null()) markers.push_back(std::move(marker));
  }
  return markers;
}

void add_pick_stats(Json& stats, const Ranking& ranking, const Picks& picks, const Json& markers,
                    const MarkerOptions& options, const WindowSpacing& spacing) {
  stats["candidatesTotal"] = ranking.ranked.size();
  stats["filteredTotal"] = picks.filtered;
  stats["pickedTotal"] = picks.picked.size();
  stats["topN"] = options.top_n;
  stats["minScore"] = options.min_score;
  stats["dedupeIou"] = options.dedupe_iou;
  stats["maxDurationSec"] = options.max_duration_sec;
  stats["added"] = markers.size();
  stats["windowStepSec"] = spacing.step_sec;
  stats["windowStepSpread"] = spacing.spread;
  stats["transcriptCache"] = retakes::get_transcript_cache_stats();
  stats["embeddingCache"] = semantic_embed::get_embedding_cache_stats();
}

}  // namespace

// Reads the request, transcribes the mixdown, builds candidates, ranks them against the query
// and turns the picks into markers; each step that finds nothing answers with what it found.
Json run(const std::string* payload_text) {
  const mixdown_request::PayloadRead read = mixdown_request::read_payload(payload_text, kLabel);
  if (read.failure) return *read.failure;
  const Json& payload = read.payload;

  const Json merged = merge_options(common::member(payload, "options"));
  const MarkerOptions options = read_options(merged);
  // The query, the audio path and the output paths are all checked before transcription, so a bad
  // request ends before any recognition work.
  const std::string query = common::trim(common::text_or_empty(common::member(payload, "query")));
  if (query.empty()) return mixdown_request::failure_answer("Empty search query.");
  const mixdown_request::MixdownSource source = mixdown_request::read_mixdown_source(payload, kLabel);
  if (source.audio_path.empty()) return mixdown_request::failure_answer("Mixdown audio not found.");
  if (auto clash = mixdown_request::refuse_output_clash("smart-markers", payload)) return *clash;

  mixdown_request::Transcript transcribed = mixdown_request::transcribe_mixdown(
      source.audio_path, options.model, options.language, options.providers);
  if (transcribed.failure) return *transcribed.failure;
  const std::vector<WorkSegment> segments = normalize_segments(transcribed.segments);
  Json stats = Json::object();
  stats["query"] = query;
  stats["queryLanguage"] = options.language;
  if (segments.empty()) {
    stats["segmentsTotal"] = 0;
    stats["wordsTotal"] = 0;
    stats["candidateMode"] = "none";
    return no_markers_answer(std::move(stats), options, "Smart Markers: speech segments were not found.");
  }

  const CandidateSet set = build_candidates(segments, options);
  stats["segmentsTotal"] = segments.size();
  stats["wordsTotal"] = set.words.size();
  stats["candidateMode"] = set.mode;
  if (set.candidates.empty()) {
    stats["candidatesTotal"] = 0;
    return no_markers_answer(std::move(stats), options, "Smart Markers: candidates were not built.");
  }

  const semantic_embed::BackendPtr backend = semantic_embed::load_semantic_backend(merged);
  const Json diagnostics = semantic_embed::get_last_semantic_backend_diagnostics();
  const Ranking ranking = rank_by_query(set.candidates, query, merged, diagnostics, backend);
  if (ranking.failure) return *ranking.failure;
  const Picks picks = pick_candidates(ranking.ranked, options);
  const Json markers = build_markers(picks, query, source.offset, options);
  add_pick_stats(stats, ranking, picks, markers, options, set.spacing);
  const std::string message = markers.empty()
                                  ? std::string("Smart Markers: no relevant matches found.")
                                  : "Smart Markers: matches found: " + std::to_string(markers.size()) + ".";
  return {{"ok", true},
          {"message", message},
          {"markers", markers},
          {"stats", stats},
          {"backendDiagnostics", diagnostics}};
}

// Failures that `run` returns as JSON are printed like any other answer, and the null result means
// exit status 0, so a caller has to read `ok`. Timeline files are attached before printing, so
// what that step adds to `answer` is part of the output.
Json main(const Argv& argv) {
  const std::string* payload = argv.size() > 1 ? &argv[1] : nullptr;
  Json answer = run(payload);
  timeline_exports::attach_timeline_files(payload, kLabel, timeline_exports::TimelineKind::markers, answer);
  common::emit_stdout(answer);
  return nullptr;
}

}  // namespace sonotrim::smart_markers_search
