#include "embedding/encoder/embed_error.hpp"

#include "common/files.hpp"
#include "common/json_read.hpp"

namespace sonotrim::platform::embed {

Json read_model_json(const std::filesystem::path& path) {
  // Model JSON files are small (a tokenizer.json is a few MB); a larger one is not a model file.
  constexpr std::uintmax_t kMaxModelJsonBytes = 256u << 20;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxModelJsonBytes) {
    throw model_format_error("Cannot read " + path.string() + ": larger than " +
                             std::to_string(kMaxModelJsonBytes >> 20) + " MiB");
  }
  std::string content;
  try {
    content = common::read_file(path);
  } catch (const std::exception& e) {
    throw model_format_error("Cannot read " + path.string() + ": " + e.what());
  }
  Json parsed = common::parse_json_or_discarded(content);
  if (parsed.is_discarded()) throw model_format_error("Invalid JSON in " + path.string());
  return parsed;
}

}  // namespace sonotrim::platform::embed
