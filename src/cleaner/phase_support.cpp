/*
 * Gives the cleanup passes one common way to read a phrase: its tokens, its similarity to another
 * phrase and its shortened or run-together text. The functions keep no state, and a missing vector
 * comes back as no value rather than 0, so a caller can tell "unknown" from "unlike".
 */
#include "cleaner/phase_support.hpp"

#include "cleaner/lexical.hpp"
#include "cleaner/settings.hpp"
#include "common/text.hpp"

namespace sonotrim::cleaner {

TokenList phase_tokens(const Phrase& phrase, bool use_morph) {
  const TokenList& own = phrase.tokens_for(use_morph);
  if (!own.empty()) return own;
  return tokenize_text(phrase.text, use_morph);
}

std::optional<double> phase_similarity(const std::vector<semantic_embed::EmbeddingVector>& vectors,
                                       std::size_t a, std::size_t b) {
  // The indexes are checked first, because reading past the end of the list would be undefined
  // behaviour.
  if (a >= vectors.size() || b >= vectors.size()) return std::nullopt;
  if (vectors[a].empty() || vectors[b].empty()) return std::nullopt;
  return semantic_embed::cosine_similarity(vectors[a], vectors[b]);
}

std::string text_head(const std::string& text, std::size_t chars) {
  return common::substr_chars(text, 0, chars);
}

std::string compact_tokens(const TokenList& tokens) {
  std::string out;
  for (const auto& token : tokens) out += normalize_token(token);
  return out;
}

bool phase_use_morph(const Json& options) {
  return setting_flag(options, "retakeLexicalUseMorph", true);
}

}  // namespace sonotrim::cleaner
