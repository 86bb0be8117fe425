#pragma once
// Audio files as the recogniser needs them: mono float samples at the model's rate (16 kHz for
// the log-mel front end).
#include <string>
#include <vector>

namespace sonotrim::platform::asr {

inline constexpr int kSampleRate = 16000;

// Reads any file libsndfile reads (WAV of every PCM width, FLAC, ...), averages the channels
// and resamples to `rate`. Throws std::runtime_error when the file cannot be read.
std::vector<float> load_audio_mono(const std::string& path, int rate = kSampleRate);

// Averages interleaved channels into one.
std::vector<float> mix_to_mono(const std::vector<float>& interleaved, int channels);
// Resamples mono samples from `rate` to `target` (unchanged when the rates are equal).
std::vector<float> resample(const std::vector<float>& samples, int rate, int target = kSampleRate);

}  // namespace sonotrim::platform::asr
