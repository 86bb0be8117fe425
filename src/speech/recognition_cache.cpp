/*
 * Saves finished recognitions as JSON entries and finds them again by a key made from the audio,
 * model, language and settings. The adapter builds the key first, looks it up, and after a miss
 * recognises the audio and stores the result under that same key. The key's text is hashed for the
 * entry's file name and also kept inside the entry, where a lookup compares it in full. Exceptions
 * while building a key or writing an entry are swallowed, so recognition carries on uncached.
 */
#include "speech/recognition_cache.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/cache_dir.hpp"
#include "common/content_digest.hpp"
#include "common/json_write.hpp"
#include "common/loose.hpp"
#include "common/sha1.hpp"
#include "hub/hub.hpp"
#include "speech/ctc/model_files.hpp"

namespace sonotrim::retakes {

namespace fs = std::filesystem;

namespace {

// Raised whenever the chunking or the word assembly changes what a recognition returns.
constexpr int kSchemaVersion = 1;

common::CacheCounters& counters() {
  static common::CacheCounters state;
  return state;
}

// The raw clock count only has to differ when the file changes, so its epoch and unit do not
// matter. The 0 returned on failure is no time: callers must check ec.
long long mtime_ticks(const fs::path& path, std::error_code& ec) {
  const auto time = fs::last_write_time(path, ec);
  return ec ? 0 : static_cast<long long>(time.time_since_epoch().count());
}

// The installed model as it stands: a newer download or a replaced file makes another key.
std::optional<Json> model_identity(const std::string& resolved_model) {
  const fs::path dir = platform::asr::find_model_dir(resolved_model);
  if (dir.empty()) return std::nullopt;
  Json files = Json::array();
  std::error_code ec;
  for (const char* name : {"v3_ctc.onnx", "v3_vocab.txt", "config.json"}) {
    const fs::path file = dir / name;
    // An absent file is left out instead of failing the identity, so adding or removing one of the
    // three also changes the key.
    if (!fs::is_regular_file(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const long long mtime = mtime_ticks(file, ec);
    if (ec) return std::nullopt;
    files.push_back({name, static_cast<long long>(size), mtime});
  }
  if (files.empty()) return std::nullopt;
  return Json{{"name", resolved_model}, {"dir", fs::absolute(dir, ec).string()}, {"files", std::move(files)}};
}

Json words_to_rows(const std::vector<Word>& words) {
  Json rows = Json::array();
  for (const Word& word : words) rows.push_back(Json::array({word.word, word.start, word.end}));
  return rows;
}

// One bad row rejects the whole entry, since dropping it would pass off an incomplete transcript
// as the full one. An empty array is valid and gives no words; a row such as ["yes", 1.2, 1.2]
// passes too, as end may equal start.
std::optional<std::vector<Word>> rows_to_words(const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  std::vector<Word> words;
  words.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_array() || row.size() != 3 || !row[0].is_string() || !row[1].is_number() ||
        !row[2].is_number())
      return std::nullopt;
    Word word{row[0].get<std::string>(), row[1].get<double>(), row[2].get<double>()};
    if (word.word.empty() || !std::isfinite(word.start) || !std::isfinite(word.end) || word.end < word.start)
      return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::optional<RecognitionCacheKey> recognition_cache_key(const std::string& audio_path,
                                                         const std::string& resolved_model,
                                                         const Json& language) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(audio_path, ec)) return std::nullopt;
    const auto size = fs::file_size(audio_path, ec);
    if (ec) return std::nullopt;
    const auto model = model_identity(resolved_model);
    if (!model) return std::nullopt;
    const std::string digest = common::file_content_sha1(audio_path);
    // The 0.3 and 2.0 under "chunking" repeat the speech adapter's overlap and slack constants and
    // must change with them, or entries made with the old values would still match.
    const Json key = {{"schemaVersion", kSchemaVersion},
                      {"runtimeVersion", platform::hub::kClientVersion},
                      {"input", {{"size", static_cast<long long>(size)}, {"contentSha1", digest}}},
                      {"model", *model},
                      {"language", language},
                      {"chunking", {{"chunkSec", 25.0}, {"overlapSec", 0.3}, {"slackSec", 2.0}}}};
    RecognitionCacheKey out;
    out.key_text = common::dump_key(key);
    out.file = (common::cache_dir("asr") / (common::sha1_hex(out.key_text) + ".json")).string();
    out.content_sha1 = digest;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Recognition> read_cached_recognition(const RecognitionCacheKey& key) {
  const auto entry = common::read_cache_entry(key.file);
  auto miss = [] {
    ++counters().misses;
    return std::nullopt;
  };
  if (!entry) return miss();
  const Json& stored_key = common::member(*entry, "key");
  const Json& chunked = common::member(*entry, "chunked");
  const Json& text = common::member(*entry, "text");
  const Json& telemetry = common::member(*entry, "telemetry");
  // Comparing the full key text keeps two keys that share a file name from exchanging results.
  // Null telemetry is accepted because the adapter holds null until its first token conversion.
  if (!stored_key.is_string() || stored_key.get<std::string>() != key.key_text || !chunked.is_boolean() ||
      !text.is_string() || !(telemetry.is_object() || telemetry.is_null()))
    return miss();
  auto words = rows_to_words(common::member(*entry, "words"));
  if (!words) return miss();
  // Counted only after the words have passed too, so a damaged entry raises misses and not hits.
  ++counters().hits;
  return Recognition{chunked.get<bool>(), std::move(*words), text.get<std::string>(), telemetry};
}

void store_cached_recognition(const RecognitionCacheKey& key, const Recognition& recognition) {
  const Json entry = {{"schemaVersion", kSchemaVersion}, {"key", key.key_text},
                      {"chunked", recognition.chunked},  {"words", words_to_rows(recognition.words)},
                      {"text", recognition.text},        {"telemetry", recognition.telemetry}};
  try {
    common::write_cache_entry(key.file, entry, kRecognitionCacheLimit);
  } catch (const std::exception&) {
  }
}

Json recognition_cache_stats() {
  return counters().to_json();
}

void reset_recognition_cache_stats() {
  // Clears the counts only; entries on disk stay, so a lookup after a reset can still hit.
  counters() = common::CacheCounters{};
}

}  // namespace sonotrim::retakes
