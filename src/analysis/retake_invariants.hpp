#pragma once
// The last checks on the retake cuts before they reach the host: no cut may touch a phrase the
// cleaner kept (nor a one-frame guard around it), and every cut must overlap something the
// cleaner removed. Also derives the protected keep ranges: kept words, else kept phrases.
#include <optional>
#include <utility>

#include "analysis/analysis_types.hpp"
#include "analysis/ranges.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

struct RetakeInvariants {
  Ranges cuts;                   // the final cuts
  Json report;                   // the invariant report
  Ranges protected_keep_ranges;  // spans the host should treat as content to keep
};

// `summary` is the cleaner's summary (phraseDecisions, removedWords); `segments` the pass-1
// segments with their words. All times are mixdown seconds.
RetakeInvariants enforce_retake_invariants(const Ranges& cuts, const Json& summary, const Json& options,
                                           std::optional<double> fps, std::optional<double> total_duration,
                                           const Segments& segments);

// Finite ranges with end > start, started at 0 at the earliest, limited to the total when known,
// aggregated with merge gap 0.
Ranges normalize_time_ranges(const Ranges& ranges, std::optional<double> total_duration);
// Ranges of the decisions whose `removed` truth value equals `removed`, normalised without a total.
Ranges extract_phrase_ranges(const Json& decisions, bool removed);
// Ranges of summary.removedWords, normalised without a total.
Ranges extract_removed_word_ranges(const Json& summary);
// (eligible kept phrase ranges, report): kept phrases long or wordy enough for their words to be
// protected.
std::pair<Ranges, Json> extract_eligible_kept_phrase_ranges(const Json& decisions, const Json& options);
// (protected word ranges, report): pass-1 words that lie in kept (eligible) phrases, are long
// enough and carry a real token.
std::pair<Ranges, Json> extract_kept_word_ranges(const Segments& segments, const Ranges& kept_phrases,
                                                 const Ranges& eligible_phrases,
                                                 const Ranges& removed_phrases, const Json& options,
                                                 double frame_sec, std::optional<double> total_duration);
// The parts of [start, end] outside every block, in order; empty pieces dropped.
Ranges subtract_range_by_blocks(double start, double end, const Ranges& blocks);
// How many of `ranges` overlap some range of `against` by more than the tolerance.
long long ranges_overlap_count(const Ranges& ranges, const Ranges& against);
// Summed overlap of [start, end] with the ranges.
double overlap_sum(double start, double end, const Ranges& ranges);

}  // namespace sonotrim::analysis
