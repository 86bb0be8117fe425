/*
 * Turns audio samples into network input by two separate routes. log_mel_features windows
 * overlapping frames, takes each frame's power spectrum, weighs it into mel bands and stores the
 * clamped logarithm. waveform_features skips the spectrum and at most shifts and scales the
 * samples. The window, the filterbank, its band spans and the FFT plan are function-local statics,
 * built on first use and kept for later calls. Every frame passes through the plan's one pair of
 * buffers, so a spectrum must be read before the next frame is transformed.
 */
#include "speech/ctc/features.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace sonotrim::platform::asr {

namespace {

constexpr int kSampleRate = 16000;
constexpr float kMinEnergy = 1e-9f;
constexpr float kMaxEnergy = 1e9f;

float hz_to_mel(double hz) {
  return static_cast<float>(2595.0 * std::log10(1.0 + hz / 700.0));
}

// The one FFT plan of the process (FFTW planning is costly and not thread-safe), with the
// aligned buffers it was planned on.
struct FftPlan {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
  FftPlan() {
    in = static_cast<float*>(fftwf_malloc(sizeof(float) * kFrameLength));
    // Real input has a mirrored spectrum, so 320 samples need only 161 complex bins.
    out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFftBins));
    plan = fftwf_plan_dft_r2c_1d(kFrameLength, in, out, FFTW_ESTIMATE);
  }
  ~FftPlan() {
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
  }
  // A copy would free the same plan and buffers a second time.
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
};

FftPlan& fft_plan() {
  static FftPlan plan;
  return plan;
}

// For each mel band, the first and one-past-last FFT bin with a non-zero weight.
struct BandSpan {
  int first = 0;
  int last = 0;
};

// Scans the rounded filterbank once, so that log_mel_features can skip the bins that would add
// zero.
const std::vector<BandSpan>& band_spans() {
  static const std::vector<BandSpan> spans = [] {
    const auto& fb = mel_filterbank();
    std::vector<BandSpan> out(kMelBands);
    for (int m = 0; m < kMelBands; ++m) {
      int first = kFftBins, last = 0;
      for (int k = 0; k < kFftBins; ++k) {
        if (fb[static_cast<std::size_t>(m) * kFftBins + k] != 0.0f) {
          first = std::min(first, k);
          last = k + 1;
        }
      }
      // A band without weights still has first = 161 and last = 0; {0, 0} makes its summing loop
      // run zero times.
      out[m] = first < last ? BandSpan{first, last} : BandSpan{0, 0};
    }
    return out;
  }();
  return spans;
}

}  // namespace

float round_to_bfloat16(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7F800000u) == 0x7F800000u) return value;  // infinities and NaN stay as they are
  // Adds just under half a unit of the kept part, plus one if that part is odd, so ties go to
  // even: 0x3F808000 falls to 0x3F800000, while 0x3F818000 rises to 0x3F820000. The carry may run
  // into the exponent, so the largest finite floats become infinity.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  bits &= 0xFFFF0000u;
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

const std::vector<float>& hann_window() {
  static const std::vector<float> window = [] {
    std::vector<float> w(kFrameLength);
    // Dividing by 320 rather than 319 makes the window periodic: it is 0 at n = 0 and 1 at n =
    // 160, with no closing zero.
    const double step = 2.0 * M_PI / kFrameLength;
    for (int n = 0; n < kFrameLength; ++n) {
      w[n] = round_to_bfloat16(static_cast<float>(0.5 - 0.5 * std::cos(step * n)));
    }
    return w;
  }();
  return window;
}

const std::vector<float>& mel_filterbank() {
  static const std::vector<float> bank = [] {
    // Band edges: 66 points evenly spaced on the HTK mel scale from 0 Hz to 8 kHz, back in Hz.
    const float mel_min = hz_to_mel(0.0), mel_max = hz_to_mel(kSampleRate / 2.0);
    std::vector<float> edges(kMelBands + 2);
    for (int i = 0; i < kMelBands + 2; ++i) {
      const float mel = mel_min + (mel_max - mel_min) * static_cast<float>(i) / (kMelBands + 1);
      edges[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    }
    std::vector<float> fb(static_cast<std::size_t>(kMelBands) * kFftBins, 0.0f);
    for (int m = 0; m < kMelBands; ++m) {
      const float lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
      for (int k = 0; k < kFftBins; ++k) {
        // Bins lie 16000 / 320 = 50 Hz apart.
        const float f = 50.0f * static_cast<float>(k);
        const float rising = (f - lo) / (mid - lo);
        const float falling = (hi - f) / (hi - mid);
        // The smaller slope forms the triangle, and the clamp cuts it off outside lo..hi. Band 0
        // has edges near 0, 27.7 and 56.4 Hz, so only bin 1 (50 Hz) gets a weight, about 0.22.
        fb[static_cast<std::size_t>(m) * kFftBins + k] =
            round_to_bfloat16(std::max(0.0f, std::min(rising, falling)));
      }
    }
    return fb;
  }();
  return bank;
}

Features log_mel_features(const std::vector<float>& samples) {
  Features features;
  if (samples.size() < static_cast<std::size_t>(kFrameLength)) return features;
  // The check above keeps this unsigned subtraction from wrapping. 1000 samples give 680 / 160 + 1
  // = 5 frames; the last ends at sample 960 and the remaining 40 are dropped.
  const std::size_t frames = (samples.size() - kFrameLength) / kHopLength + 1;
  features.frames = frames;
  features.values.assign(static_cast<std::size_t>(kMelBands) * frames, 0.0f);

  FftPlan& fft = fft_plan();
  const auto& window = hann_window();
  const auto& fb = mel_filterbank();
  const auto& spans = band_spans();
  float power[kFftBins];
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = samples.data() + t * kHopLength;
    for (int n = 0; n < kFrameLength; ++n) fft.in[n] = frame[n] * window[n];
    fftwf_execute_dft_r2c(fft.plan, fft.in, fft.out);
    for (int k = 0; k < kFftBins; ++k)
      power[k] = fft.out[k][0] * fft.out[k][0] + fft.out[k][1] * fft.out[k][1];
    for (int m = 0; m < kMelBands; ++m) {
      const float* weights = fb.data() + static_cast<std::size_t>(m) * kFftBins;
      float energy = 0.0f;
      for (int k = spans[m].first; k < spans[m].last; ++k) energy += power[k] * weights[k];
      // The lower clamp keeps silence finite, at about -20.7 instead of minus infinity.
      features.values[static_cast<std::size_t>(m) * frames + t] =
          std::log(std::clamp(energy, kMinEnergy, kMaxEnergy));
    }
  }
  return features;
}

std::vector<float> waveform_features(const std::vector<float>& samples, bool normalize) {
  if (!normalize || samples.empty()) return samples;
  // Sums in double, so that the statistics of long inputs lose nothing to float rounding.
  double sum = 0.0;
  for (float x : samples) sum += x;
  const double mean = sum / static_cast<double>(samples.size());
  double squares = 0.0;
  for (float x : samples) squares += (x - mean) * (x - mean);
  const double variance = squares / static_cast<double>(samples.size());
  // The small term keeps the scale finite for constant input, which comes out as zeros. Samples 1
  // and 3 have mean 2 and variance 1, and become about -1 and 1.
  const double scale = 1.0 / std::sqrt(variance + 1e-7);
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>((samples[i] - mean) * scale);
  return out;
}

}  // namespace sonotrim::platform::asr
