#pragma once
// Where a recogniser model's files are: a directory given as the name, or the model cache.
#include <filesystem>
#include <string>
#include <vector>

namespace sonotrim::platform::asr {

// The hub repository that the model manager downloads for the default recogniser.
inline constexpr const char* kDefaultModelRepo = "kestrovin/gigaam-v3-onnx";

struct ModelFiles {
  std::filesystem::path dir;
  std::filesystem::path onnx;
  std::vector<std::string> vocabulary;  // token texts by id
  int blank_id = 0;
  int features_size = 64;
  int subsampling_factor = 4;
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
