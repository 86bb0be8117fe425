#pragma once
// Word-level transcripts over a set of ranges: which words a range touches, and their texts.
#include <string>

#include "analysis/analysis_types.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

// The word records {word, start, end} of the segments, in order.
Json collect_segment_words(const Segments& segments);

// Transcript rows {word, start, end, censored} shifted by offset and rounded to 6 decimals; a
// word is marked when it overlaps one of the ranges (touching is not overlap). Words whose
// times do not read as numbers are left out.
Json build_censor_transcript(const Json& words, const Json& ranges, double offset);
Json build_filler_transcript(const Json& words, const Json& ranges, double offset);

// Mode "censored" joins the marked rows, "uncensored" the others, any other mode all of them.
std::string build_transcript_text(const Json& words, const std::string& mode);

}  // namespace sonotrim::analysis
