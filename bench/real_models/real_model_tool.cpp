// The embedding runner on a real model, for the real-model checks (bench/real_models/run.sh); not
// a user command. Every mode reads a JSON list and writes one JSON object:
//
//   real_model_tool load   MODEL                                the folder, dimension and pooling
//   real_model_tool embed  MODEL TEXTS.json OUT.json            token ids and vectors per text
//   real_model_tool topics MODEL SEGMENTS.json PREFIX OUT.json  the topic records of a transcript
//                                                               (segments {start, end, text}; each
//                                                               text embedded as PREFIX + text)
//   real_model_tool speed  MODEL TEXTS.json THREADS REPEATS     load time, peak memory, tokens/s
//
// MODEL is a model name (looked up in SONOTRIM_MODEL_CACHE) or a folder. Texts are encoded in
// batches of 32 after sorting by length, as the embedding backend runs them.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../measured_run.hpp"
#include "commands/topic_color_map.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "embedding/encoder/sentence_encoder.hpp"
#include "embedding/encoder/tokenizer.hpp"
#include "speech/speech.hpp"

namespace {

using sonotrim::Json;
using sonotrim::platform::embed::SentenceEncoder;
namespace fs = std::filesystem;

// One of four modes loads a sentence encoder and reports on it: its properties, the vectors of a
// text list, the topics found from those vectors, or its speed. main picks the mode by its name
// and exact argument count. The embedding modes send whole text lists through encode with this
// batch size and match results to inputs by index. load and speed print their JSON to standard
// output, while embed and topics write it to a file. Exceptions from any mode reach main, which
// turns them into exit code 1.
constexpr long long kBatch = 32;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory so far, in MiB.
double peak_rss_mb() {
  // This is a high-water mark that never falls during the process, so a later reading can only be
  // equal or higher. It is 0 where the status line is absent.
  return static_cast<double>(bench::read_status_kb("/proc/self/status", "VmHWM:")) / 1024.0;
}

// The file must hold a JSON array of strings; an element of another type throws and ends the run
// through main's handler.
std::vector<std::string> read_texts(const fs::path& path) {
  const Json list = Json::parse(sonotrim::common::read_file(path));
  std::vector<std::string> texts;
  for (const Json& text : list) texts.push_back(text.get<std::string>());
  return texts;
}

void write_json(const fs::path& path, const Json& value) {
  std::ofstream out(path, std::ios::binary);
  out << value.dump();
  // A failed open is caught here too, because writing to an unopened stream leaves it in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int load(const std::string& model) {
  const auto started = std::chrono::steady_clock::now();
  SentenceEncoder encoder(model);
  // The braced list is evaluated in order, so the load time, taken last, also includes the
  // property calls before it.
  const Json answer = {{"modelDir", encoder.model_dir().string()},
                       {"dimension", encoder.dimension()},
                       {"maxLength", encoder.max_length()},
                       {"pipelineNormalizes", encoder.pipeline_normalizes()},
                       {"loadSeconds", seconds_since(started)}};
  std::cout << answer.dump() << '\n';
  return 0;
}

int embed(const std::string& model, const fs::path& texts_path, const fs::path& out_path) {
  const auto started = std::chrono::steady_clock::now();
  SentenceEncoder encoder(model);
  // Taken before the texts are read, so the figure covers only the encoder's construction.
  const double load = seconds_since(started);
  const std::vector<std::string> texts = read_texts(texts_path);
  const auto vectors = encoder.encode(texts, kBatch);
  Json items = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The ids come from a separate tokenizer call, capped at the encoder's maximum length. Pairing
    // them with vectors[i] relies on encode returning vectors in input order, whatever order it
    // batches them in.
    items.push_back({{"ids", encoder.tokenizer().encode_with_specials(texts[i], encoder.max_length())},
                     {"vector", vectors[i]}});
  }
  write_json(out_path, {{"modelDir", encoder.model_dir().string()},
                        {"dimension", encoder.dimension()},
                        {"maxLength", encoder.max_length()},
                        {"pipelineNormalizes", encoder.pipeline_normalizes()},
                        {"loadSeconds", load},
                        {"items", std::move(items)}});
  return 0;
}

int topics(const std::string& model, const fs::path& segments_path, const std::string& prefix,
           const fs::path& out_path) {
  namespace topic = sonotrim::topic_color_map;
  SentenceEncoder encoder(model);
  const auto list =
      sonotrim::retakes::segments_from_json(Json::parse(sonotrim::common::read_file(segments_path)));
  // A file that parses as JSON but isn't a segment list ends here with exit code 1 and no output
  // file.
  if (!list) {
    std::cerr << segments_path.string() << ": not a list of segment records\n";
    return 1;
  }
  // Texts are built from the normalized segments, not the raw list, so index i means the same
  // segment in both when the vectors are assigned. The prefix goes only into the embedded text;
  // segment.text stays as it was.
  std::vector<topic::TopicSegment> segments = topic::normalize_segments(*list);
  std::vector<std::string> texts;
  for (const auto& segment : segments) texts.push_back(prefix + segment.text);
  const auto vectors = encoder.encode(texts, kBatch);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].vector.assign(vectors[i].begin(), vectors[i].end());
    // Scales each vector to unit length by dividing by the root of its summed squares: (3, 4) sums
    // to 25 and becomes (0.6, 0.8).
    double norm = 0.0;
    for (double x : segments[i].vector) norm += x * x;
    for (double& x : segments[i].vector) x /= std::sqrt(norm);
  }
  // The empty object passes no overrides to merge_options.
  const topic::TopicOptions options = topic::read_options(topic::merge_options(Json::object()));
  const topic::TopicDetection detection = topic::detect_topics(segments, options, 0.0);
  write_json(out_path, {{"topics", detection.topics}, {"boundaries", detection.boundaries.size()}});
  return 0;
}

int speed(const std::string& model, const fs::path& texts_path, std::size_t threads, int repeats) {
  const std::vector<std::string> texts = read_texts(texts_path);
  // Read after the texts and before the encoder exists, so the rise to the after-load peak leaves
  // out the memory of the text list.
  const double before_load = peak_rss_mb();
  const auto started = std::chrono::steady_clock::now();
  SentenceEncoder encoder(model);
  const double load = seconds_since(started);
  const double after_load = peak_rss_mb();
  // Set after the load was timed, so THREADS affects the encoding figures and not loadSeconds.
  encoder.set_num_threads(threads);
  // Counts the tokens of a single pass, with the same length cap as the encoder, and outside the
  // timed part. The rate multiplies by the repeats: 1200 tokens, 5 repeats and 3 s give 2000
  // tokens per second.
  std::size_t tokens = 0;
  for (const std::string& text : texts) {
    tokens += encoder.tokenizer().encode_with_specials(text, encoder.max_length()).size();
  }
  (void)encoder.encode(texts, kBatch);  // warm-up: the weights come into memory
  // Started after the warm-up pass, so the cost of first touching the weights stays out of the
  // rate.
  const auto timed = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) (void)encoder.encode(texts, kBatch);
  const double elapsed = seconds_since(timed);
  // The model folder must hold its weights under this name, since file_size throws if the file is
  // missing.
  const fs::path weights = encoder.model_dir() / "model.safetensors";
  const Json answer = {{"threads", threads},
                       {"texts", texts.size()},
                       {"tokens", tokens},
                       {"repeats", repeats},
                       {"seconds", elapsed},
                       {"tokensPerSecond", static_cast<double>(tokens) * repeats / elapsed},
                       {"loadSeconds", load},
                       {"weightsMb", static_cast<double>(fs::file_size(weights)) / (1024.0 * 1024.0)},
                       {"peakRssBeforeLoadMb", before_load},
                       {"peakRssAfterLoadMb", after_load},
                       {"peakRssMb", peak_rss_mb()}};
  std::cout << answer.dump() << '\n';
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failure inside a mode, 2 for an unknown mode or a wrong
// argument count. An empty PREFIX must still be passed as an argument, because topics needs
// exactly five. THREADS or REPEATS that don't start with a number throw in the conversion and give
// 1, not the usage text.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "load") return load(args[1]);
    if (args.size() == 4 && args[0] == "embed") return embed(args[1], args[2], args[3]);
    if (args.size() == 5 && args[0] == "topics") return topics(args[1], args[2], args[3], args[4]);
    if (args.size() == 5 && args[0] == "speed") {
      return speed(args[1], args[2], std::stoul(args[3]), std::stoi(args[4]));
    }
  } catch (const std::exception& e) {
    std::cerr << "real_model_tool: " << e.what() << '\n';
    return 1;
  }
  std::cerr
      << "usage: real_model_tool load MODEL | embed MODEL TEXTS OUT | topics MODEL SEGMENTS PREFIX OUT | "
         "speed MODEL TEXTS THREADS REPEATS\n";
  return 2;
}
