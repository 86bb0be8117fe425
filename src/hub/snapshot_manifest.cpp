/*
 * Records which files a snapshot must hold and checks files on disk against that record.
 * read_manifest is strict: an entry with a bad path, digest or negative size rejects the whole
 * manifest, so callers never work from part of a list. file_problem goes from cheap tests to
 * costly ones and hashes a file only when its stamp differs from the confirmed one. It notes a new
 * stamp in the ManifestFile in memory, and the stamp outlasts the process only if the caller then
 * passes the manifest to write_manifest.
 */
#include "hub/snapshot_manifest.hpp"

#include <sys/stat.h>

#include <exception>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "hub/hub_client.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxManifestBytes = 1u << 20;

// A relative path whose parts are plain directory entries (never "..", never absolute).
bool is_inside_path(const std::string& path) {
  if (path.empty() || path.size() > 1024) return false;
  for (const auto& part : common::split(path, "/")) {
    // The backslash is refused as well, because some systems read it as a path separator.
    if (!common::is_safe_dir_name(part) || part.find('\\') != std::string::npos) return false;
  }
  return true;
}

// Gives nothing for a missing key, a string or a fraction. Negative numbers pass, so read_manifest
// tests the sign of a size itself.
std::optional<std::int64_t> whole(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

Json stamp_json(const FileStamp& stamp) {
  Json out = Json::object();
  out["size"] = stamp.size;
  out["mtimeNs"] = stamp.mtime_ns;
  out["device"] = stamp.device;
  out["inode"] = stamp.inode;
  return out;
}

// The counterpart of stamp_json. A damaged or partial stamp does not reject the manifest; it only
// means that the file is hashed again at the next check.
std::optional<FileStamp> read_stamp(const Json& entry) {
  const auto it = entry.find("verified");
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  const auto size = whole(*it, "size");
  const auto mtime = whole(*it, "mtimeNs");
  const auto device = it->find("device");
  const auto inode = it->find("inode");
  if (!size || !mtime || device == it->end() || !device->is_number_unsigned() || inode == it->end() ||
      !inode->is_number_unsigned())
    return std::nullopt;
  return FileStamp{*size, *mtime, device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
}

}  // namespace

// The pointer leads into `files`, so adding or removing entries can leave it dangling.
const ManifestFile* SnapshotManifest::find(const std::string& path) const {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

ManifestFile* SnapshotManifest::find(const std::string& path) {
  for (auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

fs::path manifest_path(const fs::path& repo_path, const std::string& revision) {
  return repo_path / "sonotrim-manifests" / (revision + ".json");
}

std::optional<SnapshotManifest> read_manifest(const fs::path& repo_path, const std::string& repo_id,
                                              const std::string& revision) {
  // The revision becomes a file name, so it is checked before a path is built from it.
  if (!common::is_safe_dir_name(revision)) return std::nullopt;
  const fs::path path = manifest_path(repo_path, revision);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  Json parsed;
  try {
    parsed = common::parse_json_or_discarded(common::read_regular_file(path, kMaxManifestBytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A missing key yields null, which equals none of the expected strings, so absent and wrongly
  // typed fields are refused without an exception. The object test has to come first because
  // value() throws on other types.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.value("format", Json()) != kManifestFormat ||
      parsed.value("repoId", Json()) != repo_id || parsed.value("revision", Json()) != revision)
    return std::nullopt;
  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return std::nullopt;
  SnapshotManifest manifest{repo_id, revision, {}};
  for (const auto& entry : *files) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return std::nullopt;
    ManifestFile file;
    file.path = entry["path"].get<std::string>();
    // A path listed twice is refused, since find() would only ever reach the first entry.
    if (!is_inside_path(file.path) || manifest.find(file.path)) return std::nullopt;
    file.size = whole(entry, "size");
    if (file.size && *file.size < 0) return std::nullopt;
    // A null digest counts as absent. The stamp is read only beside a digest, because it records
    // when that digest was confirmed.
    if (const auto digest = entry.find("sha256"); digest != entry.end() && !digest->is_null()) {
      if (!digest->is_string() || !is_sha256(digest->get<std::string>())) return std::nullopt;
      file.sha256 = digest->get<std::string>();
      file.verified = read_stamp(entry);
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

void write_manifest(const fs::path& repo_path, const SnapshotManifest& manifest) {
  Json files = Json::array();
  for (const auto& file : manifest.files) {
    Json entry = Json::object();
    entry["path"] = file.path;
    // An unknown size is written as null, which whole() reads back as nothing. An unknown digest
    // is left out entirely, and its stamp with it.
    entry["size"] = file.size ? Json(*file.size) : Json(nullptr);
    if (file.sha256) {
      entry["sha256"] = *file.sha256;
      if (file.verified) entry["verified"] = stamp_json(*file.verified);
    }
    files.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["format"] = kManifestFormat;
  out["repoId"] = manifest.repo_id;
  out["revision"] = manifest.revision;
  out["files"] = std::move(files);
  common::write_file_atomic(manifest_path(repo_path, manifest.revision), common::dump_indented(out) + "\n");
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::string> file_problem(const fs::path& file, ManifestFile& expected) {
  // The stamp is taken before the file is read. If the file changes during the hashing, the stored
  // stamp is the older one, and the next check sees a difference and hashes again.
  const auto stamp = file_stamp(file);
  if (!stamp) return expected.path + ": missing";
  if (stamp->size == 0) return expected.path + ": empty";
  if (expected.size && stamp->size != *expected.size) {
    return expected.path + ": " + std::to_string(stamp->size) + " bytes, " + std::to_string(*expected.size) +
           " expected";
  }
  // Without a digest, existence and size are all that can be checked. `stamp` holds a value here,
  // so an empty `verified` never compares equal and leads to a first hash.
  if (!expected.sha256 || expected.verified == stamp) return std::nullopt;
  std::string digest;
  try {
    digest = common::sha256_hex_file(file);
  } catch (const std::exception&) {
    return expected.path + ": unreadable";
  }
  if (digest != *expected.sha256)
    return expected.path + ": SHA-256 " + digest + ", " + *expected.sha256 + " expected";
  // Reached only after a match. A failed check leaves the old stamp alone, so a mismatch is not
  // remembered as confirmed.
  expected.verified = stamp;
  return std::nullopt;
}

}  // namespace sonotrim::platform::hub
