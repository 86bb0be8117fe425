#pragma once
// Files: atomic writes, reading, RAII temporary files and directories.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonotrim::common {

namespace fs = std::filesystem;

// Writes `content` to a temporary file in the target's directory (name: base name, ".", a
// unique part, ".tmp"; ".sonotrim-<unique>.tmp" when that name would be too long), flushes,
// forces it to disk, and renames it over the target, which keeps its permission bits. An existing
// target (also a symbolic link) is replaced, never written through. Creates missing parent
// directories. Returns the absolute target path. On failure the temporary file is removed and the
// error propagates (std::runtime_error with the system's text).
fs::path write_file_atomic(const fs::path& target, std::string_view content,
                           std::string_view default_base_name = "data");
// Copies a regular file the same way: content, permission bits and access and modification
// times of the source; a failed copy leaves the target as it was. Throws also when the source
// changed (size or modification time) while it was copied.
fs::path copy_file_atomic(const fs::path& source, const fs::path& target);
// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const fs::path& path);
fs::path absolute_path(const fs::path& path);
// A file named by outside input: must be a regular file (never a FIFO, device or directory) of at
// most `max_bytes`; throws std::runtime_error otherwise or when it cannot be read.
std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes);
// True for a name that stays one directory entry: not empty, not "." or "..", at most 255 bytes,
// no path separator, no NUL or other control character.
bool is_safe_dir_name(std::string_view name);

// A unique temporary file path (file created empty; in the run's temporary directory unless `dir`
// is given), removed on destruction.
class TempFile {
 public:
  explicit TempFile(std::string_view suffix = "", const fs::path& dir = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A unique temporary directory in the run's temporary directory, removed with its content on
// destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sonotrim-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace sonotrim::common
