#pragma once
// The model-hub client: endpoint, token, request headers, repository metadata, download
// addresses, and the layout of the local model cache.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/model_cache.hpp"
#include "hub/http.hpp"

namespace sonotrim::platform::hub {

inline constexpr const char* kDefaultEndpoint = "https://huggingface.co";
inline constexpr const char* kClientVersion = "0.1.0";

// HF_ENDPOINT when set and not blank, else the public hub; without a trailing "/".
std::string endpoint();
// HF_HOME when set and not blank, else XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface.
std::filesystem::path hf_home();
// The user's own hub cache, where the hub's own clients keep models: HF_HUB_CACHE when set and
// not blank, else hf_home()/hub.
std::filesystem::path user_hub_cache_dir();
// HF_TOKEN when set and not blank, else the trimmed content of hf_home()/token; nothing when
// neither gives a token.
std::optional<std::string> token();
// "User-Agent: sonotrim/<version>" and, with a token, "Authorization: Bearer <token>".
std::vector<std::string> standard_headers();

// Time-outs of the hub's small requests (metadata, file heads): HF_HUB_ETAG_TIMEOUT seconds for
// both connecting and waiting for data when it is a positive number, else the defaults.
HttpOptions metadata_http_options();
// Time-outs of file downloads: HF_HUB_DOWNLOAD_TIMEOUT seconds for both connecting and waiting
// for data when it is a positive number, else the defaults (20 s to connect, 600 s without data).
HttpOptions download_http_options();

// True for exactly 40 lower-case hexadecimal digits (a commit identifier).
bool is_commit_hash(std::string_view revision);
// True for exactly 64 lower-case hexadecimal digits (a SHA-256 digest).
bool is_sha256(std::string_view digest);
// "owner/name" (or a plain name), each part of letters, digits, "-", "_" and ".", not starting or
// ending with "-" or ".", without "..", at most 96 characters per part.
bool is_valid_repo_id(std::string_view repo_id);
// A commit or a branch/tag name: printable ASCII without blanks, "\", ":", "?", "*", "[", "~",
// "^" or "..", whose "/"-separated parts are neither empty nor "." (a name that can also be a
// relative path below refs/).
bool is_valid_revision(std::string_view revision);

struct RepoFile {
  std::string rfilename;
  std::optional<std::int64_t> size;   // present when the hub reported a whole number
  std::optional<std::string> sha256;  // the LFS digest (lfs.sha256), when the hub reported one
};

struct RepoInfo {
  std::string sha;  // as the hub sent it (validate with is_commit_hash before using it as a name)
  std::vector<RepoFile> siblings;
};

// The metadata of a model repository at a revision, with file sizes. Throws HttpError on a
// failed request and std::runtime_error on an answer that is not the expected JSON.
RepoInfo model_info(const std::string& repo_id, const std::string& revision, const HttpOptions& options = {});

// What the hub's answer to a HEAD of a file's download address tells.
struct FileMetadata {
  std::optional<std::string> commit;  // X-Repo-Commit, when it is a commit identifier
  std::optional<std::int64_t> size;   // X-Linked-Size, else Content-Length
  // The LFS digest: X-Linked-Etag, else ETag, when it is 64 hexadecimal digits (the hub's ETag
  // of a file kept in LFS is its SHA-256; of any other file, a git object id, not used here).
  std::optional<std::string> sha256;
};

// HEAD of a file at a revision. Throws HttpError on a failed request.
FileMetadata file_metadata(const std::string& repo_id, const std::string& revision,
                           const std::string& filename, const HttpOptions& options = {});

// The download address of one file of a repository at a revision.
std::string file_url(const std::string& repo_id, const std::string& revision, const std::string& filename);

// The cache layout (common/model_cache.hpp), under the names the hub's callers use.
using common::choose_snapshot;
using common::read_ref;
using common::read_ref_main;
using common::repo_dir;
using common::repo_folder_name;

}  // namespace sonotrim::platform::hub
