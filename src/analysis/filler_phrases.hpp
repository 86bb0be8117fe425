#pragma once
// Whether a listed two-word filler ("в общем", "это самое") is used as one where its two words
// follow each other. The same words also open an ordinary phrase when the second is an adjective
// that modifies the next word ("это самое важное", "в общем доступе"); there they stay.
#include <optional>
#include <string>

#include "lexicon/filler_filter.hpp"

namespace sonotrim::analysis {

// The word after a two-word filler candidate: its word form and the pause before it.
struct FollowingWord {
  std::string form;
  double pause_sec = 0.0;
};

struct FillerPhraseUse {
  bool filler = true;
  std::string reason;  // why a candidate stays: "modifies_next_word"; empty for a filler use
};

// A pause at least this long after the candidate bounds it: the words after it start anew.
inline constexpr double kFillerPhrasePauseSec = 0.15;

// A candidate is a filler unless it is bound to the next word: that word follows within
// kFillerPhrasePauseSec and agrees with the candidate's second word by the stemmer's suffixes (an
// adjective or noun form of the same case, gender and number). Words that are filler words
// themselves, stop words and a table of function words that end like adjectives ("тоже",
// "потом") and verb forms in -ем ("делаем", "будем") never count as bound. A candidate whose
// second word has no agreeing endings ("как бы") or that ends the phrase is always a filler.
FillerPhraseUse filler_phrase_use(const filler_filter::Dictionary& dict, const std::string& second_form,
                                  const std::optional<FollowingWord>& next);

}  // namespace sonotrim::analysis
