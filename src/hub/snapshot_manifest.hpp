#pragma once
// The manifest of a snapshot: the files it must hold, with their sizes and (where the hub gave
// one) SHA-256 digests, recorded when the snapshot is downloaded so that a check without network
// knows them. It lies beside the snapshot, in <repository directory>/sonotrim-manifests/<revision>.json,
// a place that the hub's own clients neither read nor complain about.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonotrim::platform::hub {

// What a file looked like when its digest was last confirmed: a file with the same stamp is not
// read again.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

struct ManifestFile {
  std::string path;  // relative, "/"-separated, inside the snapshot
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<FileStamp> verified;  // the stamp when sha256 was last confirmed
};

struct SnapshotManifest {
  std::string repo_id;
  std::string revision;
  std::vector<ManifestFile> files;

  const ManifestFile* find(const std::string& path) const;
  ManifestFile* find(const std::string& path);
};

inline constexpr const char* kManifestFormat = "sonotrim-snapshot-manifest/1";

std::filesystem::path manifest_path(const std::filesystem::path& repo_path, const std::string& revision);
// The manifest of the snapshot, or nothing when it is missing, unreadable, larger than 1 MiB, of
// another format, for another repository or revision, or lists a path that leaves the snapshot.
std::optional<SnapshotManifest> read_manifest(const std::filesystem::path& repo_path,
                                              const std::string& repo_id, const std::string& revision);
// Writes the manifest atomically.
void write_manifest(const std::filesystem::path& repo_path, const SnapshotManifest& manifest);

// The stamp of a regular file (symbolic links followed); nothing when there is none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Why `file` is not the one `expected` describes: missing, empty, of another size or another
// SHA-256 (read only when the file's stamp is not the verified one); nothing when it is. The
// digest is confirmed into `expected.verified` when it was read and matched.
std::optional<std::string> file_problem(const std::filesystem::path& file, ManifestFile& expected);

}  // namespace sonotrim::platform::hub
