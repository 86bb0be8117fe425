#pragma once
// Test audio made at run time with the real ffmpeg (lavfi tones and silence of exact lengths)
// and espeak-ng (Russian speech).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"

// GCC 12 reports a false -Wrestrict inside std::string concatenation once these helpers are
// inlined at -O3 (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"

namespace sonotrim::test {

struct AudioPiece {
  bool tone;  // a 440 Hz sine at -18 dBFS, or digital silence
  double seconds;
};

// Writes a mono 16 kHz WAV made of the pieces in order.
inline void make_tone_silence_wav(const std::filesystem::path& out, const std::vector<AudioPiece>& pieces) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string graph;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string source =
        pieces[i].tone ? "sine=frequency=440:sample_rate=16000:duration=" : "anullsrc=r=16000:cl=mono:d=";
    source.append(std::to_string(pieces[i].seconds));
    argv.insert(argv.end(), {"-f", "lavfi", "-i", source});
    graph.append("[").append(std::to_string(i)).append("]");
  }
  graph.append("concat=n=").append(std::to_string(pieces.size())).append(":v=0:a=1[a]");
  for (const char* arg : {"-filter_complex", graph.c_str(), "-map", "[a]", "-ac", "1", out.c_str()}) {
    argv.emplace_back(arg);
  }
  auto result = common::run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error(std::string("ffmpeg failed: ").append(result.err));
}

// Russian speech from espeak-ng, with `pause_seconds` of silence after each sentence, as a mono
// 16 kHz WAV.
inline void make_speech_wav(const std::filesystem::path& out, const std::vector<std::string>& sentences,
                            double pause_seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string graph;
  std::vector<std::filesystem::path> parts;
  int input = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    std::string name = "speech_part_";
    name.append(std::to_string(i)).append(".wav");
    std::filesystem::path part = out.parent_path() / name;
    auto spoken =
        common::run_process({"espeak-ng", "-v", "ru", "-s", "150", "-w", part.string(), sentences[i]});
    if (spoken.exit_code != 0) throw std::runtime_error(std::string("espeak-ng failed: ").append(spoken.err));
    parts.push_back(part);
    argv.insert(argv.end(), {"-i", part.string()});
    std::string pause = "anullsrc=r=16000:cl=mono:d=";
    pause.append(std::to_string(pause_seconds));
    argv.insert(argv.end(), {"-f", "lavfi", "-i", pause});
    graph.append("[").append(std::to_string(input)).append("]aresample=16000,aformat=channel_layouts=mono[s");
    graph.append(std::to_string(i)).append("];");
    input += 2;
  }
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    graph.append("[s").append(std::to_string(i)).append("][").append(std::to_string(2 * i + 1)).append("]");
  }
  graph.append("concat=n=").append(std::to_string(2 * sentences.size())).append(":v=0:a=1[a]");
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[a]", out.string()});
  auto result = common::run_process(argv);
  for (const auto& part : parts) std::filesystem::remove(part);
  if (result.exit_code != 0) throw std::runtime_error(std::string("ffmpeg failed: ").append(result.err));
}

}  // namespace sonotrim::test

#pragma GCC diagnostic pop
