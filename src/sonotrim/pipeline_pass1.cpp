#include "sonotrim/pipeline_pass1.hpp"

#include <stdexcept>

#include "common/loose.hpp"

namespace sonotrim::analysis {
namespace {

bool flag(const AnalysisContext& ctx, const char* key) {
  return common::truthy(common::member(ctx, key));
}

// The words report when there are no words to de-duplicate.
Json empty_word_dedupe() {
  // Keep these keys equal to those of the report in dedupe_overlapping_pass1_words: the stage
  // reads dedupedCount as a number and copies rawCount from whichever of the two it holds.
  return Json{{"enabled", true},
              {"rawCount", 0},
              {"dedupedCount", 0},
              {"droppedCount", 0},
              {"duplicateSamples", Json::array()}};
}

}  // namespace

const SpeechComponents& speech_components() {
  // Recognition in pass 1, the semantic cleaner and the embedding backend are not wired into
  // the analysis yet; runs that need them answer with the dependency-missing failure.
  static const SpeechComponents kComponents{};
  return kComponents;
}

std::optional<std::string> _missing_pass1_component(const SpeechComponents& components, bool retake_enabled) {
  if (!components.recogniser) return "speech recognition adapter is not available";
  if (retake_enabled && !components.cleaner) return "semantic retake cleaner is not available";
  if (retake_enabled && !components.embedding_backend) return "semantic embedding backend is not available";
  return std::nullopt;
}

std::string _pass1_feature_label(bool retake_enabled, bool censor_enabled) {
  if (retake_enabled) return "Retakes";
  if (censor_enabled) return "Censor";
  return "Filler Killer";
}

StageResult run_pass1_stage(AnalysisContext& ctx) {
  return _run_pass1_stage_with(ctx, speech_components());
}

StageResult _run_pass1_stage_with(AnalysisContext& ctx, const SpeechComponents& components) {
  const bool retake_enabled = flag(ctx, "retake_enabled");
  const bool censor_enabled = flag(ctx, "censor_enabled");
  const bool filler_enabled = flag(ctx, "filler_enabled");
  if (!retake_enabled && !censor_enabled && !filler_enabled) {
    ctx["pass1_segments"] = Json::array();
    ctx["pass1_words"] = Json::array();
    return std::nullopt;
  }

  if (auto missing = _missing_pass1_component(components, retake_enabled)) {
    const std::string text =
        _pass1_feature_label(retake_enabled, censor_enabled) + " enabled but dependency missing: " + *missing;
    ctx["warnings"].push_back(text);
    const bool acoustic = flag(ctx, "filler_acoustic_enabled");
    if (flag(ctx, "retake_requested") || flag(ctx, "censor_requested") ||
        (flag(ctx, "filler_requested") && !acoustic)) {
      return Json{{"ok", false}, {"message", text}, {"warnings", ctx["warnings"]}};
    }
    // Filler removal alone with its acoustic pass: go on without a transcript.
    ctx["pass1_segments"] = Json::array();
    ctx["pass1_words"] = Json::array();
    ctx["pass1_word_dedupe"] = empty_word_dedupe();
    ctx["chunk_debug"] = Json{{"chunks", 0}, {"segments", 0}};
    Json& diagnostics = ctx["filler_diagnostics"];
    if (!diagnostics.is_object()) diagnostics = Json::object();
    diagnostics["pass1WordsCount"] = 0;
    diagnostics["pass1WordsRawCount"] = 0;
    diagnostics["pass1WordsDedupedCount"] = 0;
    return std::nullopt;
  }

  // Every component is there only once recognition is wired in; that wiring replaces this.
  throw std::runtime_error("pass-1 transcription is not available in this runtime");
}

}  // namespace sonotrim::analysis
