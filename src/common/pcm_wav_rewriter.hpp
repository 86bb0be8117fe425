#pragma once
// One PCM WAV file that is rewritten in place again and again (the chunk file of a chunked
// recognition). The file stays open between writes: truncating and rewriting a file makes some
// file systems flush it to disk on close, which costs more than the copy itself.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/pcm_wav.hpp"

namespace sonotrim::common {

class PcmWavRewriter {
 public:
  // Creates or empties the file. Throws std::runtime_error when it cannot be opened.
  explicit PcmWavRewriter(const std::filesystem::path& path);
  PcmWavRewriter(const PcmWavRewriter&) = delete;
  PcmWavRewriter& operator=(const PcmWavRewriter&) = delete;

  // Replaces the content with a plain PCM WAV (format code 1) of the raw frames and flushes it,
  // so that a reader that opens the path sees exactly this file. Throws std::runtime_error.
  void write(const PcmWavFormat& format, const std::string& frames);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::fstream out_;
  std::uint64_t size_ = 0;  // bytes in the file now
};

}  // namespace sonotrim::common
