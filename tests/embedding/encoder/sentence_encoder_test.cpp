/*
 * Runs the sentence encoder on the small fixture models, from finding a model folder to the
 * finished vectors. The first tests compare vectors with stored references by cosine, then with
 * each other exactly, while batch size and worker count vary. The later ones copy a fixture into a
 * temporary folder, damage one file and expect the constructor to throw an EmbedError with a
 * telling message. The last two address the safetensors reader directly, with half-precision
 * conversion and a header that claims more data than the file holds.
 */
#include "embedding/encoder/sentence_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "common/files.hpp"
#include "embed_fixture.hpp"
#include "embedding/encoder/embed_error.hpp"
#include "embedding/encoder/safetensors.hpp"
#include "support/scoped_env.hpp"

namespace sonotrim::platform::embed {
namespace {

namespace fs = std::filesystem;
using testing::embed_expected;
using testing::embed_model_dir;

// Sums in double so that rounding here stays far below the 0.9999 threshold. The loop runs over
// a's length, so b must be at least as long. An all-zero or empty vector gives 0/0, a NaN, which
// fails the callers' >= comparison.
double cosine(const std::vector<float>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// CLS/F32 with RoBERTa positions, mean/F16 under "roberta.", mean/BF16 BERT with vocab.json +
// merges.txt: every vector matches torch's, whatever the batch composition (padding must not leak).
TEST(SentenceEncoder, MatchesReferenceVectors) {
  for (const auto& [folder, data] : embed_expected().items()) {
    SentenceEncoder encoder(embed_model_dir(folder).string());
    const auto texts = data["texts"].get<std::vector<std::string>>();
    for (long long batch : {1LL, 3LL, 32LL}) {
      const auto vectors = encoder.encode(texts, batch);
      ASSERT_EQ(vectors.size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto expected = data["vectors"][i].get<std::vector<double>>();
        ASSERT_EQ(vectors[i].size(), expected.size());
        EXPECT_GE(cosine(vectors[i], expected), 0.9999) << folder << " batch " << batch << " text " << i;
        // Cosine ignores length, so a vector scaled by two would pass the check above; the squared
        // norm is what shows that the output is a unit vector.
        double norm = 0;
        for (float x : vectors[i]) norm += static_cast<double>(x) * x;
        EXPECT_NEAR(norm, 1.0, 1e-5);
      }
    }
  }
}

// The products are split into tiles of rows and columns across the workers: with one worker, a
// few, and a batch long enough for many row tiles, every vector still matches torch's.
TEST(SentenceEncoder, WorkerCountAndLargeBatchesLeaveVectorsUnchanged) {
  const Json& data = embed_expected()["tiny_roberta_cls_f32"];
  SentenceEncoder encoder(embed_model_dir("tiny_roberta_cls_f32").string());
  const auto base = data["texts"].get<std::vector<std::string>>();
  std::vector<std::string> texts;
  // The copies are appended whole, so text i is base text i % base.size(), which is how the loop
  // below finds its reference vector.
  for (int copy = 0; copy < 30; ++copy) texts.insert(texts.end(), base.begin(), base.end());
  for (std::size_t threads : {1u, 3u, 4u}) {
    encoder.set_num_threads(threads);
    // The batch size equals the number of texts, which leaves room for all of them in one batch.
    const auto vectors = encoder.encode(texts, static_cast<long long>(texts.size()));
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto expected = data["vectors"][i % base.size()].get<std::vector<double>>();
      ASSERT_GE(cosine(vectors[i], expected), 0.9999) << "threads " << threads << " text " << i;
    }
  }
}

// A text's vector is a function of the text alone: embedded alone on one worker, or among
// companions of every length (duplicates included) in batches of any size on any number of
// workers, it has the same bits.
TEST(SentenceEncoder, AVectorIsTheSameInEveryBatchAndOnEveryWorkerCount) {
  for (const auto& [folder, data] : embed_expected().items()) {
    SentenceEncoder encoder(embed_model_dir(folder).string());
    const auto base = data["texts"].get<std::vector<std::string>>();
    // The baseline is taken with one worker and one text per call, before the worker count
    // changes, so neither neighbours nor work splitting can have shaped it.
    encoder.set_num_threads(1);
    std::vector<std::vector<float>> alone;
    for (const std::string& text : base) alone.push_back(encoder.encode({text}, 1).front());
    // Every text three times, in an order that gives each text other neighbours in each round.
    std::vector<std::size_t> which;
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < base.size(); ++i) which.push_back((i * (round + 2) + round) % base.size());
    }
    std::vector<std::string> texts;
    // which keeps the base index of each position, so vectors[i] is later compared with
    // alone[which[i]]. That comparison has no tolerance: a last-digit difference from another
    // summation order would fail it.
    for (std::size_t i : which) texts.push_back(base[i]);
    for (std::size_t threads : {1u, 2u, 3u, 8u}) {
      encoder.set_num_threads(threads);
      for (long long batch : {2LL, 5LL, static_cast<long long>(texts.size())}) {
        const auto vectors = encoder.encode(texts, batch);
        ASSERT_EQ(vectors.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
          ASSERT_EQ(vectors[i], alone[which[i]])
              << folder << " threads " << threads << " batch " << batch << " text " << which[i];
        }
      }
    }
  }
}

// Equal texts anywhere in one call, in one batch or in several, get the same bits.
TEST(SentenceEncoder, EqualTextsInOneCallGetEqualVectors) {
  SentenceEncoder encoder(embed_model_dir("tiny_roberta_mean_f16").string());
  // Equal texts stand at 0, 2 and 5 and at 1 and 4, so copies are both near and far apart. Index 3
  // is half of the repeated text and has no equal, so it only serves as a companion of another
  // length.
  const std::vector<std::string> texts = {"кот спит дома кот спит дома",
                                          "поезд идет",
                                          "кот спит дома кот спит дома",
                                          "кот спит дома",
                                          "поезд идет",
                                          "кот спит дома кот спит дома"};
  for (long long batch : {1LL, 2LL, 6LL}) {
    const auto vectors = encoder.encode(texts, batch);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      for (std::size_t j = i + 1; j < texts.size(); ++j) {
        if (texts[i] == texts[j]) {
          EXPECT_EQ(vectors[i], vectors[j]) << "batch " << batch << ": " << i << ", " << j;
        }
      }
    }
  }
}

TEST(SentenceEncoder, ReadsPoolingFromTheModelFolder) {
  EXPECT_EQ(SentenceEncoder(embed_model_dir("tiny_roberta_cls_f32").string()).pooling(), Pooling::kCls);
  EXPECT_EQ(SentenceEncoder(embed_model_dir("tiny_roberta_mean_f16").string()).pooling(), Pooling::kMean);
}

// Gives a test its own copy to damage, so the committed fixture stays intact. The copy must be
// recursive, because the pooling settings lie in the subfolder 1_Pooling.
void copy_model(const fs::path& to) {
  fs::create_directories(to);
  fs::copy(embed_model_dir("tiny_roberta_cls_f32"), to, fs::copy_options::recursive);
}

TEST(SentenceEncoder, FindsAModelInTheCacheByItsHubName) {
  const common::TempDir cache;
  // The hub cache layout turns the slash of a model name into two hyphens. The file refs/main
  // names the folder under snapshots that holds the model.
  const fs::path repo = cache.path() / "models--ai-forever--ru-en-RoSBERTa";
  copy_model(repo / "snapshots" / "0123abcd");
  fs::create_directories(repo / "refs");
  // The newline is not part of the snapshot name, so the lookup has to drop it to reach the
  // folder. The temporary stream closes at the end of this statement, so the text is on disk
  // before the encoder reads it.
  std::ofstream(repo / "refs" / "main") << "0123abcd\n";
  const testing::ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  SentenceEncoder encoder("ai-forever/ru-en-RoSBERTa");
  EXPECT_EQ(encoder.model_dir(), repo / "snapshots" / "0123abcd");
  EXPECT_EQ(encoder.encode({"привет мир"}, 8).size(), 1u);
}

TEST(SentenceEncoder, ReportsMissingAndBrokenModels) {
  const common::TempDir cache;
  const testing::ScopedEnv env("SONOTRIM_MODEL_CACHE", cache.path().string());
  // A refs/main that tries to leave the snapshots folder is not followed.
  const fs::path repo = cache.path() / "models--ai-forever--ru-en-RoSBERTa";
  // A complete, loadable model: from the snapshots folder, ../../outside leads exactly here. If
  // the reference were followed, the constructor would succeed and the first case would fail.
  copy_model(cache.path() / "outside");
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "snapshots");
  std::ofstream(repo / "refs" / "main") << "../../outside";

  const fs::path no_weights = cache.path() / "no_weights";
  copy_model(no_weights);
  fs::remove(no_weights / "model.safetensors");
  const fs::path truncated = cache.path() / "truncated";
  copy_model(truncated);
  // Cuts the file to 1000 bytes while its header still describes the full data.
  fs::resize_file(truncated / "model.safetensors", 1000);
  const fs::path bad_pooling = cache.path() / "bad_pooling";
  copy_model(bad_pooling);
  std::ofstream(bad_pooling / "1_Pooling" / "config.json") << R"({"pooling_mode_max_tokens": true})";

  const struct {
    std::string name;
    std::string type;
    std::string needle;
  } cases[] = {
      {"ai-forever/ru-en-RoSBERTa", "ModelNotFoundError", "model-manager"},
      {"nobody/nothing", "ModelNotFoundError", "not in the model cache"},
      {no_weights.string(), "ModelFormatError", "model.safetensors"},
      {truncated.string(), "ModelFormatError", "Invalid safetensors file"},
      {bad_pooling.string(), "ModelFormatError", "pooling"},
  };
  for (const auto& c : cases) {
    try {
      SentenceEncoder encoder(c.name);
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << c.name << ": expected an error";
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.type_name(), c.type) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

// The fixture's model.safetensors with the header changed by `edit` (the data section stays).
void rewrite_safetensors_header(const fs::path& file, const std::function<void(Json&)>& edit) {
  // A safetensors file is an eight-byte little-endian header length, the JSON header, then the
  // data. The whole file is read before the stream below truncates it.
  const std::string bytes = common::read_file(file);
  std::uint64_t header_len = 0;
  // Starts at the highest byte and shifts down to the lowest: bytes 2C 01 followed by zeros give
  // 0x012C = 300.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[i]);
  Json header = Json::parse(bytes.substr(8, header_len));
  edit(header);
  const std::string text = header.dump();
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  // The new header may differ in length and so move the data, but data_offsets count from the
  // start of the data section, so tensors left unedited still resolve.
  out += text + bytes.substr(8 + header_len);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

void edit_json_file(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json value = Json::parse(common::read_file(file));
  edit(value);
  std::ofstream(file, std::ios::trunc) << value.dump();
}

// Model files are untrusted: each broken folder is refused with a format error naming the cause,
// before any text is encoded.
TEST(SentenceEncoder, RefusesModelFilesThatDoNotAgreeWithEachOther) {
  const common::TempDir root;
  const std::string word_table = "embeddings.word_embeddings.weight";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* needle;
  } cases[] = {
      // 2^60 + 4 rows of 32 floats: the byte count wraps around to 512, the size of the data given.
      {"wrapping_shape",
       [&](const fs::path& dir) {
         // A row takes 32 * 4 = 128 bytes, so 2^60 rows make 2^67, which vanishes modulo 2^64, and
         // the 4 extra rows leave 512. The offsets are set to span 512 bytes too, so a check on
         // the wrapped product would find shape and data in agreement.
         rewrite_safetensors_header(dir / "model.safetensors", [&](Json& header) {
           const auto begin = header[word_table]["data_offsets"][0].get<std::uint64_t>();
           header[word_table]["shape"] = {(std::uint64_t{1} << 60) + 4, 32};
           header[word_table]["data_offsets"] = {begin, begin + 512};
         });
       },
       "too large"},
      {"vocab_size_above_table",
       [](const fs::path& dir) {
         edit_json_file(dir / "config.json", [](Json& c) { c["vocab_size"] = 400; });
       },
       "vocab_size 400"},
      {"positions_above_table",
       [](const fs::path& dir) {
         edit_json_file(dir / "config.json", [](Json& c) { c["max_position_embeddings"] = 514; });
       },
       "max_position_embeddings 514"},
      {"pad_outside_vocabulary",
       [](const fs::path& dir) {
         edit_json_file(dir / "config.json", [](Json& c) { c["pad_token_id"] = -1; });
       },
       "pad_token_id"},
      {"huge_hidden_size",
       [](const fs::path& dir) {
         // One head divides every hidden size, so the refusal has to come from the size limit and
         // not from an uneven split among heads.
         edit_json_file(dir / "config.json", [](Json& c) {
           c["hidden_size"] = std::uint64_t{1} << 40;
           c["num_attention_heads"] = 1;
         });
       },
       "above the limit"},
      {"zero_layer_norm_eps",
       [](const fs::path& dir) {
         // Layer normalisation divides by sqrt(variance + eps); with eps 0, a row of equal values
         // would divide by zero.
         edit_json_file(dir / "config.json", [](Json& c) { c["layer_norm_eps"] = 0; });
       },
       "layer_norm_eps"},
      {"tokenizer_id_beyond_table",
       [](const fs::path& dir) {
         // The merges listed in the tokenizer tests end at 261 + 49 = 310, so 311 is the next id
         // after them. Here config.json and the weights stay as they were, and only the tokenizer
         // disagrees.
         edit_json_file(dir / "tokenizer.json", [](Json& t) {
           t["added_tokens"].push_back({{"id", 311}, {"content", "<extra>"}, {"special", true}});
         });
       },
       "produces the id 311"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy in its own folder, so one fault cannot hide behind another.
    const fs::path dir = root.path() / c.name;
    copy_model(dir);
    c.damage(dir);
    try {
      SentenceEncoder encoder(dir.string());
      ADD_FAILURE() << "expected an error";
    } catch (const EmbedError& e) {
      EXPECT_EQ(e.type_name(), "ModelFormatError");
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

// The expected values follow from the bit fields. For F16, 0x7BFF has exponent 30 - 15 = 15 and a
// full fraction, 2^15 * 2047/1024 = 65504. BF16 is the upper half of a 32-bit float: 0xC040 has
// the sign set, exponent 128 - 127 = 1 and fraction 0.5, so -1.5 * 2 = -3.
TEST(SafeTensors, ConvertsHalfPrecisionValues) {
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  EXPECT_EQ(f16_to_f32(0xC000), -2.0f);
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(f16_to_f32(0x8000), -0.0f);
  EXPECT_TRUE(std::isinf(f16_to_f32(0x7C00)));
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(bf16_to_f32(0xC040), -3.0f);
}

TEST(SafeTensors, RejectsHeadersThatPointOutsideTheFile) {
  const common::TempFile file(".safetensors");
  // Shape and offsets agree, four floats in 16 bytes, so the only thing wrong is the length of the
  // file.
  const std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  std::string bytes(8, '\0');
  // The header is shorter than 256 characters, so its length fits in the lowest byte and the other
  // seven stay zero.
  bytes[0] = static_cast<char>(header.size());
  bytes += header + std::string(8, '\0');  // only 8 of the 16 data bytes
  std::ofstream(file.path(), std::ios::binary) << bytes;
  try {
    SafeTensorsFile tensors(file.path());
    FAIL() << "expected an error";
  } catch (const EmbedError& e) {
    EXPECT_NE(std::string(e.what()).find("outside the file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sonotrim::platform::embed
