#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace sonotrim::common {

// Lower-case hex SHA-1 of bytes.
std::string sha1_hex(std::string_view data);
// Lower-case hex SHA-1 of a file's content, read in 1 MiB blocks.
std::string sha1_hex_file(const std::filesystem::path& path);
// Lower-case hex SHA-256 of a file's content, read in 1 MiB blocks.
std::string sha256_hex_file(const std::filesystem::path& path);

}  // namespace sonotrim::common
