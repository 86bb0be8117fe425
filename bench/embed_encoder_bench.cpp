// The sentence encoder at the default model's shape (24 layers, hidden 1024, 16 heads,
// intermediate 4096, vocabulary 50265) with random float32 weights, on 200 texts of 5 to 20 words
// (1.5 tokens per word plus the two specials), sorted by length and run in batches of 32.
//
// Counters: `tokens_per_s`; `gflops`, the useful GEMM and attention work per second (padding not
// counted); `peak_gflops`, the same thread count's plain large sgemm rate, measured right after
// the encoder runs; `of_peak`, gflops divided by peak_gflops; `model_mb`, the resident memory added by
// loading and running the model. Thread count 0 means every core.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/embed/transformer_encoder.hpp"

namespace {

using sonotrim::Json;
using namespace sonotrim::platform::embed;

constexpr std::size_t kHidden = 1024, kLayers = 24, kHeads = 16, kInter = 4096, kVocab = 50265, kMaxPos = 514;
constexpr std::size_t kTexts = 200, kBatch = 32;

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Writes a safetensors file of random weights in the encoder's layout.
void write_random_model(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> tensors;
  const auto h = static_cast<std::int64_t>(kHidden), in = static_cast<std::int64_t>(kInter);
  tensors.push_back({"embeddings.word_embeddings.weight", {static_cast<std::int64_t>(kVocab), h}});
  tensors.push_back({"embeddings.position_embeddings.weight", {static_cast<std::int64_t>(kMaxPos), h}});
  tensors.push_back({"embeddings.token_type_embeddings.weight", {1, h}});
  tensors.push_back({"embeddings.LayerNorm.weight", {h}});
  tensors.push_back({"embeddings.LayerNorm.bias", {h}});
  for (std::size_t i = 0; i < kLayers; ++i) {
    const std::string l = "encoder.layer." + std::to_string(i) + ".";
    for (const char* name :
         {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      tensors.push_back({l + name + ".weight", {h, h}});
      tensors.push_back({l + name + ".bias", {h}});
    }
    tensors.push_back({l + "intermediate.dense.weight", {in, h}});
    tensors.push_back({l + "intermediate.dense.bias", {in}});
    tensors.push_back({l + "output.dense.weight", {h, in}});
    tensors.push_back({l + "output.dense.bias", {h}});
    for (const char* name : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      tensors.push_back({l + name + ".weight", {h}});
      tensors.push_back({l + name + ".bias", {h}});
    }
  }
  Json header = Json::object();
  std::size_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + count * 4}}};
    offset += count * 4;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t length = text.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<float> block;
  for (const auto& [name, shape] : tensors) {
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    block.resize(count);
    const bool norm_weight = name.find("LayerNorm.weight") != std::string::npos;
    for (float& x : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      x = norm_weight ? 1.0f : (static_cast<float>(state >> 40) / 16777216.0f - 0.5f) * 0.06f;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count * 4));
  }
}

struct Model {
  sonotrim::common::TempDir dir{"sonotrim-embed-bench-"};
  std::unique_ptr<TransformerEncoder> encoder;
  std::vector<std::vector<std::vector<std::int64_t>>> batches;  // sorted by length
  std::size_t tokens = 0;
  double useful_flops = 0.0;
  double model_mb = 0.0;

  Model() {
    const auto path = dir.path() / "model.safetensors";
    write_random_model(path);
    EncoderConfig config = EncoderConfig::from_json({{"model_type", "roberta"},
                                                     {"hidden_size", kHidden},
                                                     {"num_hidden_layers", kLayers},
                                                     {"num_attention_heads", kHeads},
                                                     {"intermediate_size", kInter},
                                                     {"hidden_act", "gelu"},
                                                     {"layer_norm_eps", 1e-5},
                                                     {"max_position_embeddings", kMaxPos},
                                                     {"type_vocab_size", 1},
                                                     {"vocab_size", kVocab},
                                                     {"pad_token_id", 1}});
    const double before = resident_mb();
    encoder = std::make_unique<TransformerEncoder>(path, config);

    std::mt19937 rng(7);
    std::vector<std::vector<std::int64_t>> texts;
    for (std::size_t i = 0; i < kTexts; ++i) {
      const int words = std::uniform_int_distribution<int>(5, 20)(rng);
      std::vector<std::int64_t> ids{0};
      for (int t = 0; t < words * 3 / 2; ++t) {
        ids.push_back(std::uniform_int_distribution<std::int64_t>(5, kVocab - 1)(rng));
      }
      ids.push_back(2);
      tokens += ids.size();
      const double len = static_cast<double>(ids.size());
      useful_flops += static_cast<double>(kLayers) * len *
                      (2.0 * (4.0 * kHidden * kHidden + 2.0 * kHidden * kInter) + 4.0 * len * kHidden);
      texts.push_back(std::move(ids));
    }
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (std::size_t i = 0; i < texts.size(); i += kBatch) {
      batches.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                           texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kBatch)));
    }
    encoder->encode_batch(batches.front(), Pooling::kCls);  // touch every weight once
    for (const auto& batch : batches) encoder->encode_batch(batch, Pooling::kCls);
    model_mb = resident_mb() - before;
  }
};

Model& model() {
  static Model m;
  return m;
}

int thread_count(std::int64_t arg) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  return arg == 0 ? static_cast<int>(all) : static_cast<int>(arg);
}

// The rate of a plain 3072-square sgemm through BLAS on `threads` threads, over about `seconds`.
double sgemm_gflops(int threads, double seconds) {
  openblas_set_num_threads(threads);
  const int n = 3072;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
  const auto run = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                c.data(), n);
    benchmark::DoNotOptimize(c.data());
  };
  run();  // warm-up
  double spent = 0.0;
  std::int64_t runs = 0;
  while (spent < seconds || runs < 2) {
    const auto start = std::chrono::steady_clock::now();
    run();
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  openblas_set_num_threads(1);
  return 2.0 * n * n * static_cast<double>(n) * static_cast<double>(runs) / spent / 1e9;
}

void BM_SgemmPeak(benchmark::State& state) {
  const int threads = thread_count(state.range(0));
  double gflops = 0.0;
  for (auto _ : state) gflops = sgemm_gflops(threads, 0.5);
  state.counters["gflops"] = gflops;
  state.counters["threads"] = threads;
}

void BM_Encoder(benchmark::State& state) {
  const int threads = thread_count(state.range(0));
  Model& m = model();
  m.encoder->set_num_threads(static_cast<std::size_t>(threads));
  double seconds = 0.0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& batch : m.batches)
      benchmark::DoNotOptimize(m.encoder->encode_batch(batch, Pooling::kCls));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const double gflops = m.useful_flops * static_cast<double>(runs) / seconds / 1e9;
  // The peak is measured right after the encoder runs, on the same threads, so that both figures
  // see the same load on a shared machine.
  const double peak = sgemm_gflops(threads, std::min(2.0, std::max(0.5, seconds / 4)));
  state.counters["threads"] = threads;
  state.counters["tokens"] = static_cast<double>(m.tokens);
  state.counters["tokens_per_s"] = static_cast<double>(m.tokens) * static_cast<double>(runs) / seconds;
  state.counters["gflops"] = gflops;
  state.counters["peak_gflops"] = peak;
  state.counters["of_peak"] = gflops / peak;
  state.counters["model_mb"] = m.model_mb;
}

BENCHMARK(BM_SgemmPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Encoder)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Encoder)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
