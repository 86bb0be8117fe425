#pragma once
// The semantic embedding backend: loads an embedding runner for a model once per process, embeds
// texts into unit vectors, compares them, and keeps a diagnostics record of the last load.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/transcript_sanitize.hpp"

namespace sonotrim::semantic_embed {

inline constexpr const char* kDefaultModel = "ai-forever/ru-en-RoSBERTa";
inline constexpr long long kDefaultBatchSize = 32;

// One embedding: unit length, or empty for a trivial text (no embedding).
using EmbeddingVector = std::vector<double>;

// What a runner must offer: one vector per text, in input order. Failures are exceptions.
class EmbeddingRunner {
 public:
  virtual ~EmbeddingRunner() = default;
  // `batch_size` is the configured batch size ("sbert"); runners without one ignore it.
  virtual std::vector<std::vector<float>> encode(const std::vector<std::string>& texts,
                                                 long long batch_size) = 0;
  // Names the model as installed, for the embedding cache between runs; empty: not cached.
  virtual std::string cache_identity() const { return {}; }
};

// The backend record: which runner, its model handle, and the model name it was loaded with.
struct Backend {
  std::string type;  // "sbert" or "fastembed"
  std::shared_ptr<EmbeddingRunner> model;
  std::string model_name;
};
// Null means no backend.
using BackendPtr = std::shared_ptr<const Backend>;

// The three values read from a caller's option map (first present, non-false/zero/empty key of
// each chain). `backend` and `model` are already normalised (trimmed; the backend lower-cased).
struct SemanticOptions {
  std::string backend;   // retakeSemanticBackend, retake_semantic_backend, semantic_backend; "auto"
  std::string model;     // retakeSemanticModel, retake_semantic_model, semantic_model
  long long batch_size;  // retakeSemanticBatchSize, retake_semantic_batch_size, semantic_batch_size;
                         // whole-number reading, 32 when the value does not convert
};
SemanticOptions resolve_semantic_options(const Json& options);

// Backends allowed for a model name (looked up trimmed and lower-cased); unknown models may use
// every default candidate ("sbert", "fastembed").
std::vector<std::string> allowed_backends_for_model(const std::string& model_name);

// Loads (or finds in the process cache) a backend for the options. Never throws: runner
// failures are recorded in the diagnostics and give null.
BackendPtr load_semantic_backend(const Json& options);
// Copy of the diagnostics of the last load (requestedBackend, modelName, selectedBackend,
// attempts, error, traceHint, allowedBackends, cacheHit), or null before any load.
Json get_last_semantic_backend_diagnostics();

// One vector per text, in order; an empty list when the backend is null or there are no texts.
// Trivial texts are sent to the runner as "." and come back as empty vectors. Runner failures
// while encoding propagate.
std::vector<EmbeddingVector> embed_texts(const std::vector<std::string>& texts, const BackendPtr& backend,
                                         const Json& options);

// Counters of the embedding cache in this process: {"hits", "misses"} over non-trivial texts.
Json get_embedding_cache_stats();

// Cosine similarity; 0.0 for empty vectors, different lengths or a zero norm. Not clamped.
double cosine_similarity(const EmbeddingVector& left, const EmbeddingVector& right);

// Classifies a runner's error text ("TypeName: message") into a trace hint; null for "".
Json trace_hint_for_error(const std::string& error_text);

// Builds a runner for (backend identifier, model name); throws on failure. The default factory
// builds the sentence-transformer runner for "sbert" and fails for "fastembed".
using RunnerFactory =
    std::function<std::shared_ptr<EmbeddingRunner>(const std::string& backend, const std::string& model)>;
RunnerFactory default_runner_factory();
// Replaces the runner factory (tests only); an empty function restores the default.
void set_runner_factory_for_tests(RunnerFactory factory);
// Clears the backend cache, the last diagnostics, the runner factory, the loaded embedding stores
// and their counters (tests only).
void reset_for_tests();

}  // namespace sonotrim::semantic_embed
