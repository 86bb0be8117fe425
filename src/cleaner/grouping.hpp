#pragma once
// Phrase grouping: one pass over the phrases in time order that links each phrase to one earlier
// phrase (its predecessor) when the two are close in time and alike in meaning and wording.
// Linked phrases share a group; the driver keeps one take per group.
#include <cstddef>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "common/json.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {

// A group: phrase indices in the order they joined it (the last one is the latest take).
using PhraseGroup = std::vector<std::size_t>;

struct GroupingResult {
  std::vector<PhraseGroup> groups;  // in order of creation; group id = position
  long long comparisons = 0;        // candidate similarity computations
  Json group_links = Json::array();
  long long block_bypass_count = 0;
  long long rep_centroid_checks = 0;
  Json candidate_stats = Json::object();
};

// Groups the phrases. `vectors` runs parallel to the phrases (missing or empty entries mean no
// embedding); a diagnostics budget that is not a map counts as empty. Changes none of its inputs.
GroupingResult group_phrases(const std::vector<Phrase>& phrases,
                             const std::vector<semantic_embed::EmbeddingVector>& vectors,
                             double similarity_threshold, double max_gap_sec, long long max_group_size,
                             const Json& options, const Json& diagnostics_budget);

}  // namespace sonotrim::cleaner
