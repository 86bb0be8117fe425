/*
 * Keeps one WAV file open and replaces its content on each write. The constructor empties the
 * file, so the remembered size of 0 matches the disk. Each write checks the format, builds the
 * header in memory, overwrites from the first byte, flushes, and shortens the file if the previous
 * content was longer.
 */
#include "common/pcm_wav_rewriter.hpp"

#include <stdexcept>
#include <system_error>

namespace sonotrim::common {
namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

std::string pcm_header(const PcmWavFormat& format, std::uint32_t data_size) {
  std::string header;
  header.reserve(44);
  header += "RIFF";
  // Counts everything after this field, including the pad byte: 7 data bytes give 36 + 7 + 1 = 44,
  // and the file has 52.
  put32(header, 36 + data_size + (data_size & 1));
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, 1);
  put16(header, static_cast<std::uint16_t>(format.channels));
  put32(header, static_cast<std::uint32_t>(format.frame_rate));
  put32(header, static_cast<std::uint32_t>(format.frame_rate * format.frame_bytes()));
  put16(header, static_cast<std::uint16_t>(format.frame_bytes()));
  put16(header, static_cast<std::uint16_t>(format.sample_width * 8));
  header += "data";
  put32(header, data_size);
  return header;
}

}  // namespace

PcmWavRewriter::PcmWavRewriter(const std::filesystem::path& path) : path_(path) {
  out_.open(path_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!out_) throw std::runtime_error("cannot open WAV file: " + path_.string());
}

void PcmWavRewriter::write(const PcmWavFormat& format, const std::string& frames) {
  if (format.channels <= 0 || format.sample_width < 1 || format.sample_width > 4 || format.frame_rate <= 0) {
    throw std::runtime_error("invalid PCM WAV format");
  }
  if (frames.size() > 0xFFFFFFFFull - 36) throw std::runtime_error("PCM WAV data too large");
  const auto data_size = static_cast<std::uint32_t>(frames.size());
  const std::string header = pcm_header(format, data_size);
  // A write that threw leaves error bits set; without clearing them the seek and the output below
  // would be ignored.
  out_.clear();
  out_.seekp(0);
  out_.write(header.data(), static_cast<std::streamsize>(header.size()));
  out_.write(frames.data(), static_cast<std::streamsize>(frames.size()));
  if (data_size & 1) out_.put('\0');
  // Comes before the resize, which goes through the path and does not see bytes still held in the
  // stream's buffer.
  out_.flush();
  if (!out_) throw std::runtime_error("cannot write WAV file: " + path_.string());
  const std::uint64_t size = header.size() + frames.size() + (data_size & 1);
  if (size < size_) {
    std::error_code ec;
    std::filesystem::resize_file(path_, size, ec);
    if (ec) throw std::runtime_error("cannot write WAV file: " + path_.string() + ": " + ec.message());
  }
  size_ = size;
}

}  // namespace sonotrim::common
