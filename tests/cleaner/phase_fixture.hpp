#pragma once
// A cleaner run state built by hand for the phase tests: phrases from texts and times, vectors
// chosen so that pairs have a known cosine similarity, and the run records of a real run.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "analysis/options.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner::testing {

struct PhraseInput {
  std::string text;
  double start;
  double end;
  // Direction of the phrase's vector in the plane (degrees); the cosine of two phrases is the
  // cosine of the angle between them. Negative: no vector (a trivial text).
  double angle_deg = -1.0;
};

// The cosine of the angle, as a direction for a target similarity.
inline double angle_for(double similarity) {
  return std::acos(similarity) * 180.0 / M_PI;
}

inline std::unique_ptr<SemanticState> make_state(const std::vector<PhraseInput>& inputs,
                                                 const Json& overrides = {}) {
  auto state = std::make_unique<SemanticState>();
  state->options = analysis::default_options();
  if (overrides.is_object()) {
    for (const auto& [key, value] : overrides.items()) state->options[key] = value;
  }
  Json built = Json::array();
  for (const auto& input : inputs) {
    const auto parts = common::split_ws(input.text);
    const double step = (input.end - input.start) / static_cast<double>(parts.size());
    Json words = Json::array();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      words.push_back(Json{{"word", parts[i]},
                           {"start", input.start + step * static_cast<double>(i)},
                           {"end", input.start + step * static_cast<double>(i + 1)}});
    }
    built.push_back(Json{{"text", input.text}, {"start", input.start}, {"end", input.end}, {"words", words}});
  }
  state->phrases = prepare_phrases_for_grouping(built);
  state->removed.assign(state->phrases.size(), false);
  state->tails = TailMeasures(&state->phrases, read_tail_settings(state->options));
  state->phrase_removal_provenance = RemovalProvenanceLog(&state->phrases);
  std::vector<semantic_embed::EmbeddingVector> vectors;
  for (const auto& input : inputs) {
    if (input.angle_deg < 0) {
      vectors.emplace_back();
    } else {
      const double rad = input.angle_deg * M_PI / 180.0;
      vectors.push_back({std::cos(rad), std::sin(rad)});
    }
  }
  state->attach_vectors(std::move(vectors));
  // One group per phrase unless a test says otherwise.
  state->group_id_map.clear();
  state->groups.clear();
  for (std::size_t i = 0; i < state->phrases.size(); ++i) {
    state->groups.push_back({i});
    state->group_id_map.push_back(static_cast<long long>(i));
  }
  return state;
}

// The provenance payload of a removed phrase, or null.
inline Json provenance_of(const SemanticState& state, long long idx) {
  const Json* payload = state.phrase_removal_provenance.payload(idx);
  return payload ? *payload : Json();
}

}  // namespace sonotrim::cleaner::testing
