#pragma once
// Phrases and vectors for the grouping, keep selection and driver tests.
#include <cmath>
#include <string>
#include <vector>

#include "analysis/options.hpp"
#include "cleaner/cleaner_types.hpp"
#include "cleaner/semantic_phrases.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "embedding/semantic_embed.hpp"
#include "speech/speech.hpp"

namespace sonotrim::cleaner::testing {

struct TakeSpec {
  std::string text;
  double start;
  double end;
};

// The analysis defaults (as the retake stage passes them) with the given keys replaced.
inline Json options_with(const Json& overrides = Json::object()) {
  Json options = analysis::default_options();
  for (const auto& [key, value] : overrides.items()) options[key] = value;
  return options;
}

// Word records spread evenly over [start, end].
inline Json words_for(const std::string& text, double start, double end) {
  const auto parts = common::split_ws(text);
  Json words = Json::array();
  const double step = parts.empty() ? 0.0 : (end - start) / static_cast<double>(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    words.push_back(Json{{"word", parts[i]},
                         {"start", start + step * static_cast<double>(i)},
                         {"end", start + step * static_cast<double>(i + 1)}});
  return words;
}

// A recognised segment of `text` over [start, end], its words spread evenly as words_for gives them.
inline retakes::Segment segment_for(const std::string& text, double start, double end) {
  retakes::Segment segment{start, end, text, {}};
  for (const Json& word : words_for(text, start, end))
    segment.words.push_back(
        {word["word"].get<std::string>(), word["start"].get<double>(), word["end"].get<double>()});
  return segment;
}

// Prepared phrases (tokens and sets filled by the real preparation step).
inline std::vector<Phrase> make_phrases(const std::vector<TakeSpec>& takes) {
  Json built = Json::array();
  for (const auto& take : takes)
    built.push_back(Json{{"text", take.text},
                         {"start", take.start},
                         {"end", take.end},
                         {"words", words_for(take.text, take.start, take.end)}});
  return prepare_phrases_for_grouping(built);
}

// A unit vector at `degrees` in the plane: the cosine of two of them is cos(difference).
inline semantic_embed::EmbeddingVector at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {std::cos(r), std::sin(r)};
}
// A unit vector whose cosine with at_angle(0) is `cosine`.
inline semantic_embed::EmbeddingVector with_cosine(double cosine) {
  return at_angle(std::acos(cosine) * 180.0 / M_PI);
}

}  // namespace sonotrim::cleaner::testing
