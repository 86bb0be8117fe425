/*
 * Supplies a mono WAV for an input, using the input itself where possible and an FFmpeg decode
 * otherwise. Decodes live in a process-wide cache of temporary files, looked up by path, size and
 * modification time. The cache has no lock, so calls that touch it must not overlap.
 */
#include "common/mono_source.hpp"

#include <map>
#include <memory>
#include <system_error>
#include <tuple>

#include "common/ffmpeg.hpp"
#include "common/files.hpp"
#include "common/pcm_wav.hpp"
#include "common/text.hpp"

namespace sonotrim::common {
namespace fs = std::filesystem;

namespace {

using SourceKey = std::tuple<std::string, std::uintmax_t, fs::file_time_type::rep>;

// Decoded mixdowns of this process. A run analyses one or two mixdowns, so a handful is plenty;
// the oldest is dropped beyond that.
struct DecodedFiles {
  // Each entry owns its file, so erasing the entry deletes the file from disk.
  std::map<SourceKey, std::unique_ptr<common::TempFile>> files;
  // Holds the same keys as files, in order of insertion; a cache hit does not move a key.
  std::vector<SourceKey> order;
};

DecodedFiles& decoded_files() {
  static DecodedFiles files;
  return files;
}

constexpr std::size_t kDecodedLimit = 4;

// Size and time are part of the key, so an input changed in place is decoded again.
std::optional<SourceKey> key_of(const std::string& input) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(input, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(input, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(input, ec);
  if (ec) return std::nullopt;
  // Normalising is purely lexical: "a/../b.wav" and "b.wav" share a key, but symbolic links are
  // not resolved.
  return SourceKey{absolute.lexically_normal().string(), size, mtime.time_since_epoch().count()};
}

}  // namespace

bool is_mono_pcm_wav(const std::string& path) {
  auto reader = common::PcmWavReader::open(path);
  return reader && reader->format().channels == 1 && reader->format().sample_width > 0 &&
         reader->format().frame_rate > 0 && reader->frame_count() > 0;
}

std::optional<MonoSource> mono_source(const std::string& ffmpeg, const std::string& input,
                                      std::string* error) {
  if (is_mono_pcm_wav(input)) return MonoSource{input, false, false};
  const auto key = key_of(input);
  if (!key) {
    if (error) *error = "cannot examine the input: " + input;
    return std::nullopt;
  }
  DecodedFiles& cache = decoded_files();
  if (auto it = cache.files.find(*key); it != cache.files.end())
    return MonoSource{it->second->path(), true, false};
  auto file = std::make_unique<common::TempFile>(".wav");
  const ProcessResult proc = decode_mono_16k_wav(ffmpeg, input, file->path().string());
  // A zero exit code is not enough; the output must also open as mono PCM with frames. On failure
  // the local owner removes the temporary file.
  if (proc.exit_code != 0 || !is_mono_pcm_wav(file->path().string())) {
    if (error) {
      const std::string log = common::trim(proc.err);
      *error = log.empty() ? std::string("decode_failed") : log;
    }
    return std::nullopt;
  }
  // Dropping the oldest entry deletes its file, so a MonoSource returned earlier for it no longer
  // has a readable path.
  if (cache.order.size() >= kDecodedLimit) {
    cache.files.erase(cache.order.front());
    cache.order.erase(cache.order.begin());
  }
  // The path is copied first because file is null after the move.
  const fs::path path = file->path();
  cache.files.emplace(*key, std::move(file));
  cache.order.push_back(*key);
  return MonoSource{path, true, true};
}

void reset_mono_sources() {
  // Both containers are cleared together, since eviction relies on them holding the same keys.
  decoded_files().files.clear();
  decoded_files().order.clear();
}

}  // namespace sonotrim::common
