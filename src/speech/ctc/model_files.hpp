#pragma once
// Where a recogniser model's files are: a directory given as the name, or the model cache.
#include <filesystem>
#include <string>
#include <vector>

namespace sonotrim::platform::asr {

// The hub repository that the model manager downloads for the default recogniser.
inline constexpr const char* kDefaultModelRepo = "kestrovin/gigaam-v3-onnx";

// What the network hears: 64 log-mel bands every 10 ms (the GigaAM form), or the raw waveform.
enum class FrontEnd { log_mel, waveform };

// Long audio is heard in chunks of about this length unless the model asks for another.
inline constexpr double kDefaultChunkSeconds = 25.0;

// A model folder's files and what its config.json says about them. Every key is optional; the
// defaults are those of the GigaAM form, so a folder without a config runs as before.
struct ModelFiles {
  std::filesystem::path dir;
  std::filesystem::path onnx;
  std::vector<std::string> vocabulary;  // token texts by id; the word delimiter as " "
  int blank_id = 0;
  std::string model_type;  // the model family, as the config names it ("gigaam", "wav2vec2", ...)
  FrontEnd front_end = FrontEnd::log_mel;
  int sample_rate = 16000;
  int features_size = 64;
  int subsampling_factor = 4;
  // Waveform models: zero mean and unit variance per utterance before the network.
  bool normalize_waveform = false;
  // Waveform models: fewer samples than this give no output frame (the first layers' window).
  int min_samples = 400;
  double frame_seconds = 0.04;  // audio per output frame
  // The decoder reports where each token's run ends, as a blank token at the first frame of
  // the blank run that follows it, so that a word ends where its last letter stops sounding.
  bool report_blank_runs = false;
  // The planned chunk length for long audio. A network's activations grow with the audio it
  // hears at once, so a model may ask for shorter chunks to bound the memory of a run.
  double chunk_seconds = kDefaultChunkSeconds;
};

// Resolves a model name (trimmed; empty means the default model) to its files and reads the
// configuration and vocabulary. Throws std::runtime_error naming the download command when the
// model is not in the cache, and a clear text when a file is unreadable or malformed.
ModelFiles resolve_model_files(const std::string& name);

// The directory for a name: the name itself when it is a directory, else the cache snapshot
// (refs/main when it names an existing snapshot, else the last snapshot in name order). Empty
// when nothing is found.
std::filesystem::path find_model_dir(const std::string& name);

}  // namespace sonotrim::platform::asr
