#pragma once
// Log-mel features of 16 kHz audio: 20 ms frames every 10 ms, 64 HTK mel bands up to 8 kHz.
#include <cstddef>
#include <vector>

namespace sonotrim::platform::asr {

inline constexpr int kFrameLength = 320;
inline constexpr int kHopLength = 160;
inline constexpr int kFftBins = kFrameLength / 2 + 1;
inline constexpr int kMelBands = 64;

struct Features {
  int mels = kMelBands;
  std::size_t frames = 0;
  std::vector<float> values;  // mel-major: values[mel * frames + frame], the model's [64, T]
};

// Frames = (samples - 320) div 160 + 1; no frames for inputs shorter than one frame.
Features log_mel_features(const std::vector<float>& samples);

// The waveform front end: the samples as they are, or with zero mean and unit variance over the
// utterance when `normalize` ((x - mean) / sqrt(variance + 1e-7), the population variance, as
// wav2vec2's feature extractor computes it).
std::vector<float> waveform_features(const std::vector<float>& samples, bool normalize);

// Rounds to bfloat16 precision (top 16 bits, round to nearest even), kept as float.
float round_to_bfloat16(float value);
// The periodic Hann window of 320 samples, rounded to bfloat16.
const std::vector<float>& hann_window();
// The 64 x 161 triangular filterbank (mel-major), rounded to bfloat16.
const std::vector<float>& mel_filterbank();

}  // namespace sonotrim::platform::asr
