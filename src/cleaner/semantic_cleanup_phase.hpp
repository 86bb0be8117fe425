#pragma once
// The cleanup phase that follows group keep selection and the global duplicate pass. Four
// sub-passes run in a fixed order over the run's removal flags, each seeing the removals of the
// ones before it: stub suppression (short false starts contained in, or beginning, a longer
// phrase nearby), the tie-last pass (the earlier of two near-identical takes goes), tail and
// head cleanup (a short phrase repeating the head or the tail of a longer neighbour goes), and
// clause continuity rescue (a removed phrase inside continuous speech that resembles neither
// neighbour comes back).
#include "common/json.hpp"

namespace sonotrim::cleaner {

struct SemanticState;

// The stub suppression record: every setting read from the options (0 or empty take the
// default), `contentCoverageGuardEnabled`, and the counters and sample lists at zero.
Json build_stub_suppression_record(const Json& options);
// The tie-last record: `enabled`, `maxRemovals`, zeroed counters, empty samples and the echo of
// the thresholds the pass reads from the options.
Json build_tie_last_hc_stats(const Json& options);

// Runs the four sub-passes. Updates state.removed, state.removed_count, the stub suppression and
// tie-last records, and writes state.tail_head_cleanup_stats,
// state.clause_continuity_rescue_stats and state.phrase_bounds_local.
void run_cleanup_phase(SemanticState& state);

}  // namespace sonotrim::cleaner
