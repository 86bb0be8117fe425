/*
 * Loads an audio file as mono float samples at a requested rate. load_audio_mono decodes with
 * libsndfile, then mix_to_mono averages the channels, and resample converts the rate through soxr
 * last, so that only one channel has to be converted. Failures surface as std::runtime_error.
 */
#include "speech/ctc/audio.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <memory>
#include <stdexcept>

namespace sonotrim::platform::asr {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

std::vector<float> mix_to_mono(const std::vector<float>& interleaved, int channels) {
  if (channels <= 1) return interleaved;
  // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  std::vector<float> mono(frames);
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = interleaved.data() + i * static_cast<std::size_t>(channels);
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    mono[i] = sum * scale;
  }
  return mono;
}

std::vector<float> resample(const std::vector<float>& samples, int rate, int target) {
  if (rate == target || samples.empty()) return samples;
  if (rate <= 0 || target <= 0) {
    throw std::runtime_error("invalid sample rate " + std::to_string(rate <= 0 ? rate : target));
  }
  const double ratio = static_cast<double>(target) / rate;
  // The extra 1.0 rounds the capacity up before truncation; one second from 44100 to 16000 Hz gets
  // 16001 slots. soxr reports in `done` how many it filled, and the resize below cuts off the
  // rest.
  std::vector<float> out(static_cast<std::size_t>(static_cast<double>(samples.size()) * ratio + 1.0));
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: a single mono stream gains nothing from soxr's worker threads, which only spin.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = soxr_oneshot(rate, target, 1, samples.data(), samples.size(), nullptr, out.data(),
                                    out.size(), &done, &io, &quality, &runtime);
  if (error) throw std::runtime_error("resampling to " + std::to_string(target) + " Hz failed: " + error);
  out.resize(done);
  return out;
}

std::vector<float> load_audio_mono(const std::string& path, int rate) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    // No handle exists after a failed open, so libsndfile is asked for its global error; the read
    // below asks the handle itself.
    throw std::runtime_error("Cannot read audio file '" + path + "': " + sf_strerror(nullptr));
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    throw std::runtime_error("Cannot read audio file '" + path + "': no channels or no sample rate");
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  // Counts frames, not single samples, hence the multiplication by channels in the resize, which
  // trims the buffer when fewer frames arrive than the header announced.
  const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  if (got < 0) throw std::runtime_error("Cannot read audio file '" + path + "': " + sf_strerror(file.get()));
  interleaved.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return resample(mix_to_mono(interleaved, info.channels), info.samplerate, rate);
}

}  // namespace sonotrim::platform::asr
