#pragma once
// The pass-1 transcription stage: one transcript of the mixdown, with word timestamps, for
// every speech feature of the run (retakes, censor, filler words).
#include <optional>
#include <string>

#include "sonotrim/pipeline_orchestrator.hpp"

namespace sonotrim::analysis {

StageResult run_pass1_stage(AnalysisContext& ctx);

// Whether each component that pass 1 and the retake stage rely on is linked into this runtime.
// Each flag is switched on where its component is wired into the analysis.
struct SpeechComponents {
  bool recogniser = false;         // pass-1 recognition through the speech adapter
  bool cleaner = false;            // the semantic retake cleaner
  bool embedding_backend = false;  // the semantic embedding backend
};
const SpeechComponents& speech_components();

// The reason the run cannot transcribe, or nothing when every needed component is there.
std::optional<std::string> _missing_pass1_component(const SpeechComponents& components, bool retake_enabled);

// Label of the first speech feature that is on: "Retakes", "Censor" or "Filler Killer".
std::string _pass1_feature_label(bool retake_enabled, bool censor_enabled);

// Stage steps after the component check, with `components` given for tests.
StageResult _run_pass1_stage_with(AnalysisContext& ctx, const SpeechComponents& components);

}  // namespace sonotrim::analysis
