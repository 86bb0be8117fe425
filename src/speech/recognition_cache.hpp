#pragma once
// The speech adapter's result cache: what one whole-file recognition produced (its words, text
// and last telemetry), stored under APPDATA/SonoTrim/cache/asr and keyed by the audio's content,
// the model, the language and the chunking parameters. Every command that recognises the same
// mixdown with the same parameters shares the entries; a hit needs neither the model nor the
// recogniser.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "speech/speech_adapter.hpp"

namespace sonotrim::retakes {

struct RecognitionCacheKey {
  std::string key_text;      // the canonical key, also stored in the entry
  std::string file;          // the entry's path
  std::string content_sha1;  // the digest of the audio the key was made for
};

// Most entries kept; the least recently used go first.
inline constexpr std::size_t kRecognitionCacheLimit = 64;

// The key for recognising `audio_path` with the resolved model name and language; nothing when
// the file cannot be read or the model is not installed (the recognition then reports that).
std::optional<RecognitionCacheKey> recognition_cache_key(const std::string& audio_path,
                                                         const std::string& resolved_model,
                                                         const Json& language);
// The stored recognition, or nothing when absent, corrupt or made for another key.
std::optional<Recognition> read_cached_recognition(const RecognitionCacheKey& key);
// Stores the recognition; a cache that cannot be written only costs the next run its recognition.
void store_cached_recognition(const RecognitionCacheKey& key, const Recognition& recognition);

// Counters of this process: {"hits", "misses"} (lookups that found, or did not find, an entry).
Json recognition_cache_stats();
void reset_recognition_cache_stats();

}  // namespace sonotrim::retakes
