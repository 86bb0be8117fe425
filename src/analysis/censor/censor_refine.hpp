#pragma once
// Censor hit refinement: turns profanity hits into the ranges the host mutes. Each hit becomes a
// candidate with a working range that a fixed chain of passes judges, trims, moves, widens or drops;
// the ranges are then merged, but never across clean words between two hits.
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

namespace sonotrim::analysis {

// Result {hits, ranges, diagnostics}: the refined hits in candidate order (with rounded
// rangeStart, rangeEnd and rangeDur), the final ranges as [start, end] pairs sorted by (start, end),
// and the diagnostics of every pass. `options` is the options map as the host sent it; an empty
// `ffmpeg_path` or `input_file` disables the passes that probe audio. Never throws for bad hits.
Json refine_censor_hits(const Json& hits, const Json& options, const std::string& ffmpeg_path,
                        const std::string& input_file, std::optional<double> total_duration,
                        std::optional<double> max_word_sec, const Json& transcript_words);

// Limits a range to the audio: start at least 0; both at most max(0, total) when it is known.
std::pair<double, double> clamp_range_to_audio(double start, double end,
                                               std::optional<double> total_duration);

// The transcript word at `source_index` when it is a record with numeric start < end.
const Json* usable_transcript_word(const Json& transcript_words, const Json& source_index);

// How a transcript word text matches a hit: exact_matchedExact (rank 0), exact_originalWord (1),
// root_prefix / root_whole (2), root_contains or another root mode (3); nothing otherwise.
struct CensorLexicalMatch {
  std::string kind;
  int rank = 0;
};
std::optional<CensorLexicalMatch> censor_lexical_match(const Json& word_text, const Json& hit);

}  // namespace sonotrim::analysis
