/*
 * Loads and parses a model's JSON file, turning an unreadable file or invalid JSON into a
 * model_format_error that names the path, so both failures reach the caller as one type.
 */
#include "platform/embed/embed_error.hpp"

#include "common/files.hpp"
#include "common/json_read.hpp"

namespace sonotrim::platform::embed {

Json read_model_json(const std::filesystem::path& path) {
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
