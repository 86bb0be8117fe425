#pragma once
// The cleaner result: the final cut ranges unchanged, and a summary that explains the run phrase
// by phrase and pass by pass, with a read-only scan for duplicate pairs that survived.
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;  // semantic_context.hpp

// {ranges, summary}. Changes neither the ranges, the removal flags nor the phrases.
Json build_semantic_response(SemanticState& state);

}  // namespace sonotrim::cleaner
