/*
 * Reads, writes and measures uncompressed WAV audio and searches it for a quiet spot. Opening a
 * file walks its chunks and records the format, the offset of the sample data and the number of
 * whole frames; later reads seek from those values without parsing again. The quiet-spot search
 * builds on the mono conversion, which builds on the raw frame read. Writing checks the format
 * first, then sends header, frames and padding through one helper.
 */
#include "common/pcm_wav.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace sonotrim::common {

namespace {

// The bytes pass through unsigned char because a signed char of 0x80 would sign-extend over the
// higher bytes. Bytes 80 BB 00 00 give 0xBB80 = 48000.
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 |
         std::uint32_t(u[3]) << 24;
}

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint16_t(u[0] | u[1] << 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The PCM sub-format GUID of an extensible header after its leading format code.
constexpr std::array<unsigned char, 14> kPcmGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// On false, `format` may be partly filled; open then discards the whole reader. The stored byte
// rate and block alignment are not consulted, as the frame size follows from channels and sample
// width.
bool parse_fmt(const std::string& body, PcmWavFormat& format) {
  if (body.size() < 16) return false;
  std::uint16_t code = le16(body.data());
  if (code == kFormatExtensible) {
    // The sub-format GUID starts at byte 24: two bytes of format code, then 14 more in bytes 26 to
    // 39, hence the minimum of 40.
    if (body.size() < 40 || le16(body.data() + 24) != kFormatPcm) return false;
    if (std::memcmp(body.data() + 26, kPcmGuidTail.data(), kPcmGuidTail.size()) != 0) return false;
  } else if (code != kFormatPcm) {
    return false;
  }
  format.channels = le16(body.data() + 2);
  const std::uint32_t rate = le32(body.data() + 4);
  if (rate == 0 || rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
  format.frame_rate = static_cast<int>(rate);
  int bits = le16(body.data() + 14);
  // Bits round up to whole bytes: 12 gives 19 / 8 = 2, while 0 gives 0 and 33 gives 5, which the
  // range check below refuses.
  format.sample_width = (bits + 7) / 8;
  return format.channels > 0 && format.sample_width >= 1 && format.sample_width <= 4;
}

}  // namespace

std::optional<PcmWavReader> PcmWavReader::open(const std::filesystem::path& path) {
  PcmWavReader reader;
  reader.in_.open(path, std::ios::binary);
  if (!reader.in_) return std::nullopt;
  reader.in_.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(reader.in_.tellg());
  reader.in_.seekg(0);
  char riff[12];
  if (!reader.in_.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  bool have_fmt = false;
  std::uint64_t pos = 12;
  while (pos + 8 <= file_size) {
    char header[8];
    reader.in_.seekg(static_cast<std::streamoff>(pos));
    if (!reader.in_.read(header, 8)) return std::nullopt;
    const std::uint64_t size = le32(header + 4);
    const std::uint64_t body = pos + 8;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // The size comes from the file, so it is capped before it decides an allocation.
      if (size > 1024) return std::nullopt;
      std::string fmt(size, '\0');
      if (!reader.in_.read(fmt.data(), static_cast<std::streamsize>(size))) return std::nullopt;
      if (!parse_fmt(fmt, reader.format_)) return std::nullopt;
      have_fmt = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      // Without a format frame_bytes() is still 0, and the division below would divide by zero.
      if (!have_fmt) return std::nullopt;
      // The loop condition ensures body <= file_size, so this cannot wrap. A stated size of 1000
      // with 403 bytes left and 4-byte frames gives 100 frames.
      const std::uint64_t available = file_size - body;
      reader.data_offset_ = body;
      reader.frames_ = std::min(size, available) / static_cast<std::uint64_t>(reader.format_.frame_bytes());
      return reader;
    }
    // A 16-byte chunk at 12 puts the next header at 12 + 8 + 16 = 36; a 5-byte chunk there leads
    // to 50.
    pos = body + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

std::string PcmWavReader::read_frames(std::uint64_t start, std::uint64_t count) {
  if (start >= frames_) return {};
  // Subtracting avoids the overflow that start + count could have, and bounds the allocation below
  // for a huge `count`.
  count = std::min(count, frames_ - start);
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(format_.frame_bytes());
  std::string bytes(count * frame_bytes, '\0');
  // An earlier read that ran into the end leaves the stream failed, and seekg would then do
  // nothing.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(data_offset_ + start * frame_bytes));
  in_.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps whole frames only, should the file have shrunk since open: 10 bytes of 4-byte frames
  // leave 10 / 4 * 4 = 8.
  bytes.resize(static_cast<std::size_t>(in_.gcount()) / frame_bytes * frame_bytes);
  return bytes;
}

std::optional<double> pcm_wav_duration(const std::filesystem::path& path) {
  auto reader = PcmWavReader::open(path);
  if (!reader || reader->frame_count() == 0 || reader->format().frame_rate <= 0) return std::nullopt;
  return static_cast<double>(reader->frame_count()) / reader->format().frame_rate;
}

namespace {

// Bytes per second, in 64 bits: rate times frame size overflows an int for huge header rates.
std::uint64_t byte_rate(const PcmWavFormat& format) {
  return static_cast<std::uint64_t>(format.frame_rate) * static_cast<std::uint64_t>(format.frame_bytes());
}

// Must run before the header is built, where the data size and byte rate are narrowed to 32 bits
// by casts that drop high bits silently.
void check_writable(const PcmWavFormat& format, const std::string& frames) {
  if (format.channels <= 0 || format.sample_width < 1 || format.sample_width > 4 || format.frame_rate <= 0) {
    throw std::runtime_error("invalid PCM WAV format");
  }
  if (frames.size() > 0xFFFFFFFFull - 36) throw std::runtime_error("PCM WAV data too large");
  if (byte_rate(format) > 0xFFFFFFFFull) throw std::runtime_error("invalid PCM WAV format");
}

// The 44-byte header of a plain PCM WAV (format code 1) holding `data_size` bytes of frames.
std::string pcm_header(const PcmWavFormat& format, std::uint32_t data_size) {
  std::string header;
  header.reserve(44);
  header += "RIFF";
  // The RIFF size excludes its own 8 bytes of id and size, so 44 becomes 36. Five data bytes give
  // 36 + 5 + 1 = 42 in a 50-byte file.
  put32(header, 36 + data_size + (data_size & 1));
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, kFormatPcm);
  put16(header, static_cast<std::uint16_t>(format.channels));
  put32(header, static_cast<std::uint32_t>(format.frame_rate));
  put32(header, static_cast<std::uint32_t>(byte_rate(format)));
  put16(header, static_cast<std::uint16_t>(format.frame_bytes()));
  put16(header, static_cast<std::uint16_t>(format.sample_width * 8));
  header += "data";
  put32(header, data_size);
  return header;
}

// Writes header, frames and the pad byte of an odd data size; gives the bytes written.
std::uint64_t put_wav(std::ostream& out, const PcmWavFormat& format, const std::string& frames) {
  const auto data_size = static_cast<std::uint32_t>(frames.size());
  const std::string header = pcm_header(format, data_size);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
  if (data_size & 1) out.put('\0');
  // Brings buffered write errors into the stream state before the callers test it, and empties the
  // buffer before the rewriter resizes the file by path.
  out.flush();
  return header.size() + frames.size() + (data_size & 1);
}

}  // namespace

void write_pcm_wav(const std::filesystem::path& path, const PcmWavFormat& format, const std::string& frames) {
  // Checked before opening, because opening truncates: a rejected format leaves an existing file
  // as it was.
  check_writable(format, frames);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  put_wav(out, format, frames);
  if (!out) throw std::runtime_error("cannot write WAV file: " + path.string());
}

PcmWavRewriter::PcmWavRewriter(const std::filesystem::path& path) : path_(path) {
  out_.open(path_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!out_) throw std::runtime_error("cannot open WAV file: " + path_.string());
}

void PcmWavRewriter::write(const PcmWavFormat& format, const std::string& frames) {
  check_writable(format, frames);
  out_.clear();
  out_.seekp(0);
  const std::uint64_t size = put_wav(out_, format, frames);
  if (!out_) throw std::runtime_error("cannot write WAV file: " + path_.string());
  // Overwriting leaves the tail of a longer predecessor: 1044 bytes written over 2044 would be
  // followed by 1000 old ones.
  if (size < size_) {
    std::error_code ec;
    std::filesystem::resize_file(path_, size, ec);
    if (ec) throw std::runtime_error("cannot write WAV file: " + path_.string() + ": " + ec.message());
  }
  size_ = size;
}

}  // namespace sonotrim::common

namespace sonotrim::common {

namespace {

// One sample of `width` bytes (8-bit unsigned, wider signed little-endian) scaled to [-1, 1].
float sample_value(const unsigned char* p, int width) {
  switch (width) {
    case 1:
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 2:
      return static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    case 3: {
      std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      // Sign-extends 24 bits by hand: 0xFFFFFF - 0x1000000 = -1.
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v) / 8388608.0f;
    }
    default: {
      const auto v = static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                               std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

}  // namespace

// Channels are interleaved: in 16-bit stereo the second channel of frame 3 starts at byte 3 * 4 +
// 2 = 14. The result's length follows the bytes actually read, not `count`.
std::vector<float> read_mono_samples(PcmWavReader& source, std::uint64_t start, std::uint64_t count) {
  const PcmWavFormat& format = source.format();
  const std::string bytes = source.read_frames(start, count);
  const auto frame_bytes = static_cast<std::size_t>(format.frame_bytes());
  std::vector<float> out(bytes.size() / frame_bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (int c = 0; c < format.channels; ++c) {
      sum += sample_value(data + i * frame_bytes + static_cast<std::size_t>(c * format.sample_width),
                          format.sample_width);
    }
    out[i] = sum / static_cast<float>(format.channels);
  }
  return out;
}

double quietest_point(PcmWavReader& source, double lo, double hi, double prefer, double window) {
  const double rate = source.format().frame_rate;
  // The negated comparisons let NaN take this exit too.
  if (!(rate > 0.0) || !(hi > lo) || !(window > 0.0)) return std::clamp(prefer, lo, std::max(lo, hi));
  const double hop = 0.01;
  const double first = std::max(0.0, lo - window / 2.0);
  const auto first_frame = static_cast<std::uint64_t>(std::floor(first * rate));
  const auto frames = static_cast<std::uint64_t>(std::ceil((hi + window / 2.0 - first) * rate)) + 1;
  const std::vector<float> samples = read_mono_samples(source, first_frame, frames);
  const auto hop_frames = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(hop * rate)));
  const auto window_hops = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(window / hop)));
  // Energy of each 10 ms hop, then of each window as a running sum of hops.
  std::vector<double> hops;
  // A tail shorter than one hop is left out, since its smaller sum would pass for quiet.
  for (std::size_t at = 0; at + hop_frames <= samples.size(); at += hop_frames) {
    double energy = 0.0;
    for (std::size_t i = at; i < at + hop_frames; ++i) energy += double(samples[i]) * samples[i];
    hops.push_back(energy);
  }
  // Remains the answer when no full window has its centre in range, as when the range lies past
  // the end of the audio.
  double best = std::clamp(prefer, lo, hi);
  double best_energy = -1.0;
  double best_distance = 0.0;
  const double origin = static_cast<double>(first_frame) / rate;
  double running = 0.0;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    running += hops[i];
    if (i >= window_hops) running -= hops[i - window_hops];
    if (i + 1 < window_hops) continue;
    // The window ends after hop i. With 10 hops of 160 frames at 16 kHz, i = 9 gives (10 - 5) *
    // 160 / 16000 = 0.05 s after the origin.
    const double centre = origin + (static_cast<double>(i + 1) - window_hops / 2.0) * hop_frames / rate;
    if (centre < lo || centre > hi) continue;
    // Subtracting hops can leave a tiny negative sum, which as best_energy would be mistaken for
    // the unset mark.
    const double energy = std::max(0.0, running);
    const double distance = std::abs(centre - prefer);
    // A relative margin keeps rounding noise in the running sum from deciding between equal windows.
    const bool quieter = best_energy < 0.0 || energy < best_energy * (1.0 - 1e-6) - 1e-12;
    const bool as_quiet_nearer =
        !quieter && energy <= best_energy * (1.0 + 1e-6) + 1e-12 && distance < best_distance;
    if (quieter || as_quiet_nearer) {
      best = centre;
      best_energy = energy;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace sonotrim::common
