#pragma once
// Cleaner state setup: reads the settings, turns the pass-1 segments into normalised words and
// prepared phrases, removes immediate word repeats and loads the embedding backend. When the
// semantic comparison cannot run (no backend, no phrases) it finishes the lexical cuts and
// returns the finished result instead.
#include <memory>

#include "cleaner/cleaner_types.hpp"
#include "cleaner/semantic_context.hpp"
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticSetup {
  Json early_result;                     // {ranges, summary} when the run ends here, else null
  std::unique_ptr<SemanticState> state;  // set when early_result is null
};

// Throws only for a required option that is present but not a number.
SemanticSetup build_semantic_state(const Json& segments, const Json& options);

// The cleaner result {ranges, summary}.
Json build_fallback_result(const RangeList& final_ranges, const Json& summary);

}  // namespace sonotrim::cleaner
