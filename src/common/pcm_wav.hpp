#pragma once
// Plain PCM WAV files: header parsing, raw frame reading and writing, without sample conversion.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sonotrim::common {

struct PcmWavFormat {
  int channels = 0;
  int sample_width = 0;  // bytes per sample (1 = unsigned 8-bit, 2, 3, 4 = signed little-endian)
  int frame_rate = 0;
  int frame_bytes() const { return channels * sample_width; }
};

// A plain PCM WAV opened for reading raw frames. Accepts format code 1 and the extensible
// header whose sub-format is PCM; anything else (float, compressed, not RIFF) fails to open.
class PcmWavReader {
 public:
  // Nothing when the file cannot be opened or is not a plain PCM WAV.
  static std::optional<PcmWavReader> open(const std::filesystem::path& path);

  const PcmWavFormat& format() const { return format_; }
  // Whole frames of sample data in the file (a data size beyond the file's end is cut to it).
  std::uint64_t frame_count() const { return frames_; }
  // Reads up to `count` frames starting at frame `start` as raw bytes; fewer at the end.
  std::string read_frames(std::uint64_t start, std::uint64_t count);

 private:
  std::ifstream in_;
  PcmWavFormat format_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t frames_ = 0;
};

// Duration in seconds of a plain PCM WAV (frames / rate); nothing when the file is not one or
// its frame count or rate is 0.
std::optional<double> pcm_wav_duration(const std::filesystem::path& path);

// Writes raw frames as a plain PCM WAV (format code 1). Throws std::runtime_error on failure.
void write_pcm_wav(const std::filesystem::path& path, const PcmWavFormat& format, const std::string& frames);

// One PCM WAV file that is rewritten in place again and again (the chunk file of a chunked
// recognition). The file stays open between writes: truncating and rewriting a file makes some
// file systems flush it to disk on close, which costs more than the copy itself.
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

namespace sonotrim::common {

// Reads `count` frames from frame `start` as mono samples in [-1, 1] (channels averaged); fewer
// at the end of the data.
std::vector<float> read_mono_samples(PcmWavReader& source, std::uint64_t start, std::uint64_t count);

// The centre of the quietest `window` seconds whose centre lies in [lo, hi] seconds of the
// source (the lowest mean energy in steps of 10 ms). Of equally quiet windows the one nearest to
// `prefer` wins, so that a seam planned inside a pause stays where it was planned.
double quietest_point(PcmWavReader& source, double lo, double hi, double prefer, double window = 0.1);

}  // namespace sonotrim::common
