#pragma once
// Errors of the embedding runner. Each carries a short type name that the backend records in
// its diagnostics next to the message.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace sonotrim::platform::embed {

class EmbedError : public std::runtime_error {
 public:
  EmbedError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

// The model folder is neither a directory nor in the model cache.
inline EmbedError model_not_found_error(const std::string& message) {
  return EmbedError("ModelNotFoundError", message);
}
// A model file is missing, unreadable or malformed.
inline EmbedError model_format_error(const std::string& message) {
  return EmbedError("ModelFormatError", message);
}

// Reads a JSON file of the model folder; unreadable or malformed files raise model_format_error.
Json read_model_json(const std::filesystem::path& path);

}  // namespace sonotrim::platform::embed
