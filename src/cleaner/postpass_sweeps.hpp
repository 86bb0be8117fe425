#pragma once
// The last decision step of the cleaner, over the phrases still kept: the latest full duplicate
// sweep (of two long takes of one sentence the later stays), the singleton glued bridge with its
// noise-stub fallback (a one- or two-word group whose letters reappear inside a later longer
// phrase), and the short fragment late sweep (a short unfinished phrase whose words reappear in
// a later complete phrase). The bridge, the noise stub and the looser fragment variants run
// only in full pipeline mode.
#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;

// Fuzzy partial ratio of two texts compared character by character (each character taken as a
// token).
double char_fuzzy_ratio(std::string_view text_a, std::string_view text_b);
// Length of the longest run of characters common to both texts, found the way the sequence
// ratio finds its blocks (frequent characters of a long second text are ignored).
std::size_t longest_common_block(std::string_view text_a, std::string_view text_b);

// Runs the three sweeps. Updates state.removed, state.removed_count and the sweep counters of
// state.pass2_stats, and records provenance for every removal.
void run_postpass_sweeps(SemanticState& state);

}  // namespace sonotrim::cleaner
