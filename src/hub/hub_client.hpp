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
// HF_TOKEN when set and not blank, else the trimmed content of HF_HOME/token
// (HF_HOME defaults to ~/.cache/huggingface); nothing when neither gives a token.
std::optional<std::string> token();
// "User-Agent: sonotrim/<version>" and, with a token, "Authorization: Bearer <token>".
std::vector<std::string> standard_headers();

// True for exactly 40 lower-case hexadecimal digits (a commit identifier).
bool is_commit_hash(std::string_view revision);

struct RepoFile {
  std::string rfilename;
  std::optional<std::int64_t> size;  // present when the hub reported a whole number
};

struct RepoInfo {
  std::string sha;  // as the hub sent it (validate with is_commit_hash before using it as a name)
  std::vector<RepoFile> siblings;
};

// The metadata of a model repository at a revision, with file sizes. Throws HttpError on a
// failed request and std::runtime_error on an answer that is not the expected JSON.
RepoInfo model_info(const std::string& repo_id, const std::string& revision, const HttpOptions& options = {});

// The download address of one file of a repository at a revision.
std::string file_url(const std::string& repo_id, const std::string& revision, const std::string& filename);

// The cache layout (common/model_cache.hpp), under the names the hub's callers use.
using common::choose_snapshot;
using common::read_ref_main;
using common::repo_dir;
using common::repo_folder_name;

}  // namespace sonotrim::platform::hub
