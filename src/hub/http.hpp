#pragma once
// HTTP GET over libcurl: small bodies into memory, large bodies streamed to disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonotrim::platform::hub {

// A failed request: connection, time-out, an HTTP error status, or a disk error.
// `status` is the HTTP status when the server answered with an error, else 0.
struct HttpError : std::runtime_error {
  HttpError(const std::string& message, long status_code)
      : std::runtime_error(message), status(status_code) {}
  long status = 0;
};

struct HttpOptions {
  long connect_timeout_seconds = 20;
  // A transfer that receives nothing for this long fails.
  long read_timeout_seconds = 600;
  // A transfer that receives fewer than `low_speed_bytes` per second, averaged over
  // `low_speed_seconds`, fails: a hub that trickles a few bytes keeps no download alive for long.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  long max_redirects = 10;
};

// True when HF_HUB_OFFLINE is "1", "on", "yes" or "true" (any case): then every request below fails
// at once without touching the network, so no code path can slip past the switch.
bool offline_mode();

// Size of the pieces a streamed body is written in.
inline constexpr std::size_t kChunkBytes = 1048576;

// Called after each written chunk with its size and the length the response announced in its
// content-length header (nothing when absent or not a whole number).
using ChunkCallback =
    std::function<void(std::size_t chunk_bytes, std::optional<std::int64_t> announced_length)>;

// GET `url` following redirects; an error status (>= 400) is a failure. The body is refused
// when it grows beyond `max_body_bytes`. `headers` are full header lines ("Name: value").
std::string http_get_text(const std::string& url, const std::vector<std::string>& headers,
                          const HttpOptions& options = {}, std::size_t max_body_bytes = 64u << 20);

// The headers of a HEAD answer (names lower-cased) and its status.
struct HeadAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;
};

// HEAD `url`, following only redirects within the same server (a Location that starts with "/"):
// the hub tells a file's commit, size and hash on its own answer, also when that answer redirects
// to a storage host. An error status (>= 400) is a failure; a redirect elsewhere is answered as it is.
HeadAnswer http_head(const std::string& url, const std::vector<std::string>& headers,
                     const HttpOptions& options = {});

// What a download knows about the file before it starts.
struct DownloadControl {
  // The planned size: a body that grows beyond it fails at once, and a finished body of another
  // size is not moved into place.
  std::optional<std::int64_t> expected_size;
  // Lower-case hex SHA-256 the finished file must have; a file with another digest is not moved
  // into place.
  std::optional<std::string> expected_sha256;
  // Continue a ".part" file left by an interrupted transfer with a range request. A hub that
  // answers with the whole file (200), a range that does not continue the file, or 416 gets a
  // fresh download instead.
  bool resume = false;
  // Called once, before the first chunk, with the bytes of the ".part" file that the transfer
  // continues.
  std::function<void(std::int64_t kept_bytes)> on_resume;
};

// Streams the body of `url` to `target` + ".part" in chunks of kChunkBytes, then renames the
// ".part" file over `target`. Creates the target's directory. On failure HttpError is thrown and
// `target` is left as it was; the ".part" file is kept only when resuming is on, it holds data,
// and the failure was the transfer's (connection, time-out, server error) rather than the
// content's (size, client error status), so that a later run can continue it. Returns the size
// of the finished file. The announced length passed to `on_chunk` is the whole file's length.
std::int64_t download_file(const std::string& url, const std::vector<std::string>& headers,
                           const std::filesystem::path& target, const ChunkCallback& on_chunk = {},
                           const HttpOptions& options = {}, const DownloadControl& control = {});

}  // namespace sonotrim::platform::hub
