#include "common/content_digest.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/cache_dir.hpp"
#include "common/json.hpp"
#include "common/loose.hpp"
#include "common/sha1.hpp"

namespace sonotrim::common {

namespace fs = std::filesystem;

namespace {

constexpr int kIndexVersion = 1;

long long nanoseconds(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + static_cast<long long>(time.tv_nsec);
}

Json identity_to_json(const FileIdentity& identity) {
  return Json{{"size", identity.size},
              {"mtimeNs", identity.mtime_ns},
              {"ctimeNs", identity.ctime_ns},
              {"inode", identity.inode},
              {"device", identity.device}};
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A write in the same timestamp tick as the recorded modification would leave the identity as it
// was, so a digest is remembered only when the file was last changed more than a tick before it
// was read. File systems that keep whole seconds (no nanoseconds) get two seconds.
bool settled_before(const FileIdentity& identity, long long read_start_ns) {
  const bool whole_seconds = identity.mtime_ns % 1000000000LL == 0;
  const long long tick = whole_seconds ? 2000000000LL : 50000000LL;
  return read_start_ns - identity.mtime_ns > tick;
}

bool is_sha1_hex(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<long long>(info.st_size), nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim), static_cast<long long>(info.st_ino),
                      static_cast<long long>(info.st_dev)};
}

void check_file_unchanged(const fs::path& path, const std::optional<FileIdentity>& before,
                          const std::string& sha1) {
  const auto now = file_identity(path);
  // The status-change time is left out: it also moves when only the file's attributes change.
  bool same = before && now && now->size == before->size && now->mtime_ns == before->mtime_ns &&
              now->inode == before->inode && now->device == before->device;
  if (same && !sha1.empty() && now->size <= kRehashLimitBytes) {
    try {
      same = sha1_hex_file(path) == sha1;
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    throw std::runtime_error("The mixdown changed while it was being read: '" + path.string() +
                             "'; run the request again once the file is completely written.");
  }
}

std::string file_content_sha1(const fs::path& path) {
  const auto before = file_identity(path);
  std::error_code ec;
  const fs::path canonical = before ? fs::canonical(path, ec) : fs::path();
  if (!before || ec) return sha1_hex_file(path);  // reports the unreadable file

  const Json key = {{"path", canonical.string()}, {"identity", identity_to_json(*before)}};
  const fs::path entry_file = cache_dir("digests") / (sha1_hex(canonical.string()) + ".json");
  if (const auto entry = read_cache_entry(entry_file)) {
    const Json& version = member(*entry, "version");
    const Json& digest = member(*entry, "sha1");
    if (version == Json(kIndexVersion) && member(*entry, "key") == key && is_sha1_hex(digest))
      return digest.get<std::string>();
  }

  const long long read_start = now_ns();
  const std::string digest = sha1_hex_file(path);
  const auto after = file_identity(path);
  if (after && *after == *before && settled_before(*before, read_start)) {
    try {
      write_cache_entry(entry_file, Json{{"version", kIndexVersion}, {"key", key}, {"sha1", digest}},
                        kDigestIndexLimit);
    } catch (const std::exception&) {
      // An index that cannot be written only costs the next run one more read of the file.
    }
  }
  return digest;
}

}  // namespace sonotrim::common
