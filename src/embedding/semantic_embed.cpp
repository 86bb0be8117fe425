/*
 * Picks and loads an embedding backend for a model, then turns texts into unit vectors with it.
 * load_semantic_backend resolves the options, tries the candidate runners in order and records
 * what happened as diagnostics. embed_texts takes the loaded backend and sends its texts through a
 * per-runner vector store, so that only unseen ones need encoding. Loaded backends, stores, the
 * last diagnostics and the runner factory live in one process-wide state.
 */
#include "embedding/semantic_embed.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <typeinfo>
#include <utility>

#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "embedding/embedding_cache.hpp"
#include "embedding/encoder/affine.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/sentence_encoder.hpp"
#include "hub/hub.hpp"

namespace sonotrim::semantic_embed {

namespace fs = std::filesystem;
namespace {

// The order matters: with "auto" the backends are tried in this sequence.
const std::vector<std::string>& default_candidates() {
  static const std::vector<std::string> kCandidates = {"sbert", "fastembed"};
  return kCandidates;
}

// Models whose runner is known; keyed by the lower-cased name.
const std::map<std::string, std::vector<std::string>>& model_backend_table() {
  // An entry restricts its model to the listed runners, while a model without an entry may use all
  // default candidates. Keys must be lower case, because the lookup lowers the name first.
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"ai-forever/ru-en-rosberta", {"sbert"}},
  };
  return kTable;
}

// The first key of a chain whose value is set, else null.
const Json& first_set(const Json& options, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = common::member(options, key);
    if (!common::is_unset(value)) return value;
  }
  static const Json kNull;
  return kNull;
}

// Trimming and lower-casing let " SBERT " match the id "sbert".
std::string normalize_backend(const Json& value) {
  if (value.is_null()) return "auto";
  return common::lower(common::trim(common::plain_text(value)));
}

// Case is kept, because the name goes on to the runner factory. It is also part of the cache key,
// so two spellings that differ in case load as two backends.
std::string normalize_model(const Json& value) {
  if (value.is_null()) return kDefaultModel;
  return common::trim(common::plain_text(value));
}

// Adapts the sentence encoder to the runner interface. The encoder is built in the constructor, so
// an error while building it reaches load_semantic_backend as an exception and becomes a failed
// attempt.
class SentenceEncoderRunner : public EmbeddingRunner {
 public:
  explicit SentenceEncoderRunner(const std::string& model) : encoder_(model) {}
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts,
                                         long long batch_size) override {
    return encoder_.encode(texts, batch_size > 0 ? batch_size : kDefaultBatchSize);
  }
  // Names everything the vectors depend on, so that a change gives another identity and with it
  // another store. Model files are told apart by size and modification time, not by content;
  // touching a file is enough to start a new store.
  std::string cache_identity() const override {
    const fs::path dir = encoder_.model_dir();
    std::error_code ec;
    Json files = Json::array();
    for (const char* name : {"model.safetensors", "config.json", "tokenizer.json", "1_Pooling/config.json"}) {
      const fs::path file = dir / name;
      // Absent files are left out of the list, so adding one later changes the identity too.
      if (!fs::is_regular_file(file, ec)) continue;
      const auto size = fs::file_size(file, ec);
      const auto mtime = fs::last_write_time(file, ec);
      // An empty identity tells store_for to work without a store.
      if (ec) return {};
      files.push_back(
          {name, static_cast<long long>(size), static_cast<long long>(mtime.time_since_epoch().count())});
    }
    // Vectors are exact for one model and one kernel. The encoder's two code paths give the same
    // products, but the library maths beside them (exp, erf) may pick CPU-specific code too, so a
    // CPU of the other path (sharing the same APPDATA) keeps a store of its own.
    return common::dump_key(Json{{"schemaVersion", 3},
                                 {"runtimeVersion", platform::hub::kClientVersion},
                                 {"kernel", std::string(platform::embed::affine_kernel_name()) + " " +
                                                platform::embed::affine_kernel_path()},
                                 {"dir", fs::absolute(dir, ec).string()},
                                 {"files", std::move(files)},
                                 {"maxLength", encoder_.max_length()}});
  }

 private:
  platform::embed::SentenceEncoder encoder_;
};

struct State {
  std::map<std::pair<std::string, std::string>, BackendPtr> cache;
  std::map<std::string, std::unique_ptr<EmbeddingCache>> stores;  // by runner identity
  Json last_diagnostics;                                          // null until the first load
  // Empty unless one was set; current_factory then falls back to the default.
  RunnerFactory factory;
};

State& state() {
  static State s;
  return s;
}

RunnerFactory current_factory() {
  return state().factory ? state().factory : default_runner_factory();
}

// __cxa_demangle allocates its result with malloc, so it must be released with free, which also
// accepts the null left by a failure. In that case the mangled name is returned.
std::string demangled_type_name(const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : info.name();
  std::free(name);
  return result;
}

struct CaughtError {
  std::string type_name;
  std::string message;
};

// Runs the construction and turns any error into its type name and message.
template <typename Fn>
std::optional<CaughtError> capture_error(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const platform::embed::EmbedError& e) {
    // The handlers go from specific to general: a std::bad_alloc placed after std::exception would
    // never reach its own branch.
    return CaughtError{e.type_name(), e.what()};
  } catch (const std::bad_alloc&) {
    return CaughtError{"MemoryError", "out of memory while loading the embedding model"};
  } catch (const std::exception& e) {
    // typeid on the reference gives the dynamic type, so a std::runtime_error is reported under
    // its own name and not as std::exception.
    return CaughtError{demangled_type_name(typeid(e)), e.what()};
  } catch (...) {
    return CaughtError{"UnknownError", "unknown error"};
  }
}

void store_diagnostics(const Json& diagnostics) {
  state().last_diagnostics = diagnostics;
}

// Scales to length 1 in double precision: {3, 4} has norm 5 and becomes {0.6, 0.8}. An all-zero
// vector stays zero, which avoids a division by zero.
std::vector<double> to_unit(const std::vector<float>& values) {
  std::vector<double> out(values.begin(), values.end());
  double sum = 0.0;
  for (double v : out) sum += v * v;
  const double norm = std::sqrt(sum);
  if (norm > 0.0) {
    for (double& v : out) v /= norm;
  }
  return out;
}

}  // namespace

// Options that are not an object count as empty, which yields "auto", the default model and the
// default batch size. For each setting the camel-case key wins over the two snake-case ones.
SemanticOptions resolve_semantic_options(const Json& options) {
  static const Json kEmpty = Json::object();
  const Json& opts = options.is_object() ? options : kEmpty;
  SemanticOptions resolved;
  resolved.backend = normalize_backend(
      first_set(opts, {"retakeSemanticBackend", "retake_semantic_backend", "semantic_backend"}));
  resolved.model =
      normalize_model(first_set(opts, {"retakeSemanticModel", "retake_semantic_model", "semantic_model"}));
  const Json& batch =
      first_set(opts, {"retakeSemanticBatchSize", "retake_semantic_batch_size", "semantic_batch_size"});
  resolved.batch_size = batch.is_null() ? kDefaultBatchSize : common::to_int(batch, kDefaultBatchSize);
  return resolved;
}

std::vector<std::string> allowed_backends_for_model(const std::string& model_name) {
  const auto& table = model_backend_table();
  const auto it = table.find(common::lower(common::trim(model_name)));
  if (it == table.end()) return default_candidates();
  std::vector<std::string> allowed;
  for (const std::string& id : it->second) {
    std::string normalized = common::lower(common::trim(id));
    // Drops repeated ids while keeping the order of the table.
    if (std::find(allowed.begin(), allowed.end(), normalized) == allowed.end()) {
      allowed.push_back(std::move(normalized));
    }
  }
  return allowed;
}

// The first matching group wins, so the order of the tests is part of the result. Needles must be
// lower case, since the text is lowered before the search. "MemoryError: out of memory while
// loading the embedding model" passes the first three groups and gives "out_of_memory".
Json trace_hint_for_error(const std::string& error_text) {
  if (error_text.empty()) return nullptr;
  const std::string text = common::lower(error_text);
  const auto contains = [&](std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* n) { return text.find(n) != std::string::npos; });
  };
  if (contains({"no module named"})) return "missing_runner_dependency";
  if (contains({"timed out", "connection", "network", "ssl", "certificate", "401", "403"})) {
    return "model_download_or_network_issue";
  }
  if (contains({"access violation", "0xc0000005"})) return "native_access_violation";
  if (contains({"out of memory", "oom"})) return "out_of_memory";
  return "see_backend_attempts";
}

// Returns null on failure and leaves the reason in the diagnostics, which are stored on every
// return path. Only successful loads are cached, so a later call with the same options tries a
// failed backend again.
BackendPtr load_semantic_backend(const Json& options) {
  const SemanticOptions resolved = resolve_semantic_options(options);
  const std::string& preference = resolved.backend;
  const std::string& model_name = resolved.model;
  const std::vector<std::string> allowed = allowed_backends_for_model(model_name);

  Json diagnostics = {
      {"requestedBackend", preference}, {"modelName", model_name}, {"selectedBackend", nullptr},
      {"attempts", Json::array()},      {"error", nullptr},        {"traceHint", nullptr},
      {"allowedBackends", allowed},     {"cacheHit", false}};

  // The key holds the requested preference, not the chosen backend, so "auto" and "sbert" for one
  // model are loaded and cached separately.
  const auto key = std::make_pair(preference, model_name);
  if (const auto it = state().cache.find(key); it != state().cache.end()) {
    diagnostics["selectedBackend"] = it->second->type;
    diagnostics["cacheHit"] = true;
    store_diagnostics(diagnostics);
    return it->second;
  }

  // Used for refusals made before any runner is tried; "attempts" therefore stays empty.
  const auto fail = [&](const std::string& message) -> BackendPtr {
    diagnostics["error"] = message;
    diagnostics["traceHint"] = "unsupported_backend_for_model";
    store_diagnostics(diagnostics);
    return nullptr;
  };
  const auto is_allowed = [&](const std::string& id) {
    return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
  };
  const auto& known = default_candidates();
  // An unknown name is told apart from a known one the model does not allow: "foo" fails here,
  // while "fastembed" for ai-forever/ru-en-rosberta fails at the next test.
  if (preference != "auto" && std::find(known.begin(), known.end(), preference) == known.end()) {
    return fail("Unsupported semantic backend: " + preference);
  }
  if (preference != "auto" && !is_allowed(preference)) {
    return fail("Backend " + preference + " is not supported for model " + model_name);
  }
  std::vector<std::string> candidates;
  if (preference == "auto") {
    // Walking the known list, not the allowed one, makes the default order decide which backend is
    // tried first.
    for (const std::string& id : known) {
      if (is_allowed(id)) candidates.push_back(id);
    }
  } else {
    candidates.push_back(preference);
  }
  if (candidates.empty()) return fail("No supported semantic backend for model " + model_name);

  const RunnerFactory factory = current_factory();
  for (const std::string& backend_id : candidates) {
    std::shared_ptr<EmbeddingRunner> runner;
    const auto error = capture_error([&] { runner = factory(backend_id, model_name); });
    // A factory may also return null without throwing; that counts as a failed attempt and gets
    // the "RuntimeError" text below.
    if (!error && runner) {
      auto record = std::make_shared<Backend>(Backend{backend_id, std::move(runner), model_name});
      state().cache[key] = record;
      diagnostics["selectedBackend"] = backend_id;
      store_diagnostics(diagnostics);
      return record;
    }
    const CaughtError caught = error.value_or(CaughtError{"RuntimeError", "the runner was not built"});
    diagnostics["attempts"].push_back(
        {{"backend", backend_id}, {"errorType", caught.type_name}, {"error", caught.message}});
    const std::string text = caught.type_name + ": " + caught.message;
    // Each failure overwrites the last, so after several attempts this holds the final candidate's
    // error. With "auto" that can be the one from "fastembed" even if "sbert" failed first;
    // "attempts" keeps them all.
    diagnostics["error"] = text;
    diagnostics["traceHint"] = trace_hint_for_error(text);
  }
  if (diagnostics["traceHint"].is_null()) diagnostics["traceHint"] = "see_backend_attempts";
  store_diagnostics(diagnostics);
  return nullptr;
}

Json get_last_semantic_backend_diagnostics() {
  return state().last_diagnostics;
}

namespace {

// Opens a store on first use of an identity and keeps it in the state. The pointer stays valid
// while other stores are added, until reset_for_tests clears them.
EmbeddingCache* store_for(const EmbeddingRunner& runner) {
  const std::string identity = runner.cache_identity();
  if (identity.empty()) return nullptr;
  auto& slot = state().stores[identity];
  if (!slot) slot = std::make_unique<EmbeddingCache>(identity);
  return slot.get();
}

// The runner's vectors for the prepared texts, taking those seen in an earlier run from the store
// and encoding the rest in one call. Without any stored vector the call is the same as without a
// store, so a first run computes exactly what it always did.
std::vector<std::vector<float>> encode_through_cache(EmbeddingRunner& runner,
                                                     const std::vector<std::string>& prepared,
                                                     const std::vector<bool>& trivial, long long batch_size,
                                                     common::ProgressStage& progress) {
  EmbeddingCache* store = store_for(runner);
  if (!store) return runner.encode(prepared, batch_size);
  std::vector<std::vector<float>> raw(prepared.size());
  std::vector<std::size_t> missing;
  long long hits = 0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // Trivial texts are neither looked up nor stored. Their slot may stay empty, because
    // embed_texts ignores it.
    if (trivial[i]) continue;
    if (auto stored = store->find(prepared[i])) {
      raw[i] = std::move(*stored);
      ++hits;
    } else {
      missing.push_back(i);
    }
  }
  // Also taken when all texts are trivial. The whole list is encoded, placeholders included, so
  // the batches are made up as they would be without a store.
  if (hits == 0) {
    raw = runner.encode(prepared, batch_size);
    // With another number of vectors than texts, positions cannot be matched, so nothing is
    // stored.
    if (raw.size() != prepared.size()) return raw;
  } else if (!missing.empty()) {
    // The difference covers both stored and trivial texts: of 10 texts with 6 hits, 1 trivial and
    // 3 missing, 7 need no encoding.
    progress.advance(static_cast<long long>(prepared.size() - missing.size()));
    std::vector<std::string> pending;
    pending.reserve(missing.size());
    for (std::size_t i : missing) pending.push_back(prepared[i]);
    std::vector<std::vector<float>> encoded = runner.encode(pending, batch_size);
    // The partial result cannot be assigned to its texts, so the full list is encoded and the
    // store left unchanged.
    if (encoded.size() != pending.size()) return runner.encode(prepared, batch_size);
    // missing maps back to the original positions: with {2, 5}, encoded[0] goes to raw[2] and
    // encoded[1] to raw[5].
    for (std::size_t k = 0; k < missing.size(); ++k) raw[missing[k]] = std::move(encoded[k]);
  }
  for (std::size_t i : missing) store->put(prepared[i], raw[i]);
  count_embedding_lookups(hits, static_cast<long long>(missing.size()));
  store->save();
  return raw;
}

}  // namespace

// Vector i belongs to text i, and a trivial text gets an empty vector, which cosine_similarity
// scores as 0. The result is empty without a backend, without texts or for an unknown backend
// type.
std::vector<EmbeddingVector> embed_texts(const std::vector<std::string>& texts, const BackendPtr& backend,
                                         const Json& options) {
  if (!backend || !backend->model || texts.empty()) return {};
  std::vector<bool> trivial(texts.size());
  std::vector<std::string> prepared;
  prepared.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    trivial[i] = is_trivial_text(texts[i]);
    // The placeholder keeps the positions aligned when the whole list goes to the runner.
    prepared.push_back(trivial[i] ? std::string(".") : texts[i]);
  }
  // 0 means that no size was chosen; SentenceEncoderRunner replaces values below 1 with its
  // default.
  long long batch_size = 0;
  if (backend->type == "sbert") {
    batch_size = resolve_semantic_options(options).batch_size;
  } else if (backend->type != "fastembed") {
    return {};
  }
  // One stage for all the texts: the encoder's own count of what it computes joins it, and the
  // texts the store already holds count when they are found.
  common::ProgressStage progress("embed", "texts", static_cast<long long>(texts.size()));
  const std::vector<std::vector<float>> raw =
      encode_through_cache(*backend->model, prepared, trivial, batch_size, progress);
  progress.advance(static_cast<long long>(texts.size()));
  // A runner may return fewer or more vectors than texts, so the result can be shorter than the
  // input but never longer.
  const std::size_t count = std::min(raw.size(), texts.size());
  std::vector<EmbeddingVector> vectors;
  vectors.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    vectors.push_back(trivial[i] ? EmbeddingVector{} : to_unit(raw[i]));
  }
  return vectors;
}

Json get_embedding_cache_stats() {
  return embedding_cache_stats();
}

// Divides by both lengths, so the inputs need not be unit vectors: {1, 0} and {1, 1} give 1 /
// sqrt(1 * 2), about 0.707. Empty, zero or differently sized vectors give 0, the same value as
// unrelated ones.
double cosine_similarity(const EmbeddingVector& left, const EmbeddingVector& right) {
  if (left.empty() || right.empty() || left.size() != right.size()) return 0.0;
  double dot = 0.0, left_sq = 0.0, right_sq = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    dot += left[i] * right[i];
    left_sq += left[i] * left[i];
    right_sq += right[i] * right[i];
  }
  if (left_sq <= 0.0 || right_sq <= 0.0) return 0.0;
  return dot / std::sqrt(left_sq * right_sq);
}

RunnerFactory default_runner_factory() {
  return [](const std::string& backend, const std::string& model) -> std::shared_ptr<EmbeddingRunner> {
    if (backend == "sbert") return std::make_shared<SentenceEncoderRunner>(model);
    if (backend == "fastembed") {
      // The wording matters: trace_hint_for_error looks for "no module named" and turns this into
      // "missing_runner_dependency".
      throw platform::embed::EmbedError(
          "ModuleNotFoundError",
          "No module named 'fastembed': the fastembed runner is not offered in this build");
    }
    throw platform::embed::EmbedError("ValueError", "Unknown embedding backend: " + backend);
  };
}

// The factory is asked only on a cache miss, so backends loaded earlier are still returned. Call
// reset_for_tests before this and not after, since it also removes the factory.
void set_runner_factory_for_tests(RunnerFactory factory) {
  state().factory = std::move(factory);
}

void reset_for_tests() {
  state().cache.clear();
  state().last_diagnostics = nullptr;
  state().factory = nullptr;
  state().stores.clear();
  reset_embedding_cache_stats();
}

}  // namespace sonotrim::semantic_embed
