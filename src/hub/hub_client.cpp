/*
 * Turns environment settings and repository names into hub requests and reads the answers into
 * typed records. An address starts at endpoint() and takes names percent-encoded by encode_path or
 * encode_segment, standard_headers() adds the token, and http_get_text or http_head does the
 * transfer. model_info and file_metadata then keep just the fields whose type and form check out,
 * so an odd optional field ends up empty instead of failing the call. Nothing is kept between
 * calls here: settings and the token file are looked up again each time.
 */
#include "hub/hub_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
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
  // The byte has to be unsigned: 0xC3 gives "%C3" through the indexes 12 and 3, while a negative
  // char would index before the start of kHex.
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

// Keeps a name with "/" in one path segment: the revision "refs/pr/1" becomes "refs%2Fpr%2F1", so
// its end stays clear from the path that follows. The slashes are replaced after encode_path,
// which would otherwise turn the "%" of "%2F" into "%25".
std::string encode_segment(std::string_view text) {
  return common::replace_all(encode_path(text), "/", "%2F");
}

// A variable that holds only blanks counts as unset. The value itself comes back untrimmed:
// endpoint, token and timeout_seconds trim it, while the cache paths take it as it stands.
std::optional<std::string> non_blank_env(const char* name) {
  auto value = common::env(name);
  if (!value || common::trim(*value).empty()) return std::nullopt;
  return value;
}

// Seconds from a time-out variable: a positive number, rounded up to whole seconds and held below
// a bound that libcurl and the clocks take without overflow; nothing when unset or not a number.
std::optional<long> timeout_seconds(const char* name) {
  const auto value = non_blank_env(name);
  if (!value) return std::nullopt;
  const std::string text = common::trim(*value);
  double seconds = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text, so "30s" is refused. The negated comparison also refuses
  // NaN, which a test for seconds <= 0.0 would let through.
  if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0.0)) {
    std::cerr << "[SOTrim][hub] ignoring " << name << ": not a positive number of seconds\n";
    return std::nullopt;
  }
  constexpr double kMaxSeconds = 1e8;
  // The cap is applied before the cast because converting a double beyond the range of long is
  // undefined: "inf" ends as 100000000. Rounding up makes 0.2 one second where truncation would
  // give 0.
  return static_cast<long>(std::ceil(std::min(seconds, kMaxSeconds)));
}

// One variable sets both time-outs; the low-speed and redirect limits keep their defaults.
HttpOptions with_timeout(const char* name) {
  HttpOptions options;
  if (const auto seconds = timeout_seconds(name)) {
    options.connect_timeout_seconds = *seconds;
    options.read_timeout_seconds = *seconds;
  }
  return options;
}

bool is_lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An ETag value without its quotes and weak marker.
std::string bare_etag(std::string value) {
  value = common::trim(value);
  // The weak marker stands outside the quotes and has to go first: W/"abc" becomes "abc" in
  // quotes, then abc. The size test below keeps a lone quote from counting as both the opening and
  // the closing one.
  if (common::starts_with(value, "W/")) value = value.substr(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

bool is_repo_part(std::string_view part) {
  // The test for an empty part must stay ahead of front() and back() below, which need at least
  // one character.
  if (part.empty() || part.size() > 96 || part.find("..") != std::string_view::npos) return false;
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  if (!std::all_of(part.begin(), part.end(), allowed)) return false;
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  return !edge(part.front()) && !edge(part.back());
}

}  // namespace

// Moving HF_HOME moves both the token file and the default hub cache, whereas HF_HUB_CACHE moves
// the cache alone.
fs::path hf_home() {
  if (auto value = non_blank_env("HF_HOME")) return fs::path(*value);
  if (auto xdg = non_blank_env("XDG_CACHE_HOME")) return fs::path(*xdg) / "huggingface";
  return common::home_dir() / ".cache" / "huggingface";
}

fs::path user_hub_cache_dir() {
  if (auto value = non_blank_env("HF_HUB_CACHE")) return fs::path(*value);
  return hf_home() / "hub";
}

HttpOptions metadata_http_options() {
  return with_timeout("HF_HUB_ETAG_TIMEOUT");
}

HttpOptions download_http_options() {
  return with_timeout("HF_HUB_DOWNLOAD_TIMEOUT");
}

std::string endpoint() {
  std::string value = non_blank_env("HF_ENDPOINT").value_or(kDefaultEndpoint);
  value = common::trim(value);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The environment wins over the file. A token file that is missing, empty or unreadable means no
// token, and requests then go out without an Authorization header.
std::optional<std::string> token() {
  if (auto value = non_blank_env("HF_TOKEN")) return common::trim(*value);
  // With an error_code a failed lookup yields false instead of an exception. A file that
  // disappears between this test and the read is covered by the catch below.
  std::error_code ec;
  const fs::path file = hf_home() / "token";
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
  return is_lower_hex(revision, 40);
}

bool is_sha256(std::string_view digest) {
  return is_lower_hex(digest, 64);
}

bool is_valid_repo_id(std::string_view repo_id) {
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return is_repo_part(repo_id);
  // The split is at the first slash, so "a/b/c" leaves "b/c" as the second part, which is refused
  // because "/" is not an allowed character there. "/name" fails on its empty first part.
  return is_repo_part(repo_id.substr(0, slash)) && is_repo_part(repo_id.substr(slash + 1));
}

bool is_valid_revision(std::string_view revision) {
  if (revision.empty() || revision.size() > 255 || revision.find("..") != std::string_view::npos)
    return false;
  for (const char c : revision) {
    // Bytes above 0x7F are refused whether char is signed or not: as negative values they fall
    // under the first comparison, as large ones under the second.
    if (c <= ' ' || c > '~' || std::string_view("\\:?*[~^").find(c) != std::string_view::npos) return false;
  }
  for (const auto& part : common::split(std::string(revision), "/")) {
    if (part.empty() || part == ".") return false;
  }
  return true;
}

RepoInfo model_info(const std::string& repo_id, const std::string& revision, const HttpOptions& options) {
  // The repository keeps its "/" as a path separator, while the revision has to stay one segment
  // in front of the query.
  const std::string url = endpoint() + "/api/models/" + encode_path(repo_id) + "/revision/" +
                          encode_segment(revision) + "?blobs=true";
  const std::string body = http_get_text(url, standard_headers(), options);
  const Json parsed = common::parse_json_or_discarded(body);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw std::runtime_error("Unexpected metadata answer for " + repo_id + ".");
  }
  RepoInfo info;
  // Without a string here sha stays empty, which is_commit_hash later refuses.
  if (const auto it = parsed.find("sha"); it != parsed.end() && it->is_string())
    info.sha = it->get<std::string>();
  if (const auto it = parsed.find("siblings"); it != parsed.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      const auto name = item.find("rfilename");
      // An entry without a name is of no use and is skipped. A bad size or digest further down
      // just leaves that field empty, so the file is still listed.
      if (name == item.end() || !name->is_string()) continue;
      RepoFile file;
      file.rfilename = name->get<std::string>();
      if (const auto size = item.find("size"); size != item.end() && size->is_number_integer()) {
        file.size = size->get<std::int64_t>();
      }
      if (const auto lfs = item.find("lfs"); lfs != item.end() && lfs->is_object()) {
        const auto digest = lfs->find("sha256");
        if (digest != lfs->end() && digest->is_string() && is_sha256(digest->get<std::string>()))
          file.sha256 = digest->get<std::string>();
      }
      info.siblings.push_back(std::move(file));
    }
  }
  return info;
}

FileMetadata file_metadata(const std::string& repo_id, const std::string& revision,
                           const std::string& filename, const HttpOptions& options) {
  // Without "identity" a server may describe a compressed body, whose length is not the file's.
  std::vector<std::string> headers = standard_headers();
  headers.push_back("Accept-Encoding: identity");
  // Error statuses have already thrown inside http_head, so what arrives here is a success or a
  // redirect that was not followed.
  const HeadAnswer answer = http_head(file_url(repo_id, revision, filename), headers, options);
  const auto header = [&answer](const char* name) -> std::optional<std::string> {
    const auto it = answer.headers.find(name);
    if (it == answer.headers.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  // A redirect's own length and ETag describe the redirect, not the file.
  const bool redirect = answer.status >= 300;
  FileMetadata meta;
  if (auto commit = header("x-repo-commit"); commit && is_commit_hash(*commit)) meta.commit = commit;
  // The first usable value wins, so the linked size comes before content-length, which is
  // recognised by its first letter and not consulted on a redirect. A 302 without x-linked-size
  // therefore gives no size, while a 200 with an unreadable one falls back to content-length.
  for (const char* name : {"x-linked-size", "content-length"}) {
    if (meta.size || (redirect && name[0] == 'c')) break;
    if (auto value = header(name)) {
      const std::string digits = common::trim(*value);
      std::int64_t size = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
      // Text such as "12abc", a value too large for 64 bits and a negative number all leave the
      // size empty.
      if (error == std::errc() && end == digits.data() + digits.size() && size >= 0) meta.size = size;
    }
  }
  for (const char* name : {"x-linked-etag", "etag"}) {
    if (meta.sha256 || (redirect && name[0] == 'e')) break;
    if (auto value = header(name)) {
      // Lower-cased first because is_sha256 takes no capitals. A 40-digit git object id fails the
      // length test and leaves the digest empty.
      const std::string digest = common::lower(bare_etag(*value));
      if (is_sha256(digest)) meta.sha256 = digest;
    }
  }
  return meta;
}

// Slashes in the file name stay, so files in subdirectories resolve: "o/m", "main" and "sub/a
// b.bin" give "/o/m/resolve/main/sub/a%20b.bin" after the endpoint.
std::string file_url(const std::string& repo_id, const std::string& revision, const std::string& filename) {
  return endpoint() + "/" + encode_path(repo_id) + "/resolve/" + encode_segment(revision) + "/" +
         encode_path(filename);
}

}  // namespace sonotrim::platform::hub
