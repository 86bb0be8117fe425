#include "common/pcm_wav.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"

namespace sonotrim::common {
namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// RIFF header, an odd-sized chunk before "fmt ", the fmt chunk with `code`, and a data chunk whose
// declared size may differ from the bytes that follow.
std::string wav_bytes(std::uint16_t code, std::uint32_t declared, const std::string& samples) {
  std::string body = "WAVE";
  body += "junk";
  put32(body, 3);
  body += std::string("abc\0", 4);  // padded to an even size
  body += "fmt ";
  put32(body, 16);
  body += std::string(reinterpret_cast<const char*>(&code), 2);
  body += std::string("\x01\x00", 2);  // mono
  put32(body, 8000);
  put32(body, 16000);
  body += std::string("\x02\x00\x10\x00", 4);  // 2-byte frames, 16 bits
  body += "data";
  put32(body, declared);
  body += samples;
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// The same file with another frame rate in its fmt chunk.
std::string with_rate(std::string bytes, std::uint32_t rate) {
  std::string field;
  put32(field, rate);
  return bytes.replace(36, 4, field);
}

TEST(PcmWav, ReadsPlainPcmAndRejectsTheRest) {
  TempDir dir;
  const std::string samples = "\x01\x02\x03\x04\x05\x06";
  const struct {
    const char* label;
    std::string bytes;
    std::optional<std::uint64_t> frames;
  } cases[] = {
      {"plain", wav_bytes(1, 6, samples), 3},
      {"data size past the end of the file", wav_bytes(1, 0xFFFFFFFF, samples), 3},
      {"half a frame at the end", wav_bytes(1, 5, samples.substr(0, 5)), 2},
      {"float samples", wav_bytes(3, 6, samples), std::nullopt},
      {"not RIFF", "RIFX" + wav_bytes(1, 6, samples).substr(4), std::nullopt},
      {"no data chunk", wav_bytes(1, 6, samples).substr(0, 48), std::nullopt},
      {"frame rate 0", with_rate(wav_bytes(1, 6, samples), 0), std::nullopt},
      {"frame rate beyond an int", with_rate(wav_bytes(1, 6, samples), 0xFFFFFFF0u), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "x.wav";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto reader = PcmWavReader::open(path);
    ASSERT_EQ(reader.has_value(), c.frames.has_value()) << c.label;
    if (!reader) continue;
    EXPECT_EQ(reader->frame_count(), *c.frames) << c.label;
    EXPECT_EQ(reader->format().frame_rate, 8000);
    EXPECT_EQ(reader->read_frames(1, 10), samples.substr(2, 2 * (*c.frames - 1))) << c.label;
  }
}

TEST(PcmWav, WrittenFilesReadBackWithTheirFormat) {
  TempDir dir;
  const auto path = dir.path() / "out.wav";
  const PcmWavFormat format{2, 3, 44100};
  std::string frames;
  for (int i = 0; i < 6 * 5; ++i) frames.push_back(static_cast<char>(i));
  write_pcm_wav(path, format, frames);
  auto reader = PcmWavReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 2);
  EXPECT_EQ(reader->format().sample_width, 3);
  EXPECT_EQ(reader->frame_count(), 5u);
  EXPECT_EQ(reader->read_frames(0, 5), frames);
  EXPECT_DOUBLE_EQ(*pcm_wav_duration(path), 5.0 / 44100);

  write_pcm_wav(path, format, "");
  EXPECT_FALSE(pcm_wav_duration(path));  // no frames: duration unknown

  // Rate times frame size does not fit the header's 32-bit byte rate: refused, not wrapped.
  EXPECT_THROW(write_pcm_wav(path, PcmWavFormat{8, 4, 0x7FFFFFFF}, frames), std::runtime_error);
}

}  // namespace
}  // namespace sonotrim::common
