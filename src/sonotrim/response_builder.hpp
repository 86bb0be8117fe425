#pragma once
// The success response of the analysis: every range shifted to the host's timeline, the
// segments, summary, statistics, the options echo and the conditional feature members.
#include "common/json.hpp"
#include "sonotrim/pipeline_orchestrator.hpp"

namespace sonotrim::analysis {

Json build_response(const AnalysisContext& ctx);

// DEFAULT_OPTIONS overlaid with the run's options and the values actually used.
Json _build_options_echo(const AnalysisContext& ctx);

// A transcript object {words, text, censoredText, cleanText, language}.
Json _build_transcript_object(const Json& words, const Json& language);

}  // namespace sonotrim::analysis
