#pragma once
// Audio that the tiny test recogniser (tests/fixtures/asr/tiny_ctc) transcribes to known words.
//
// Each letter is a pair of pure tones held 80 ms, then 60 ms of silence; a word ends with the
// separator's tones. The recogniser reports a word from its first tone to its separator, within
// one output frame (40 ms). Use it in any test that needs a mixdown with known speech:
//
//   sonotrim::testing::ToneSpeech speech;
//   speech.silence(0.5).word("привет").word("мир").silence(1.0).word("снова");
//   speech.write_wav(path);                  // 16 kHz mono 16-bit; or write_wav(path, 2, 24, 48000)
//   speech.spoken();                         // [{"привет", 0.5, 1.34}, {"мир", 1.48, 1.90}, ...]
//
// Words use the Russian lower-case letters а..я (ё is spelled е). Silences longer than 0.8 s
// between words make segment breaks.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tiny_asr_alphabet.hpp"

namespace sonotrim::testing {

// The folder of the tiny recogniser model, usable as a model name.
inline std::string tiny_asr_model_dir() {
  return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/asr/tiny_ctc";
}

// The tiny committed sentence encoder (mean pooling, float16 weights).
inline std::string tiny_encoder_dir() {
  return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/embed/tiny_roberta_mean_f16";
}

// The tiny committed sentence encoder with CLS pooling and float32 weights.
inline std::string tiny_cls_encoder_dir() {
  return std::string(SONOTRIM_SOURCE_DIR) + "/tests/fixtures/embed/tiny_roberta_cls_f32";
}

struct SpokenWord {
  std::string word;
  double start = 0.0;  // onset of the first letter's tones
  double end = 0.0;    // onset of the separator's tones
};

class ToneSpeech {
 public:
  ToneSpeech& silence(double seconds) {
    cursor_ += seconds;
    return *this;
  }

  // Silence up to the given time (nothing when already past it).
  ToneSpeech& until(double seconds) {
    if (seconds > cursor_) cursor_ = seconds;
    return *this;
  }

  // Spells the word's letters and the separator after them.
  ToneSpeech& word(const std::string& text) {
    const double start = cursor_;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const ToneToken* token = nullptr;
      std::size_t length = 0;
      if (text.compare(pos, 2, "\xD1\x91") == 0) {  // ё is spelled е
        token = find("\xD0\xB5");
        length = 2;
      } else {
        for (const ToneToken& candidate : kToneAlphabet) {
          const std::string letter = candidate.text;
          if (letter != " " && text.compare(pos, letter.size(), letter) == 0) {
            token = &candidate;
            length = letter.size();
            break;
          }
        }
      }
      if (!token) throw std::invalid_argument("the tone alphabet cannot spell: " + text);
      play(*token);
      pos += length;
    }
    const double end = cursor_;
    play(*find(" "));
    words_.push_back(SpokenWord{text, start, end});
    return *this;
  }

  ToneSpeech& words(const std::vector<std::string>& texts) {
    for (const auto& text : texts) word(text);
    return *this;
  }

  double duration() const { return cursor_; }
  const std::vector<SpokenWord>& spoken() const { return words_; }

  // Mono samples at `rate`, covering the whole duration.
  std::vector<double> samples(int rate = 16000) const {
    std::vector<double> out(static_cast<std::size_t>(std::llround(cursor_ * rate)), 0.0);
    const double ramp = 0.005;
    for (const Burst& burst : bursts_) {
      const auto first = static_cast<std::size_t>(std::llround(burst.start * rate));
      const auto count = static_cast<std::size_t>(std::llround(kToneSeconds * rate));
      for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double gain = 1.0;
        if (t < ramp) gain = 0.5 - 0.5 * std::cos(M_PI * t / ramp);
        if (kToneSeconds - t < ramp) gain = 0.5 - 0.5 * std::cos(M_PI * (kToneSeconds - t) / ramp);
        out[first + i] += gain * kToneAmplitude *
                          (std::sin(2 * M_PI * burst.row_hz * t) + std::sin(2 * M_PI * burst.col_hz * t));
      }
    }
    return out;
  }

  // Writes a plain PCM WAV (format code 1) with every channel carrying the speech.
  // bits: 8 (unsigned), 16, 24 or 32.
  void write_wav(const std::string& path, int channels = 1, int bits = 16, int rate = 16000) const {
    write_pcm_wav_file(path, samples(rate), channels, bits, rate);
  }

  static void write_pcm_wav_file(const std::string& path, const std::vector<double>& mono, int channels,
                                 int bits, int rate) {
    const int width = bits / 8;
    std::string data;
    data.reserve(mono.size() * static_cast<std::size_t>(channels * width));
    for (double x : mono) {
      x = std::max(-1.0, std::min(1.0, x));
      for (int c = 0; c < channels; ++c) {
        if (width == 1) {
          data.push_back(static_cast<char>(static_cast<std::uint8_t>(std::lround(x * 127.0) + 128)));
          continue;
        }
        const double scale = std::ldexp(1.0, bits - 1) - 1.0;
        const auto v = static_cast<std::int64_t>(std::llround(x * scale));
        for (int b = 0; b < width; ++b) data.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
      }
    }
    std::string header = "RIFF";
    put32(header, static_cast<std::uint32_t>(36 + data.size()));
    header += "WAVEfmt ";
    put32(header, 16);
    put16(header, 1);
    put16(header, static_cast<std::uint16_t>(channels));
    put32(header, static_cast<std::uint32_t>(rate));
    put32(header, static_cast<std::uint32_t>(rate * channels * width));
    put16(header, static_cast<std::uint16_t>(channels * width));
    put16(header, static_cast<std::uint16_t>(bits));
    header += "data";
    put32(header, static_cast<std::uint32_t>(data.size()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << data;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

 private:
  struct Burst {
    double start;
    int row_hz;
    int col_hz;
  };

  static const ToneToken* find(const std::string& text) {
    for (const ToneToken& token : kToneAlphabet) {
      if (text == token.text) return &token;
    }
    return nullptr;
  }

  void play(const ToneToken& token) {
    bursts_.push_back(Burst{cursor_, token.row_hz, token.col_hz});
    cursor_ += kToneSeconds + kToneGapSeconds;
  }

  static void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }

  double cursor_ = 0.0;
  std::vector<Burst> bursts_;
  std::vector<SpokenWord> words_;
};

// Continuous speech with only short pauses (0.15 s) up to `total` seconds, in which the long word
// "переговоры" (1.54 s with its separator) is spoken across `seam`: the case that a chunk seam planned at a
// fixed time would cut in two.
inline ToneSpeech speech_across_seam(double seam, double total) {
  static const char* const kWords[] = {"один", "два", "мир", "снова", "да", "три"};
  ToneSpeech speech;
  bool long_word_said = false;
  for (std::size_t i = 0; speech.duration() < total - 1.2; ++i) {
    // The next word starts at most 1 s later, so the long word starts 0.2-1.2 s before the seam.
    if (!long_word_said && speech.duration() > seam - 1.2) {
      speech.word("переговоры");
      long_word_said = true;
    } else {
      speech.word(kWords[i % 6]);
    }
    speech.silence(0.15);
  }
  return speech.until(total);
}

// Speech without a pause within 2 s of `seam`, in which "достопримечательность" (3.08 s with its
// separator) is spoken with its middle on `seam`: every point within 1 s of the seam lies inside
// it, and it reaches beyond the chunk padding on both sides. Up to `total` seconds.
inline ToneSpeech long_word_across_seam_without_pause(double seam, double total) {
  ToneSpeech speech;
  speech.until(seam - 2.94 - 1.5).word("один").until(seam - 2.94);
  // 1.4 s of words end where the long word starts; 1.4 s more follow it.
  speech.word("мир").word("снова").word("достопримечательность").word("снова").word("мир");
  speech.silence(0.5).word("три");
  return speech.until(total);
}

}  // namespace sonotrim::testing
