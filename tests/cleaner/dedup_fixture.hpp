/*
 * Builds a SemanticState by hand from a list of takes, so that a test can run one pass on `state`
 * and then read the removal log and the statistics. The constructor works in a fixed order:
 * options, phrases, the parts made from the phrases, then vectors and groups. A test may still
 * change `state` before it runs the pass.
 */
#pragma once
// A small cleaner run for the keep choice and the global duplicate pass: prepared phrases from
// texts and start times (0.3 s a word), embedding vectors at chosen angles (so the cosine of two
// phrases is the cosine of their angle difference), and optional groups.
#include <cmath>
#include <string>
#include <vector>

#include "analysis/options.hpp"
#include "cleaner/removal_provenance.hpp"
#include "cleaner/semantic_context.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "cleaner/tail_measures.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner::testing_support {

inline constexpr double kWordSec = 0.3;

struct Take {
  std::string text;
  double start = 0.0;
  double angle_deg = 0.0;
  long long group = -1;  // -1: no group
  bool group_keep = false;
};

class DedupRun {
 public:
  explicit DedupRun(const std::vector<Take>& takes, const Json& overrides = Json::object()) {
    state.options = analysis::default_options();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) state.options[it.key()] = it.value();
    Json built = Json::array();
    for (const Take& take : takes) {
      Json words = Json::array();
      // Words are laid end to end and the last `t` becomes the phrase end: four words from 1.3 end
      // at 2.5. A text without words ends where it starts.
      double t = take.start;
      for (const std::string& w : common::split_ws(take.text)) {
        words.push_back(Json{{"word", w}, {"start", t}, {"end", t + kWordSec}});
        t += kWordSec;
      }
      built.push_back(Json{{"text", take.text}, {"start", take.start}, {"end", t}, {"words", words}});
    }
    state.phrases = prepare_phrases_for_grouping(built);
    state.removed.assign(state.phrases.size(), false);
    // The overrides are merged and the phrases filled before this point, because the tail settings
    // are read from the options and both objects below take the address of `state.phrases`.
    state.tails = TailMeasures(&state.phrases, read_tail_settings(state.options));
    state.phrase_removal_provenance = RemovalProvenanceLog(&state.phrases);
    std::vector<semantic_embed::EmbeddingVector> vectors;
    for (const Take& take : takes) {
      const double rad = take.angle_deg * M_PI / 180.0;
      vectors.push_back({std::cos(rad), std::sin(rad)});
    }
    state.attach_vectors(std::move(vectors));
    state.group_id_map.assign(state.phrases.size(), -1);
    // The take index doubles as the phrase index, so preparation has to give one phrase per take,
    // in the same order.
    for (std::size_t i = 0; i < takes.size(); ++i) {
      const long long g = takes[i].group;
      if (g < 0) continue;
      // A skipped group id leaves an empty group behind: a lone take in group 1 also creates group
      // 0. If two takes of a group set `group_keep`, the later one wins.
      if (state.groups.size() <= static_cast<std::size_t>(g))
        state.groups.resize(static_cast<std::size_t>(g) + 1);
      state.groups[static_cast<std::size_t>(g)].push_back(i);
      state.group_id_map[i] = g;
      if (takes[i].group_keep) state.group_keep_map[static_cast<std::size_t>(g)] = i;
    }
    state.values["pass2_stats"] = Json::object();
  }

  const Json* provenance(std::size_t idx) const {
    return state.phrase_removal_provenance.payload(static_cast<long long>(idx));
  }
  const Json& stats() { return state.values["global_dedup_stats"]; }

  SemanticState state;
};

}  // namespace sonotrim::cleaner::testing_support
