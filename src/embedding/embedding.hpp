#pragma once
// The embedding part: a semantic embedding backend loaded once per process for a model, texts
// embedded into unit vectors (through an on-disk cache of earlier embeddings), their cosine
// similarity, and a diagnostics record of the last load. The sentence encoder underneath lives
// in embedding/encoder/.
#include "embedding/semantic_embed.hpp"  // IWYU pragma: export
