#pragma once
// The success response of the analysis: every range shifted to the host's timeline, the
// segments, summary, statistics, the options echo and the conditional feature members.
#include "analysis/analysis_types.hpp"
#include "common/json.hpp"

namespace sonotrim::analysis {

Json build_response(const FinishedRun& run);

// What the silence, retake and filler cuts leave of the analysis range, in mixdown seconds, in
// order (censor ranges are bleeped, not removed, so they stay in the kept program).
Ranges kept_ranges(const FinishedRun& run);

// DEFAULT_OPTIONS overlaid with the run's final options and the values actually used.
Json build_options_echo(const FinishedRun& run);

// A transcript object {words, text, censoredText, cleanText, language}.
Json build_transcript_object(const Json& words, const Json& language);

}  // namespace sonotrim::analysis
