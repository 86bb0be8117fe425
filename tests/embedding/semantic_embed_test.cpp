/*
 * Checks how a semantic backend is chosen, cached and reported, and how texts become unit vectors
 * that can be compared. The fixture tests swap the runner factory for a fake that logs its calls,
 * while the SemanticEmbedRunner tests go through the default factory. The cache and the last
 * diagnostics outlive a single load call, so tests that load a backend call reset_for_tests before
 * and after their work.
 */
#include "embedding/semantic_embed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "common/files.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/sentence_encoder.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::semantic_embed {
namespace {

// A runner factory that records what it was asked for and fails for chosen backends.
struct FakeRunners {
  // Backend names in the order the factory was asked, failed attempts included.
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;  // backend -> message
  // One entry per encode call, logged before the call can fail.
  std::vector<std::vector<std::string>> encoded;
  // Stays -1 until encode is called.
  long long last_batch = -1;
};

// Stands in for a model: it logs each call and returns vectors that can be worked out by hand. It
// does not own the log, so the fixture's runners_ must outlive it, also while the backend cache
// still holds the runner.
class FakeRunner : public EmbeddingRunner {
 public:
  explicit FakeRunner(FakeRunners* log) : log_(log) {}
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, long long batch) override {
    log_->encoded.push_back(texts);
    log_->last_batch = batch;
    // A first text of "boom" simulates a runner that fails while encoding, after a successful
    // load.
    if (!texts.empty() && texts[0] == "boom") throw std::runtime_error("encode failed");
    std::vector<std::vector<float>> out;
    // The second component follows the byte length: "." gives (3, 4) and the ten UTF-8 bytes of
    // "слово" give (3, 40). Neither has length 1, so a missing scaling step would show.
    for (const auto& t : texts) out.push_back({3.0f, 4.0f * static_cast<float>(t.size())});
    return out;
  }

 private:
  FakeRunners* log_;
};

class SemanticEmbedTest : public ::testing::Test {
 protected:
  // The reset comes first, so that the fake factory is put in place last and holds for the whole
  // test.
  void SetUp() override {
    reset_for_tests();
    set_runner_factory_for_tests([this](const std::string& backend, const std::string&) {
      runners_.calls.push_back(backend);
      // The call is already logged here, so a failing backend still counts as tried. The message
      // ends up in the diagnostics next to the type "RuntimeError".
      if (const auto it = runners_.failures.find(backend); it != runners_.failures.end()) {
        throw platform::embed::EmbedError("RuntimeError", it->second);
      }
      return std::make_shared<FakeRunner>(&runners_);
    });
  }
  void TearDown() override { reset_for_tests(); }
  FakeRunners runners_;
};

TEST_F(SemanticEmbedTest, PreferenceAndModelDecideWhichRunnersAreTried) {
  // An empty calls list means the request was turned down before any runner was created. Null in
  // selected, error or hint means the diagnostics hold null there.
  const struct {
    Json options;
    std::vector<std::string> calls;
    Json selected;
    Json error;
    Json hint;
  } cases[] = {
      {Json::object(), {"sbert"}, "sbert", nullptr, nullptr},
      {{{"retakeSemanticBackend", "  FastEmbed "}},
       {},
       nullptr,
       "Backend fastembed is not supported for model ai-forever/ru-en-RoSBERTa",
       "unsupported_backend_for_model"},
      {{{"semantic_backend", "onnx"}},
       {},
       nullptr,
       "Unsupported semantic backend: onnx",
       "unsupported_backend_for_model"},
      {{{"retakeSemanticModel", "other/model"}, {"retakeSemanticBackend", "fastembed"}},
       {"fastembed"},
       "fastembed",
       nullptr,
       nullptr},
      // An empty or false value falls through to the next key of the chain.
      {{{"retakeSemanticBackend", ""}, {"retake_semantic_backend", false}, {"semantic_backend", "SBERT"}},
       {"sbert"},
       "sbert",
       nullptr,
       nullptr},
      {"not a map", {"sbert"}, "sbert", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    reset_for_tests();
    // Each case needs an empty cache and the fake factory. "not a map" falls back to the same
    // defaults as the empty object, so a cache hit would leave its calls list empty.
    SetUp();
    runners_.calls.clear();
    const BackendPtr backend = load_semantic_backend(c.options);
    const Json diag = get_last_semantic_backend_diagnostics();
    EXPECT_EQ(runners_.calls, c.calls) << c.options.dump();
    EXPECT_EQ(diag["selectedBackend"], c.selected) << c.options.dump();
    EXPECT_EQ(diag["error"], c.error) << c.options.dump();
    EXPECT_EQ(diag["traceHint"], c.hint) << c.options.dump();
    // A backend is returned exactly when the diagnostics name a selected one.
    EXPECT_EQ(backend != nullptr, !c.selected.is_null());
  }
}

TEST_F(SemanticEmbedTest, AutoTriesEveryCandidateAndRecordsEachFailure) {
  runners_.failures = {{"sbert", "Connection reset by peer"}, {"fastembed", "weights broken"}};
  // No backend is named, so the preference is "auto", and this model allows both candidates. The
  // null result comes only after both have failed.
  EXPECT_EQ(load_semantic_backend({{"semantic_model", " Other/Model "}}), nullptr);
  EXPECT_EQ(runners_.calls, (std::vector<std::string>{"sbert", "fastembed"}));
  const Json diag = get_last_semantic_backend_diagnostics();
  // The whole object is compared, so an added or missing key fails too. The top-level error joins
  // the type and message of the last attempt, here fastembed's.
  EXPECT_EQ(diag, Json::parse(R"({"requestedBackend": "auto", "modelName": "Other/Model",
      "selectedBackend": null,
      "attempts": [{"backend": "sbert", "errorType": "RuntimeError", "error": "Connection reset by peer"},
                   {"backend": "fastembed", "errorType": "RuntimeError", "error": "weights broken"}],
      "error": "RuntimeError: weights broken", "traceHint": "see_backend_attempts",
      "allowedBackends": ["sbert", "fastembed"], "cacheHit": false})"));

  // Failed loads are not cached: the next load tries again and may succeed.
  runners_.failures.erase("sbert");
  EXPECT_NE(load_semantic_backend({{"semantic_model", "Other/Model"}}), nullptr);
  // Two calls from the failed load and one from this one: sbert now succeeds, so fastembed is not
  // asked again.
  EXPECT_EQ(runners_.calls.size(), 3u);
}

TEST_F(SemanticEmbedTest, SecondLoadIsACacheHitKeyedByTrimmedModelName) {
  const BackendPtr first = load_semantic_backend({{"retakeSemanticModel", "a/b"}});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, "sbert");
  EXPECT_EQ(first->model_name, "a/b");
  const BackendPtr again = load_semantic_backend({{"retakeSemanticModel", " a/b "}});
  // Pointers are compared: the second load must return the very same backend, not an equal one.
  EXPECT_EQ(again, first);
  const Json diag = get_last_semantic_backend_diagnostics();
  EXPECT_TRUE(diag["cacheHit"].get<bool>());
  // A cache hit tries no runner, so it reports no attempts, yet it still names the selected
  // backend.
  EXPECT_EQ(diag["attempts"], Json::array());
  EXPECT_EQ(diag["selectedBackend"], "sbert");
  // A different spelling of the name (case) and a different preference are new entries.
  EXPECT_NE(load_semantic_backend({{"retakeSemanticModel", "A/B"}}), first);
  EXPECT_NE(load_semantic_backend({{"retakeSemanticModel", "a/b"}, {"semantic_backend", "sbert"}}), first);
  // Four loads but three runners: "a/b", "A/B" and "a/b" with an explicit preference. The load of
  // " a/b " came from the cache.
  EXPECT_EQ(runners_.calls.size(), 3u);
}

TEST(SemanticOptions, BatchSizeChain) {
  // Zero and the empty string count as unset, so the next key or the default of 32 applies. A
  // number is truncated, 16.9 to 16, but a string must spell a whole number: "16.5" gives 32.
  const std::pair<Json, long long> cases[] = {
      {Json::object(), 32},
      {{{"retakeSemanticBatchSize", 0}, {"retake_semantic_batch_size", 8}}, 8},
      {{{"retakeSemanticBatchSize", ""}}, 32},
      {{{"semantic_batch_size", "16"}}, 16},
      {{{"semantic_batch_size", "16.5"}}, 32},
      {{{"semantic_batch_size", 16.9}}, 16},
      {{{"semantic_batch_size", "many"}}, 32},
  };
  for (const auto& [options, expected] : cases) {
    EXPECT_EQ(resolve_semantic_options(options).batch_size, expected) << options.dump();
  }
}

TEST(SemanticEmbed, TraceHints) {
  // An empty error has no hint, and a text that matches no known pattern gets
  // "see_backend_attempts".
  const std::pair<std::string, Json> cases[] = {
      {"", nullptr},
      {"ModuleNotFoundError: No module named 'fastembed'", "missing_runner_dependency"},
      {"RuntimeError: Read timed out", "model_download_or_network_issue"},
      {"HTTPError: 403 Forbidden", "model_download_or_network_issue"},
      {"OSError: access violation at 0x0", "native_access_violation"},
      {"MemoryError: out of memory", "out_of_memory"},
      {"RuntimeError: BOOM", "out_of_memory"},  // "oom" inside a longer word matches too
      {"ValueError: bad shape", "see_backend_attempts"},
  };
  for (const auto& [text, hint] : cases) EXPECT_EQ(trace_hint_for_error(text), hint) << text;
}

TEST_F(SemanticEmbedTest, EmbedSendsDotsForTrivialTextsAndScalesToUnitLength) {
  const BackendPtr backend = load_semantic_backend({{"retakeSemanticBatchSize", "7"}});
  const auto vectors = embed_texts({"", "...", "слово"}, backend, {{"retakeSemanticBatchSize", "7"}});
  // All three texts go out in one call, trivial ones as ".", so results keep the index of their
  // text. The vectors that come back for the dots are then dropped, which leaves positions 0 and 1
  // empty.
  ASSERT_EQ(runners_.encoded.size(), 1u);
  EXPECT_EQ(runners_.encoded[0], (std::vector<std::string>{".", ".", "слово"}));
  EXPECT_EQ(runners_.last_batch, 7);
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_TRUE(vectors[0].empty());
  EXPECT_TRUE(vectors[1].empty());
  // (3, 4 * 10 bytes) scaled to unit length.
  const double norm = std::hypot(3.0, 40.0);
  // 3 and 40 are exact as floats, so rounding can enter only through the scaling, which has to be
  // done in double to pass.
  EXPECT_DOUBLE_EQ(vectors[2][0], 3.0 / norm);
  EXPECT_DOUBLE_EQ(vectors[2][1], 40.0 / norm);

  // A null backend or an empty list gives an empty result without an exception, whereas a failure
  // inside the runner reaches the caller.
  EXPECT_TRUE(embed_texts({"a"}, nullptr, {}).empty());
  EXPECT_TRUE(embed_texts({}, backend, {}).empty());
  EXPECT_THROW(embed_texts({"boom"}, backend, {}), std::runtime_error);
  // Embedding never touches the last diagnostics.
  EXPECT_EQ(get_last_semantic_backend_diagnostics()["selectedBackend"], "sbert");
}

TEST(SemanticEmbed, CosineSimilarity) {
  // Vectors of different lengths, zero vectors and empty ones give 0 instead of an error or a
  // division by zero. For (3, 4) and (4, 3) the dot product is 24 and both lengths are 5, hence
  // 24/25.
  const struct {
    EmbeddingVector a, b;
    double expected;
  } cases[] = {
      {{1, 0}, {1, 0, 0}, 0.0},      {{0, 0}, {1, 2}, 0.0}, {{}, {}, 0.0},
      {{1, 0}, {0, 2}, 0.0},         {{1, 1}, {2, 2}, 1.0}, {{1, 0}, {-3, 0}, -1.0},
      {{3, 4}, {4, 3}, 24.0 / 25.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-12);
}

TEST(SemanticEmbed, TrivialText) {
  // One digit, basic Latin letter or Russian letter, Ё included, is enough to make a text
  // non-trivial, whatever surrounds it, as in "— да —".
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"   \t\n", true},
      {"\u2014 \u2026", true},
      {"...!?", true},
      {"\u00bf\u00a1", true},  // inverted marks: no letter or digit
      {"\u00e9\u00e8", true},  // accented Latin letters do not count
      {"\u0456", true},        // a Cyrillic letter outside the Russian alphabet
      {"1", false},
      {"word", false},
      {" Ёж ", false},
      {"— да —", false},
  };
  for (const auto& [text, trivial] : cases) EXPECT_EQ(is_trivial_text(text), trivial) << text;
}

// The real runner behind the default factory.
TEST(SemanticEmbedRunner, MissingModelIsReportedAsAMissingDownload) {
  reset_for_tests();
  const common::TempDir cache;
  // The cache points at an empty directory, so the default model cannot be found there. The
  // variable is set before the load and put back before the directory is removed, since locals are
  // destroyed in reverse order.
  const testing::ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  EXPECT_EQ(load_semantic_backend(Json::object()), nullptr);
  const Json diag = get_last_semantic_backend_diagnostics();
  // The default model allows only sbert, so there is no second candidate to try.
  ASSERT_EQ(diag["attempts"].size(), 1u);
  EXPECT_EQ(diag["attempts"][0]["backend"], "sbert");
  EXPECT_EQ(diag["attempts"][0]["errorType"], "ModelNotFoundError");
  EXPECT_EQ(diag["traceHint"], "model_download_or_network_issue");
  EXPECT_NE(diag["error"].get<std::string>().find("model-manager"), std::string::npos);

  // This model does allow fastembed, so the request passes the backend check and fails only when
  // the runner is created.
  EXPECT_EQ(load_semantic_backend({{"semantic_model", "x/y"}, {"semantic_backend", "fastembed"}}), nullptr);
  EXPECT_EQ(get_last_semantic_backend_diagnostics()["traceHint"], "missing_runner_dependency");
  reset_for_tests();
}

TEST(SemanticEmbedRunner, TinyModelGivesUnitVectorsAndEmptyOnesForTrivialTexts) {
  reset_for_tests();
  // The model name may be a path to a local model directory.
  const std::string model =
      (std::filesystem::path(SONOTRIM_SOURCE_DIR) / "tests/fixtures/embed/tiny_roberta_cls_f32").string();
  const Json options = {{"retakeSemanticModel", model}, {"retakeSemanticBatchSize", 2}};
  const BackendPtr backend = load_semantic_backend(options);
  ASSERT_NE(backend, nullptr) << get_last_semantic_backend_diagnostics().dump();
  // The trivial "—" sits between real texts to show that positions are kept. The first and last
  // texts are equal and must get the same vector, whichever texts they are batched with.
  const auto vectors = embed_texts({"привет мир", "—", "the cat in the hat", "привет мир"}, backend, options);
  ASSERT_EQ(vectors.size(), 4u);
  EXPECT_TRUE(vectors[1].empty());
  ASSERT_EQ(vectors[0].size(), 32u);
  double norm = 0;
  // The sum of squares is 1 for a unit vector, so no square root is needed.
  for (double x : vectors[0]) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-9);
  EXPECT_NEAR(cosine_similarity(vectors[0], vectors[3]), 1.0, 1e-9);
  // Guards against a runner that returns the same vector for everything, which would pass the
  // checks above.
  EXPECT_LT(cosine_similarity(vectors[0], vectors[2]), 0.999);
  // A batch size that truncates to 0 cannot batch anything: the encoder uses batches of 32.
  const auto fallback = embed_texts({"привет мир", "the cat"}, backend, {{"retakeSemanticBatchSize", 0.5}});
  ASSERT_EQ(fallback.size(), 2u);
  // The vector must match the one computed with batches of two: the batch size may change speed,
  // not results.
  EXPECT_NEAR(cosine_similarity(fallback[0], vectors[0]), 1.0, 1e-9);
  reset_for_tests();
}

}  // namespace
}  // namespace sonotrim::semantic_embed
