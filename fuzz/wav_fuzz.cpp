// WAV files through the PCM reader: header chunks, sizes, rates and frame reads.
#include <exception>

#include "common/pcm_wav.hpp"
#include "fuzz_support.hpp"

using namespace sonotrim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::write_scratch("input.wav", fuzz::input_text(data, size));
  (void)common::pcm_wav_duration(path);
  auto reader = common::PcmWavReader::open(path);
  if (!reader) return 0;
  const std::uint64_t frames = reader->frame_count();
  (void)reader->read_frames(0, 64);
  if (frames > 0) (void)reader->read_frames(frames - 1, 64);
  (void)reader->read_frames(frames / 2, frames);
  try {
    // Rewriting what was read exercises the header arithmetic of the writer.
    common::write_pcm_wav(fuzz::scratch_dir() / "copy.wav", reader->format(), reader->read_frames(0, 16));
  } catch (const std::exception&) {
  }
  return 0;
}
