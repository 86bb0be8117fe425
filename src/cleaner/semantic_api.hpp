#pragma once
// Entry of the semantic retake cleaner: pass-1 segments (with word timestamps) and the analysis
// options in, {ranges, summary} out.
#include <vector>

#include "common/json.hpp"
#include "speech/speech.hpp"

namespace sonotrim::cleaner {

// Runs the whole cleaner. Returns {"ranges": [[start, end], ...], "summary": {...}}; without an
// embedding backend or without phrases, the setup's early result. Throws for option values that
// do not convert to numbers and for embedding failures (the retake stage reports them).
Json clean_segments_semantically(const std::vector<retakes::Segment>& segments, const Json& options);

}  // namespace sonotrim::cleaner
