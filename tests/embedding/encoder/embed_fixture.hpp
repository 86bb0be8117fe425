#pragma once
// Paths and reference data of the tiny committed embedding models (tests/fixtures/embed).
#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"

namespace sonotrim::testing {

inline std::filesystem::path embed_fixture_dir() {
  return std::filesystem::path(SONOTRIM_SOURCE_DIR) / "tests" / "fixtures" / "embed";
}

inline std::filesystem::path embed_model_dir(const std::string& name) {
  return embed_fixture_dir() / name;
}

// Per model folder: texts, token ids and reference unit vectors computed with torch.
inline const Json& embed_expected() {
  static const Json expected = Json::parse(common::read_file(embed_fixture_dir() / "expected.json"));
  return expected;
}

}  // namespace sonotrim::testing
