#include "hub/hub_client.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;

// Percent-encodes everything outside the unreserved set, keeping "/" between path parts.
std::string encode_path(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encode_segment(std::string_view text) {
  return common::replace_all(encode_path(text), "/", "%2F");
}

std::optional<std::string> non_blank_env(const char* name) {
  auto value = common::env(name);
  if (!value || common::trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string endpoint() {
  std::string value = non_blank_env("HF_ENDPOINT").value_or(kDefaultEndpoint);
  value = common::trim(value);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::optional<std::string> token() {
  if (auto value = non_blank_env("HF_TOKEN")) return common::trim(*value);
  const fs::path hf_home = non_blank_env("HF_HOME").has_value()
                               ? fs::path(*common::env("HF_HOME"))
                               : common::home_dir() / ".cache" / "huggingface";
  std::error_code ec;
  const fs::path file = hf_home / "token";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    std::string text = common::trim(common::read_file(file));
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> standard_headers() {
  std::vector<std::string> headers{std::string("User-Agent: sonotrim/") + kClientVersion};
  if (auto secret = token()) {
    // A token with a line break would inject further header lines; such a token is not sent.
    if (secret->find_first_of("\r\n") == std::string::npos)
      headers.push_back("Authorization: Bearer " + *secret);
  }
  return headers;
}

bool is_commit_hash(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

RepoInfo model_info(const std::string& repo_id, const std::string& revision, const HttpOptions& options) {
  const std::string url = endpoint() + "/api/models/" + encode_path(repo_id) + "/revision/" +
                          encode_segment(revision) + "?blobs=true";
  const std::string body = http_get_text(url, standard_headers(), options);
  const Json parsed = common::parse_json_or_discarded(body);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw std::runtime_error("Unexpected metadata answer for " + repo_id + ".");
  }
  RepoInfo info;
  if (const auto it = parsed.find("sha"); it != parsed.end() && it->is_string())
    info.sha = it->get<std::string>();
  if (const auto it = parsed.find("siblings"); it != parsed.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      const auto name = item.find("rfilename");
      if (name == item.end() || !name->is_string()) continue;
      RepoFile file;
      file.rfilename = name->get<std::string>();
      if (const auto size = item.find("size"); size != item.end() && size->is_number_integer()) {
        file.size = size->get<std::int64_t>();
      }
      info.siblings.push_back(std::move(file));
    }
  }
  return info;
}

std::string file_url(const std::string& repo_id, const std::string& revision, const std::string& filename) {
  return endpoint() + "/" + encode_path(repo_id) + "/resolve/" + encode_segment(revision) + "/" +
         encode_path(filename);
}

}  // namespace sonotrim::platform::hub
