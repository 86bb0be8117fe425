#pragma once
// Outputs that would overwrite the request's own files. Every path a command will write is checked
// before anything is written against every input of the request and every other output: two
// paths name the same file when both exist and have the same device and inode (hard links,
// symbolic links, "dir/../mix.wav" and relative spellings included), or when their absolute
// paths, with the existing part resolved, are equal.
#include <optional>
#include <string>
#include <vector>

namespace sonotrim::common {

// A path with the name the user knows it by (a payload option such as "srtPath").
struct NamedPath {
  std::string name;
  std::string path;  // empty: not given, never a conflict
};

// The refusal for the first output that names an input or an earlier output, or nothing:
// "<output> names the same file as <input> (<absolute path>); nothing was written."
std::optional<std::string> find_output_conflict(const std::vector<NamedPath>& inputs,
                                                const std::vector<NamedPath>& outputs);

}  // namespace sonotrim::common
