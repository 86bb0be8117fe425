/*
 * Detects when an output would land on an input or on another output. Each path is first resolved
 * to a location, then compared with those already taken, and the first clash is returned as a
 * message.
 */
#include "common/output_paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/files.hpp"

namespace sonotrim::common {

namespace fs = std::filesystem;

namespace {

struct Located {
  std::string name;
  fs::path resolved;  // absolute, the existing part with symbolic links resolved
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

Located locate(const NamedPath& given) {
  Located out;
  out.name = given.name;
  const fs::path absolute = absolute_path(given.path);
  std::error_code ec;
  out.resolved = fs::weakly_canonical(absolute, ec);
  if (ec) out.resolved = absolute;
  // stat follows links, so a link and its target share one device and inode.
  struct stat info {};
  if (::stat(absolute.c_str(), &info) == 0) {
    out.exists = true;
    out.device = info.st_dev;
    out.inode = info.st_ino;
  }
  return out;
}

// Device and inode also match hard links, whose paths differ. If either file does not exist yet,
// only the resolved paths can be compared.
bool same_file(const Located& a, const Located& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return a.resolved == b.resolved;
}

}  // namespace

std::optional<std::string> find_output_conflict(const std::vector<NamedPath>& inputs,
                                                const std::vector<NamedPath>& outputs) {
  std::vector<Located> taken;  // inputs, then the outputs checked so far
  for (const NamedPath& input : inputs) {
    if (!input.path.empty()) taken.push_back(locate(input));
  }
  for (const NamedPath& output : outputs) {
    if (output.path.empty()) continue;
    Located here = locate(output);
    for (const Located& other : taken) {
      if (same_file(here, other)) {
        return here.name + " names the same file as " + other.name + " (" + here.resolved.string() +
               "); nothing was written.";
      }
    }
    // Added after its own check, so that later outputs are compared with it too.
    taken.push_back(std::move(here));
  }
  return std::nullopt;
}

}  // namespace sonotrim::common
