#pragma once
// The committed word lists that measure the shipped dictionaries (bench/data/*.txt), read by the
// dictionary tests and the dictionary quality benchmark: UTF-8, one entry per line; blank lines
// and lines that start with "#" are skipped, and entries are trimmed.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonotrim::testing {

inline std::filesystem::path word_list_dir() {
  return std::filesystem::path(SONOTRIM_SOURCE_DIR) / "bench" / "data";
}

inline std::vector<std::string> read_word_list(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto last = line.find_last_not_of(" \t\r");
    out.push_back(line.substr(first, last - first + 1));
  }
  return out;
}

}  // namespace sonotrim::testing
