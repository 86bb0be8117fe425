#include "hub/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <system_error>

#include "common/appdirs.hpp"
#include "common/json.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;

void ensure_curl_initialized() {
  static const bool initialized = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpError("Unable to initialise libcurl.", 0);
    return true;
  }();
  (void)initialized;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The URL without any user information, for messages.
std::string redact_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto host_start = scheme_end + 3;
  const auto path_start = url.find_first_of("/?#", host_start);
  const auto at = url.rfind('@', path_start == std::string::npos ? url.size() : path_start);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

// A Content-Range header "bytes first-last/complete" ("*" for an unknown complete length).
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> complete;
};

// The most of an error answer's body that is kept for its message.
constexpr std::size_t kErrorBodyBytes = 4096;
// The most of the hub's own reason that a message carries.
constexpr std::size_t kReasonChars = 300;

// The parts of a transfer that the callbacks share.
struct Transfer {
  CURL* handle = nullptr;
  std::string error_body;  // the start of the body of an answer with an error status
  std::optional<std::int64_t> announced_length;
  std::optional<ContentRange> content_range;
  std::map<std::string, std::string> headers;  // of the last response, names lower-cased
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::chrono::seconds read_timeout{600};
  std::exception_ptr error;  // raised inside a callback, rethrown after curl returns
};

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const std::string trimmed = common::trim(text);
  if (trimmed.empty() || trimmed.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  const std::string value = common::trim(text);
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  const auto dash = value.find('-', 6);
  const auto slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
  const auto first = parse_whole_number(std::string_view(value).substr(6, dash - 6));
  const auto last = parse_whole_number(std::string_view(value).substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = std::string_view(value).substr(slash + 1);
  if (complete != "*") {
    range.complete = parse_whole_number(complete);
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

long response_status(const Transfer& transfer) {
  long status = 0;
  if (transfer.handle) curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// An answer with an error status: its body is kept (the start of it) for the failure's message
// and never reaches the caller's sink. Returns true when the data was taken here.
bool take_error_body(Transfer& transfer, const char* data, std::size_t size) {
  if (response_status(transfer) < 400) return false;
  const std::size_t room = kErrorBodyBytes - std::min(kErrorBodyBytes, transfer.error_body.size());
  transfer.error_body.append(data, std::min(room, size));
  return true;
}

// The hub's own words for a failed answer: its X-Error-Message header, else the "error" member of
// a JSON body, else a short plain-text body (a proxy's refusal, say); one line of printable text.
std::string hub_reason(const Transfer& transfer) {
  std::string reason;
  if (const auto header = transfer.headers.find("x-error-message"); header != transfer.headers.end()) {
    reason = header->second;
  }
  const std::string body = common::trim(transfer.error_body);
  if (reason.empty() && !body.empty() && body.front() == '{') {
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      reason = parsed["error"].get<std::string>();
    }
  } else if (reason.empty() && !body.empty() && body.front() != '<' && body.size() <= kReasonChars) {
    reason = body.substr(0, body.find('\n'));
  }
  std::string clean;
  for (const char c : reason) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  clean = common::trim(clean);
  if (clean.size() > kReasonChars) {
    clean.resize(kReasonChars);
    // Cut at a character boundary: never in the middle of a UTF-8 sequence.
    while (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0xC0) == 0x80) clean.pop_back();
    if (!clean.empty() && (static_cast<unsigned char>(clean.back()) & 0x80)) clean.pop_back();
    clean += "...";
  }
  return clean;
}

// Header lines arrive one by one; a status line starts a new response (after a redirect), so the
// announced length always belongs to the last response.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->announced_length.reset();
    transfer->content_range.reset();
    transfer->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = common::lower(common::trim(line.substr(0, colon)));
    transfer->headers[name] = common::trim(line.substr(colon + 1));
    if (name == "content-length") {
      transfer->announced_length = parse_whole_number(line.substr(colon + 1));
    } else if (name == "content-range") {
      transfer->content_range = parse_content_range(line.substr(colon + 1));
    }
  }
  return size * count;
}

// Called by libcurl at least once a second: fails a transfer that received nothing (no header,
// no body byte) for the read time-out.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - transfer->last_activity <= transfer->read_timeout) return 0;
  transfer->error = std::make_exception_ptr(HttpError(
      "Request failed: no data received for " + std::to_string(transfer->read_timeout.count()) + " s", 0));
  return 1;
}

HeaderList make_header_list(const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw HttpError("Unable to build request headers.", 0);
    }
    list = grown;
  }
  return HeaderList(list);
}

EasyHandle make_handle(const std::string& url, curl_slist* headers, const HttpOptions& options,
                       char* error_buffer, Transfer* transfer) {
  if (offline_mode())
    throw HttpError("HF_HUB_OFFLINE is set: no network request is made (" + redact_url(url) + ")", 0);
  ensure_curl_initialized();
  EasyHandle handle(curl_easy_init());
  if (!handle) throw HttpError("Unable to create an HTTP request.", 0);
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // Only web protocols, also after a redirect (a redirect must not reach file:// or others).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An error status is not a libcurl failure here: its body tells the hub's reason (see perform).
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
  // libcurl has no read time-out as such; the progress callback enforces one.
  transfer->handle = h;
  transfer->read_timeout = std::chrono::seconds(options.read_timeout_seconds);
  transfer->last_activity = std::chrono::steady_clock::now();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  return handle;
}

// Runs the transfer and turns every kind of failure into HttpError; an error status (>= 400)
// names the hub's reason when it gave one.
void perform(CURL* handle, const std::string& url, const char* error_buffer, Transfer& transfer) {
  const CURLcode code = curl_easy_perform(handle);
  if (transfer.error) std::rethrow_exception(transfer.error);
  const long status = response_status(transfer);
  if (status >= 400) {
    const std::string reason = hub_reason(transfer);
    throw HttpError("HTTP error " + std::to_string(status) + " (" + redact_url(url) + ")" +
                        (reason.empty() ? std::string() : ": \"" + reason + "\""),
                    status);
  }
  if (code == CURLE_OK) return;
  const std::string detail =
      error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  throw HttpError("Request failed: " + detail + " (" + redact_url(url) + ")", 0);
}

struct TextSink {
  Transfer transfer;
  std::string body;
  std::size_t max_bytes = 0;
};

size_t on_text(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const size_t n = size * count;
  sink->transfer.last_activity = std::chrono::steady_clock::now();
  if (take_error_body(sink->transfer, data, n)) return n;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->transfer.error = std::make_exception_ptr(HttpError("Response body too large.", 0));
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// A file descriptor closed on every path.
class OutputFile {
 public:
  // Opens `path` for writing without truncating it: a resumed transfer keeps its first bytes.
  explicit OutputFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("Unable to open");
  }
  // Keeps the first `size` bytes and writes on from there.
  void keep_first(std::int64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0)
      fail("Unable to write");
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("Unable to write");
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("Unable to write");
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw HttpError(std::string(what) + " " + path_.string() + ": " + std::strerror(errno), 0);
  }
  fs::path path_;
  int fd_ = -1;
};

// A failure of the file's content (its size) rather than of the transfer: the ".part" file is
// not worth continuing.
struct ContentError : HttpError {
  using HttpError::HttpError;
};

// Collects the body into 1 MiB pieces and writes each one whole.
struct FileSink {
  Transfer transfer;
  CURL* handle = nullptr;
  std::string url;
  OutputFile* file = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  const DownloadControl* control = nullptr;
  std::int64_t kept = 0;                    // bytes of the ".part" file the request asked to continue
  bool started = false;                     // the response was checked and the file prepared
  bool restart = false;                     // the range answer does not continue the file: start afresh
  std::int64_t written = 0;                 // bytes of the file on disk, kept bytes included
  std::optional<std::int64_t> file_length;  // the whole file's announced length
  std::vector<char> pending;

  // At the first body byte (or the end of an empty body): append to the kept bytes when the
  // server sent exactly the rest of the file, else write the whole body from the start.
  void start() {
    started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const std::optional<std::int64_t> expected = control->expected_size;
    if (kept > 0 && status == 206) {
      const auto& range = transfer.content_range;
      if (!range || range->first != kept || (expected && range->complete && *range->complete != *expected)) {
        restart = true;
        return;
      }
      written = kept;
      file_length = range->complete ? range->complete
                    : transfer.announced_length
                        ? std::optional<std::int64_t>(kept + *transfer.announced_length)
                        : std::nullopt;
      file->keep_first(kept);
      if (control->on_resume) control->on_resume(kept);
    } else {
      written = 0;
      file_length = status == 206 ? std::nullopt : transfer.announced_length;
      file->keep_first(0);
    }
    if (expected && file_length && *file_length > *expected) throw oversize(*file_length);
  }

  ContentError oversize(std::int64_t size) const {
    return ContentError("Download of " + redact_url(url) + " is larger than the expected " +
                            std::to_string(*control->expected_size) + " bytes (" + std::to_string(size) +
                            " bytes or more)",
                        0);
  }

  // Refuses a body that grows beyond the expected size before it reaches the disk.
  void check_growth(std::size_t more) const {
    const std::int64_t size = written + static_cast<std::int64_t>(pending.size() + more);
    if (control->expected_size && size > *control->expected_size) throw oversize(size);
  }

  void write_pending() {
    file->write_all(pending.data(), pending.size());
    written += static_cast<std::int64_t>(pending.size());
  }

  void flush_pending() {
    if (pending.empty()) return;
    write_pending();
    const std::size_t chunk = pending.size();
    pending.clear();
    if (*on_chunk) (*on_chunk)(chunk, file_length);
  }
};

size_t on_file_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  sink->transfer.last_activity = std::chrono::steady_clock::now();
  if (take_error_body(sink->transfer, data, n)) return n;
  try {
    if (!sink->started) sink->start();
    if (sink->restart) return 0;
    sink->check_growth(n);
    size_t used = 0;
    while (used < n) {
      const size_t take = std::min(n - used, kChunkBytes - sink->pending.size());
      sink->pending.insert(sink->pending.end(), data + used, data + used + take);
      used += take;
      if (sink->pending.size() == kChunkBytes) sink->flush_pending();
    }
  } catch (...) {
    sink->transfer.error = std::current_exception();
    return 0;
  }
  return n;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

// "scheme://host[:port]" of an address.
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme_end + 3));
}

}  // namespace

bool offline_mode() {
  const auto value = common::env("HF_HUB_OFFLINE");
  if (!value) return false;
  const std::string word = common::lower(common::trim(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

HeadAnswer http_head(const std::string& url, const std::vector<std::string>& headers,
                     const HttpOptions& options) {
  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    HeaderList header_list = make_header_list(headers);
    EasyHandle handle = make_handle(current, header_list.get(), options, error_buffer, &transfer);
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &discard_body);
    perform(handle.get(), current, error_buffer, transfer);
    HeadAnswer answer;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    answer.headers = std::move(transfer.headers);
    const auto location = answer.headers.find("location");
    const bool same_server = location != answer.headers.end() && common::starts_with(location->second, "/") &&
                             !common::starts_with(location->second, "//");
    if (answer.status < 300 || answer.status >= 400 || !same_server) return answer;
    if (redirects >= options.max_redirects)
      throw HttpError("Request failed: too many redirects (" + redact_url(url) + ")", 0);
    current = origin_of(current) + location->second;
  }
}

std::string http_get_text(const std::string& url, const std::vector<std::string>& headers,
                          const HttpOptions& options, std::size_t max_body_bytes) {
  TextSink sink;
  sink.max_bytes = max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  HeaderList header_list = make_header_list(headers);
  EasyHandle handle = make_handle(url, header_list.get(), options, error_buffer, &sink.transfer);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &on_text);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  perform(handle.get(), url, error_buffer, sink.transfer);
  return std::move(sink.body);
}

namespace {

// The size of a ".part" file worth continuing: one that holds data and is shorter than the
// expected size; 0 otherwise.
std::int64_t resumable_bytes(const fs::path& part, const DownloadControl& control) {
  if (!control.resume) return 0;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(part, ec))) return 0;
  const auto size = static_cast<std::int64_t>(fs::file_size(part, ec));
  if (ec || size <= 0 || (control.expected_size && size >= *control.expected_size)) return 0;
  return size;
}

// One request for the file; false when the answer to a range request does not continue the
// ".part" file and the download must start afresh.
bool download_attempt(const std::string& url, const std::vector<std::string>& headers, const fs::path& part,
                      std::int64_t kept, const ChunkCallback& on_chunk, const HttpOptions& options,
                      const DownloadControl& control, std::int64_t& file_size) {
  OutputFile file(part);
  FileSink sink;
  sink.url = url;
  sink.file = &file;
  sink.on_chunk = &on_chunk;
  sink.control = &control;
  sink.kept = kept;
  sink.pending.reserve(kChunkBytes);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  HeaderList header_list = make_header_list(headers);
  EasyHandle handle = make_handle(url, header_list.get(), options, error_buffer, &sink.transfer);
  sink.handle = handle.get();
  const std::string range = std::to_string(kept) + "-";
  if (kept > 0) curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &on_file_data);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  try {
    perform(handle.get(), url, error_buffer, sink.transfer);
    if (!sink.started) sink.start();
  } catch (const ContentError&) {
    throw;
  } catch (const HttpError& error) {
    // 416: the hub knows no range that starts at the kept bytes.
    if (sink.restart || (kept > 0 && error.status == 416)) return false;
    // What arrived is good data: a later run continues from it.
    if (sink.started && !sink.restart && !sink.pending.empty()) {
      try {
        sink.write_pending();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  if (sink.restart) return false;
  sink.flush_pending();
  file.close();
  if (control.expected_size && sink.written != *control.expected_size) {
    throw ContentError("Download of " + redact_url(url) + " ended at " + std::to_string(sink.written) +
                           " bytes; " + std::to_string(*control.expected_size) + " were expected",
                       0);
  }
  file_size = sink.written;
  return true;
}

// Whether a failed transfer's ".part" file is kept for a later run to continue.
bool keep_part_after(const std::exception_ptr& failure, const fs::path& part,
                     const DownloadControl& control) {
  if (!control.resume || resumable_bytes(part, control) == 0) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const ContentError&) {
    return false;
  } catch (const HttpError& error) {
    return error.status == 0 || error.status >= 500;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::int64_t download_file(const std::string& url, const std::vector<std::string>& headers,
                           const fs::path& target, const ChunkCallback& on_chunk, const HttpOptions& options,
                           const DownloadControl& control) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw HttpError("Unable to create " + target.parent_path().string() + ": " + ec.message(), 0);
  }
  fs::path part = target;
  part += ".part";
  try {
    std::int64_t file_size = 0;
    const std::int64_t kept = resumable_bytes(part, control);
    if (!download_attempt(url, headers, part, kept, on_chunk, options, control, file_size)) {
      download_attempt(url, headers, part, 0, on_chunk, options, control, file_size);
    }
    if (control.expected_sha256) {
      const std::string digest = common::sha256_hex_file(part);
      if (digest != *control.expected_sha256) {
        throw ContentError("Download of " + redact_url(url) + " has SHA-256 " + digest + "; the hub lists " +
                               *control.expected_sha256,
                           0);
      }
    }
    fs::rename(part, target, ec);
    if (ec)
      throw HttpError("Unable to move " + part.string() + " to " + target.string() + ": " + ec.message(), 0);
    return file_size;
  } catch (...) {
    if (!keep_part_after(std::current_exception(), part, control)) fs::remove(part, ec);
    throw;
  }
}

}  // namespace sonotrim::platform::hub
