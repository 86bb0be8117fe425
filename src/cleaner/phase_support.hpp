#pragma once
// Small readings shared by the cleanup phase and the post-pass sweeps: a phrase's token list
// with the text fallback, the similarity of two phrases, and text heads for samples.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cleaner/cleaner_types.hpp"
#include "embedding/semantic_embed.hpp"

namespace sonotrim::cleaner {

// The phrase's stemmed (use_morph) or plain tokens, or the tokens of its text when those are
// empty.
TokenList phase_tokens(const Phrase& phrase, bool use_morph);
// Cosine similarity of the two phrases' vectors when both exist and are non-empty, else none.
std::optional<double> phase_similarity(const std::vector<semantic_embed::EmbeddingVector>& vectors,
                                       std::size_t a, std::size_t b);
// The first `chars` characters of the text.
std::string text_head(const std::string& text, std::size_t chars);
// The tokens normalised and concatenated without separator (empty normalisations dropped).
std::string compact_tokens(const TokenList& tokens);
// The option flag `retakeLexicalUseMorph` (true when absent).
bool phase_use_morph(const Json& options);

}  // namespace sonotrim::cleaner
