#pragma once
// The content digest of an audio file without reading it again: the SHA-1 of a file is remembered
// in a small index under APPDATA/SonoTrim/cache/digests, keyed by the file's canonical path and
// identified by its size, modification and status-change times (nanoseconds), inode and device.
// When any of them differs the file is hashed anew. Result caches keep keying their entries by
// the content digest itself, so a copy or a renamed file still finds its results.
#include <cstddef>
#include <filesystem>
#include <string>

namespace sonotrim::common {

// Most files remembered; the least recently used go first.
inline constexpr std::size_t kDigestIndexLimit = 256;

// Lower-case hex SHA-1 of the file's content, from the index when the file is unchanged since it
// was hashed, else read now (and remembered when the file is settled: unchanged while it was read
// and last modified well before). Throws when the file cannot be read.
std::string file_content_sha1(const std::filesystem::path& path);

}  // namespace sonotrim::common
