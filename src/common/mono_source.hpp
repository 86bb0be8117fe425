#pragma once
// The mixdown as one mono plain PCM WAV that every chunk and recheck window is cut from by frame
// copy: the input itself when it already is one, otherwise the input decoded once per process to
// 16 kHz mono (one FFmpeg run for any format and channel count).
#include <filesystem>
#include <optional>
#include <string>

namespace sonotrim::common {

struct MonoSource {
  std::filesystem::path wav;  // mono plain PCM WAV
  bool decoded = false;       // false: the input itself
  bool decoded_now = false;   // this call ran the decode (false for the input itself or a kept decode)
};

// Nothing when FFmpeg cannot decode the input (`error` then holds FFmpeg's log, when given).
// Throws when FFmpeg cannot be started. A decoded file is kept for the life of the process, keyed
// by the input's path, size and modification time.
std::optional<MonoSource> mono_source(const std::string& ffmpeg, const std::string& input,
                                      std::string* error = nullptr);

// Whether the file is a mono plain PCM WAV with frames.
bool is_mono_pcm_wav(const std::string& path);

// Forgets (and deletes) the decoded files (tests).
void reset_mono_sources();

}  // namespace sonotrim::common
