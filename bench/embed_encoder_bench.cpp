// The sentence encoder at the default model's shape (24 layers, hidden 1024, 16 heads,
// intermediate 4096, vocabulary 50265) with random float32 weights, on 200 texts of 5 to 20 words
// (1.5 tokens per word plus the two specials), sorted by length and run in batches of 32.
//
// Counters: `tokens_per_s`; `gflops`, the useful GEMM and attention work per second (padding not
// counted); `peak_gflops`, the best rate of several runs of the encoder's own affine kernel (one
// layer's products on 256 rows, in the encoder's column blocks, run by that many threads),
// measured right after the encoder runs;
// `of_peak`, gflops divided by peak_gflops; `peak_1t_gflops`, the same best rate on one thread;
// `one_thread_share`, peak_1t_gflops divided by peak_gflops (1/threads when the tiles scale
// perfectly); `model_mb`, the resident memory added by loading and running the model. Thread count
// 0 means every CPU this process may use.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "embedding/encoder/affine.hpp"
#include "embedding/encoder/transformer_encoder.hpp"
#include "measured_run.hpp"

namespace {

using sonotrim::Json;
using namespace sonotrim::platform::embed;

constexpr std::size_t kHidden = 1024, kLayers = 24, kHeads = 16, kInter = 4096, kVocab = 50265, kMaxPos = 514;
constexpr std::size_t kTexts = 200, kBatch = 32;

double resident_mb() {
  return static_cast<double>(bench::read_status_kb("/proc/self/status", "VmRSS:")) / 1024.0;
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
  return arg == 0 ? sonotrim::common::worker_threads() : static_cast<int>(arg);
}

// The best rate of `runs` runs of one layer's affine products (Q, K and V, the attention output,
// the intermediate and the output projections) on 256 rows, cut into the encoder's blocks of 64
// output columns and run by `threads` threads taking blocks in turn, as the encoder's workers do.
double tile_peak_gflops(int threads, int runs) {
  constexpr std::size_t rows = 256, kColumnBlock = 64;
  const std::vector<std::pair<std::size_t, std::size_t>> products = {{kHidden, kHidden}, {kHidden, kHidden},
                                                                     {kHidden, kHidden}, {kHidden, kHidden},
                                                                     {kInter, kHidden},  {kHidden, kInter}};
  std::vector<float> input(rows * kInter, 0.5f), weights(kInter * kHidden, 0.25f), bias(kInter, 0.0f),
      output(rows * kInter);
  std::vector<float> packed(packed_rows_size(rows, kInter));
  double flops = 0.0;
  for (const auto& [o, i] : products) flops += 2.0 * rows * static_cast<double>(o) * static_cast<double>(i);
  std::vector<std::vector<float>> panels;
  for (const auto& [o, i] : products) panels.push_back(pack_weights(weights.data(), o, i));
  double best = 0.0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < products.size(); ++p) {
      const auto [out, in] = products[p];
      pack_rows(input.data(), rows, in, packed.data());
      const std::size_t blocks = (out + kColumnBlock - 1) / kColumnBlock;
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        std::vector<float> scratch;
        for (std::size_t block = next++; block < blocks; block = next++) {
          const std::size_t c0 = block * kColumnBlock;
          affine_block(packed.data(), rows, in, panels[p].data(), bias.data(), c0,
                       std::min(out, c0 + kColumnBlock), output.data(), out, scratch);
        }
      };
      std::vector<std::thread> workers;
      for (int w = 1; w < threads; ++w) workers.emplace_back(work);
      work();
      for (std::thread& w : workers) w.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, flops / seconds / 1e9);
  }
  benchmark::DoNotOptimize(output.data());
  return best;
}

void BM_TilePeak(benchmark::State& state) {
  const int threads = thread_count(state.range(0));
  double gflops = 0.0;
  for (auto _ : state) gflops = tile_peak_gflops(threads, 8);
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
  // The peaks are measured right after the encoder runs, so that all figures see the same load on
  // a shared machine.
  const double peak = tile_peak_gflops(threads, 8);
  const double peak_one = threads == 1 ? peak : tile_peak_gflops(1, 8);
  state.counters["threads"] = threads;
  state.counters["tokens"] = static_cast<double>(m.tokens);
  state.counters["tokens_per_s"] = static_cast<double>(m.tokens) * static_cast<double>(runs) / seconds;
  state.counters["gflops"] = gflops;
  state.counters["peak_gflops"] = peak;
  state.counters["of_peak"] = gflops / peak;
  state.counters["peak_1t_gflops"] = peak_one;
  state.counters["one_thread_share"] = peak_one / peak;
  state.counters["model_mb"] = m.model_mb;
}

BENCHMARK(BM_TilePeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Encoder)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_Encoder)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
