#pragma once
// The content digest of an audio file without reading it again: the SHA-1 of a file is remembered
// in a small index under APPDATA/SonoTrim/cache/digests, keyed by the file's canonical path and
// identified by its size, modification and status-change times (nanoseconds), inode and device.
// When any of them differs the file is hashed anew. Result caches keep keying their entries by
// the content digest itself, so a copy or a renamed file still finds its results.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sonotrim::common {

// Most files remembered; the least recently used go first.
inline constexpr std::size_t kDigestIndexLimit = 256;

// What tells one state of a file from another without reading it.
struct FileIdentity {
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  long long inode = 0;
  long long device = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when the path is not a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Files up to this size are hashed again to prove that they did not change while being read.
inline constexpr long long kRehashLimitBytes = 128LL << 20;

// Throws std::runtime_error ("The mixdown changed while it was being read: '<path>'; …") when the
// file is no longer the one `before` describes (size, modification time, inode, device; a file
// that was not there before counts as changed), or when `sha1` is given, the file is at most
// kRehashLimitBytes and its content no longer has that digest.
void check_file_unchanged(const std::filesystem::path& path, const std::optional<FileIdentity>& before,
                          const std::string& sha1 = {});

// Lower-case hex SHA-1 of the file's content, from the index when the file is unchanged since it
// was hashed, else read now (and remembered when the file is settled: unchanged while it was read
// and last modified well before). Throws when the file cannot be read.
std::string file_content_sha1(const std::filesystem::path& path);

}  // namespace sonotrim::common
