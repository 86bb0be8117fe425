#pragma once
// Test audio made at run time with the real ffmpeg (lavfi tones and silence of exact lengths)
// and espeak-ng (Russian speech).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"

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
    const std::string d = std::to_string(pieces[i].seconds);
    argv.push_back("-f");
    argv.push_back("lavfi");
    argv.push_back("-i");
    argv.push_back(pieces[i].tone ? "sine=frequency=440:sample_rate=16000:duration=" + d
                                  : "anullsrc=r=16000:cl=mono:d=" + d);
    graph += "[" + std::to_string(i) + "]";
  }
  graph += "concat=n=" + std::to_string(pieces.size()) + ":v=0:a=1[a]";
  for (const char* arg : {"-filter_complex", graph.c_str(), "-map", "[a]", "-ac", "1", out.c_str()}) {
    argv.emplace_back(arg);
  }
  auto result = common::run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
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
    std::filesystem::path part = out.parent_path() / ("speech_part_" + std::to_string(i) + ".wav");
    auto spoken =
        common::run_process({"espeak-ng", "-v", "ru", "-s", "150", "-w", part.string(), sentences[i]});
    if (spoken.exit_code != 0) throw std::runtime_error("espeak-ng failed: " + spoken.err);
    parts.push_back(part);
    argv.insert(argv.end(), {"-i", part.string()});
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=" + std::to_string(pause_seconds)});
    graph += "[" + std::to_string(input) + "]aresample=16000,aformat=channel_layouts=mono[s" +
             std::to_string(i) + "];";
    input += 2;
  }
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    graph += "[s" + std::to_string(i) + "][" + std::to_string(2 * i + 1) + "]";
  }
  graph += "concat=n=" + std::to_string(2 * sentences.size()) + ":v=0:a=1[a]";
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[a]", out.string()});
  auto result = common::run_process(argv);
  for (const auto& part : parts) std::filesystem::remove(part);
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
}

}  // namespace sonotrim::test
