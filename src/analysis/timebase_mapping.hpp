#pragma once
// Mapping of mixdown times onto the timeline with every silence removed, and the check that
// each phrase the cleaner removed is still covered by a retake cut there.
#include <functional>
#include <string>

#include "analysis/ranges.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

// t (pre) -> t minus the silent time before it; a time inside a silence maps to that silence's
// start. Identity without valid silences.
std::function<double(double)> build_pre_to_post_mapper(const Ranges& silences);

// True when the ranges share more than a point.
bool ranges_overlap(double a_start, double a_end, double b_start, double b_end);

// {removedNoRangeAfterPostCount, removedNoRangeAfterPostSamples, removedNoPostOverlapCount,
//  removedNoPostOverlapSamples} for the removed entries of summary.phraseDecisions.
Json validate_removed_ranges_post(const Json& summary, const Ranges& retake_ranges,
                                  const std::string& timebase, const Ranges& silences,
                                  std::size_t sample_limit);

}  // namespace sonotrim::analysis
