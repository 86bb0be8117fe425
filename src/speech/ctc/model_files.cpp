#include "speech/ctc/model_files.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/model_cache.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "speech/ctc/recognizer.hpp"

namespace sonotrim::platform::asr {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWordSeparator = "\u2581";

std::string repo_for_name(const std::string& name) {
  if (name == kDefaultModelName) return kDefaultModelRepo;
  return name;
}

// `preferred` when it is there, else the first file matching `pattern` in name order; empty
// when there is none.
fs::path find_model_file(const fs::path& dir, const char* preferred, const common::Regex& pattern) {
  std::error_code ec;
  if (fs::is_regular_file(dir / preferred, ec)) return dir / preferred;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (it->is_regular_file(ec) && pattern.full_match(file)) names.push_back(file);
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  return dir / names.front();
}

// The ONNX file: v3_ctc.onnx, else the first v?ctc*.onnx in name order.
fs::path find_onnx_file(const fs::path& dir) {
  static const common::Regex pattern(R"(v._ctc.*\.onnx)");
  return find_model_file(dir, "v3_ctc.onnx", pattern);
}

fs::path find_vocab_file(const fs::path& dir) {
  static const common::Regex pattern(R"(v._vocab\.txt)");
  return find_model_file(dir, "v3_vocab.txt", pattern);
}

// Model files are untrusted input: the small text files are read only up to these sizes (the real
// ones are a few hundred bytes).
constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;
constexpr std::uintmax_t kMaxVocabularyBytes = 1u << 20;
constexpr std::size_t kMaxVocabularyEntries = 65536;
constexpr long long kMaxFeaturesSize = 4096;
constexpr long long kMaxSubsampling = 64;

// The content of a model text file of at most `limit` bytes.
std::string read_small_file(const fs::path& path, std::uintmax_t limit, const char* what) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error(std::string("Cannot read the recogniser ") + what + ": " + path.string());
  if (size > limit) {
    throw std::runtime_error(std::string("Recogniser ") + what + " is larger than " + std::to_string(limit) +
                             " bytes: " + path.string());
  }
  return common::read_file(path);
}

constexpr long long kMinSampleRate = 1000;
constexpr long long kMaxSampleRate = 192000;
constexpr long long kMaxMinSamples = 1 << 20;
// Chunks shorter than this leave too little room to move a seam into a pause; longer ones than
// the upper bound are no chunking at all.
constexpr double kMinChunkSeconds = 5.0;
constexpr double kMaxChunkSeconds = 600.0;

// The folder's config.json as an object; an empty object when there is none.
Json read_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  Json config = common::parse_json_or_discarded(read_small_file(path, kMaxConfigBytes, "model config"));
  if (config.is_discarded() || !config.is_object()) {
    throw std::runtime_error("Recogniser model config is not a JSON object: " + path.string());
  }
  return config;
}

[[noreturn]] void invalid_config(const fs::path& path, const std::string& what) {
  throw std::runtime_error("Recogniser model config has " + what + ": " + path.string());
}

// The front end, sizes and frame rate. Missing keys keep the GigaAM defaults.
void apply_config(const Json& config, const fs::path& path, ModelFiles& files) {
  files.model_type = common::text_or_empty(common::member(config, "model_type"));
  const std::string front_end = common::text_or_empty(common::member(config, "front_end"));
  if (front_end == "waveform") {
    files.front_end = FrontEnd::waveform;
  } else if (!front_end.empty() && front_end != "log_mel") {
    invalid_config(path, "an unknown front end '" + front_end + "' (log_mel or waveform)");
  }
  const long long features = common::to_int(common::member(config, "features_size"), 64);
  const long long subsampling = common::to_int(common::member(config, "subsampling_factor"), 4);
  if (features <= 0 || features > kMaxFeaturesSize || subsampling <= 0 || subsampling > kMaxSubsampling) {
    invalid_config(path, "invalid sizes");
  }
  files.features_size = static_cast<int>(features);
  files.subsampling_factor = static_cast<int>(subsampling);
  const long long rate = common::to_int(common::member(config, "sample_rate"), 16000);
  if (rate < kMinSampleRate || rate > kMaxSampleRate) invalid_config(path, "an invalid sample rate");
  files.sample_rate = static_cast<int>(rate);
  const long long min_samples = common::to_int(common::member(config, "min_samples"), 400);
  if (min_samples < 1 || min_samples > kMaxMinSamples) invalid_config(path, "invalid sizes");
  files.min_samples = static_cast<int>(min_samples);
  files.normalize_waveform = common::to_bool(common::member(config, "do_normalize"), false);
  files.report_blank_runs = common::to_bool(common::member(config, "report_blank_runs"), false);
  // Log-mel frames are 10 ms apart, so an output frame lasts 10 ms x the subsampling factor.
  const double frame = common::to_float(common::member(config, "frame_seconds"), 0.01 * subsampling);
  if (!(frame > 0.0 && frame <= 1.0)) invalid_config(path, "an invalid frame duration");
  files.frame_seconds = frame;
  const double chunk = common::to_float(common::member(config, "chunk_seconds"), files.chunk_seconds);
  if (!(chunk >= kMinChunkSeconds && chunk <= kMaxChunkSeconds))
    invalid_config(path, "an invalid chunk length");
  files.chunk_seconds = chunk;
}

// One token a line: the token text, one blank, its id. Ids must cover 0..n-1 exactly once. The
// word delimiter (the config's `word_delimiter`, ▁ by default) is reported as a space.
void read_vocabulary(const fs::path& path, const std::string& word_delimiter, ModelFiles& files) {
  const std::string content = read_small_file(path, kMaxVocabularyBytes, "vocabulary");
  std::map<long long, std::string> by_id;
  std::size_t line_no = 0;
  for (std::string line : common::split(content, "\n")) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (common::trim(line).empty()) continue;
    const auto blank = line.rfind(' ');
    const auto id =
        blank == std::string::npos ? std::nullopt : common::read_int(Json(line.substr(blank + 1)));
    if (!id || *id < 0 || *id >= static_cast<long long>(kMaxVocabularyEntries) || blank == 0 ||
        common::sanitize_utf8(line.substr(0, blank)) != line.substr(0, blank) ||
        !by_id.emplace(*id, line.substr(0, blank)).second) {
      throw std::runtime_error("Recogniser vocabulary is malformed at line " + std::to_string(line_no) +
                               ": " + path.string());
    }
  }
  if (by_id.empty() || by_id.rbegin()->first != static_cast<long long>(by_id.size()) - 1) {
    throw std::runtime_error("Recogniser vocabulary ids are not 0.." + std::to_string(by_id.size()) +
                             " without gaps: " + path.string());
  }
  files.vocabulary.clear();
  for (auto& [id, text] : by_id) files.vocabulary.push_back(text == word_delimiter ? " " : text);
  files.blank_id = static_cast<int>(files.vocabulary.size()) - 1;
  for (std::size_t i = 0; i < files.vocabulary.size(); ++i) {
    if (files.vocabulary[i] == "<blk>" || files.vocabulary[i] == "<blank>")
      files.blank_id = static_cast<int>(i);
  }
}

// The config's blank id and vocabulary size, checked against the vocabulary that was read.
void apply_vocabulary_config(const Json& config, const fs::path& path, ModelFiles& files) {
  const long long entries = static_cast<long long>(files.vocabulary.size());
  if (const Json& size = common::member(config, "vocab_size"); !size.is_null()) {
    if (common::to_int(size, -1) != entries) {
      invalid_config(path, "vocab_size " + common::plain_text(size) + " but the vocabulary has " +
                               std::to_string(entries) + " entries");
    }
  }
  if (const Json& blank = common::member(config, "blank_id"); !blank.is_null()) {
    const long long id = common::to_int(blank, -1);
    if (id < 0 || id >= entries) invalid_config(path, "a blank_id outside the vocabulary");
    files.blank_id = static_cast<int>(id);
  }
}

std::string missing_model_message(const std::string& name) {
  return "Speech recognition model '" + name + "' is not in the model cache (" +
         common::model_cache_dir().string() + "): run `sonotrim model-manager download` to fetch it";
}

}  // namespace

fs::path find_model_dir(const std::string& raw_name) {
  std::string name = common::trim(raw_name);
  if (name.empty()) name = kDefaultModelName;
  std::error_code ec;
  if (fs::is_directory(name, ec)) return fs::path(name);
  std::string repo = repo_for_name(name);
  // Only "owner/name" or a plain name map to a repository directory, never a path outside the cache.
  if (repo.find("..") != std::string::npos || repo.find('\\') != std::string::npos || repo.front() == '/') {
    return {};
  }
  return common::choose_snapshot(common::repo_dir(common::model_cache_dir(), repo)).value_or(fs::path());
}

ModelFiles resolve_model_files(const std::string& raw_name) {
  std::string name = common::trim(raw_name);
  if (name.empty()) name = kDefaultModelName;
  ModelFiles files;
  files.dir = find_model_dir(name);
  if (files.dir.empty()) throw std::runtime_error(missing_model_message(name));
  files.onnx = find_onnx_file(files.dir);
  const fs::path vocab = find_vocab_file(files.dir);
  if (files.onnx.empty() || vocab.empty()) {
    throw std::runtime_error(
        missing_model_message(name) + "; " + files.dir.string() + " lacks " +
        (files.onnx.empty() ? "the ONNX file v3_ctc.onnx" : "the vocabulary v3_vocab.txt"));
  }
  const fs::path config_path = files.dir / "config.json";
  const Json config = read_config(config_path);
  apply_config(config, config_path, files);
  std::string delimiter = common::text_or_empty(common::member(config, "word_delimiter"));
  if (delimiter.empty()) delimiter = kWordSeparator;
  read_vocabulary(vocab, delimiter, files);
  apply_vocabulary_config(config, config_path, files);
  return files;
}

}  // namespace sonotrim::platform::asr
