#pragma once
// Audio files as the recogniser needs them: mono float samples at 16 kHz.
#include <string>
#include <vector>

namespace sonotrim::platform::asr {

inline constexpr int kSampleRate = 16000;

// Reads any file libsndfile reads (WAV of every PCM width, FLAC, ...), averages the channels
// and resamples to 16 kHz. Throws std::runtime_error when the file cannot be read.
std::vector<float> load_audio_mono_16k(const std::string& path);

// Averages interleaved channels into one.
std::vector<float> mix_to_mono(const std::vector<float>& interleaved, int channels);
// Resamples mono samples from `rate` to 16 kHz (unchanged when already 16 kHz).
std::vector<float> resample_to_16k(const std::vector<float>& samples, int rate);

}  // namespace sonotrim::platform::asr
