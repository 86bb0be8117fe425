/*
 * Fetches HTTP(S) resources with libcurl, either into a size-limited string or into a file that
 * gets its final name only after the whole transfer. Both entry points build a header list and an
 * easy handle, attach a sink for the body and run perform. The sink's Transfer is shared by the
 * header, progress and body callbacks, which note activity for the read time-out and store an
 * exception for perform to rethrow. The error buffer, headers and sink must outlive the handle, so
 * they are declared before it.
 */
#include "platform/hub/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "common/text.hpp"

namespace sonotrim::platform::hub {
namespace {

namespace fs = std::filesystem;

void ensure_curl_initialized() {
  // The static makes the global set-up run once, even with several threads arriving together. If
  // it throws, the static stays uninitialised and the next call tries again.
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
  // The search runs backwards from the end of the host part, so an '@' later in the path is
  // ignored and a password that itself contains '@' is cut out whole.
  const auto at = url.rfind('@', path_start == std::string::npos ? url.size() : path_start);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

// The parts of a transfer that the callbacks share.
struct Transfer {
  std::optional<std::int64_t> announced_length;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::chrono::seconds read_timeout{600};
  std::exception_ptr error;  // raised inside a callback, rethrown after curl returns
};

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const std::string trimmed = common::trim(text);
  // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so the loop cannot overflow.
  // Signs and other non-digits give no value, which callers see as an unknown length.
  if (trimmed.empty() || trimmed.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Header lines arrive one by one; a status line starts a new response (after a redirect), so the
// announced length always belongs to the last response.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity = std::chrono::steady_clock::now();
  // libcurl does not null-terminate header data, so the length has to come from size * count.
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->announced_length.reset();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (common::lower(common::trim(line.substr(0, colon))) == "content-length") {
      transfer->announced_length = parse_whole_number(line.substr(colon + 1));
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
  // A non-zero result makes libcurl abort; perform then rethrows the error stored above instead of
  // reporting the bare abort.
  return 1;
}

HeaderList make_header_list(const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    // A failed append leaves the old list intact and still owned here, so it is freed before
    // throwing. With no headers the list stays null and make_handle skips the option.
    if (!grown) {
      curl_slist_free_all(list);
      throw HttpError("Unable to build request headers.", 0);
    }
    list = grown;
  }
  return HeaderList(list);
}

// Sets what text and file transfers have in common; the caller still has to attach its write
// callback. libcurl keeps the raw pointers to the error buffer, headers and transfer, without
// copying what they point to.
EasyHandle make_handle(const std::string& url, curl_slist* headers, const HttpOptions& options,
                       char* error_buffer, Transfer* transfer) {
  ensure_curl_initialized();
  EasyHandle handle(curl_easy_init());
  if (!handle) throw HttpError("Unable to create an HTTP request.", 0);
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when
  // several threads are running.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // Only web protocols, also after a redirect (a redirect must not reach file:// or others).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Statuses of 400 and above fail the transfer, so an error page does not end up in the sink as
  // if it were the content.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // libcurl has no read time-out as such; the progress callback enforces one.
  transfer->read_timeout = std::chrono::seconds(options.read_timeout_seconds);
  // Restarts the idle clock, so time spent between creating the Transfer and this point does not
  // count against the time-out.
  transfer->last_activity = std::chrono::steady_clock::now();
  // Progress reporting is off by default, and on_progress would then never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  return handle;
}

// Runs the transfer and turns every kind of failure into HttpError.
void perform(CURL* handle, const std::string& url, const char* error_buffer, Transfer& transfer) {
  const CURLcode code = curl_easy_perform(handle);
  // The stored error comes first: curl's own code would only say that a callback stopped the
  // transfer.
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (code == CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    throw HttpError("HTTP error " + std::to_string(status) + " (" + redact_url(url) + ")", status);
  }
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
  // A body of exactly max_bytes is accepted. With a limit of 10 and 8 bytes held, a block of 3
  // gives 11 and is refused; returning 0 makes curl stop.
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
  explicit OutputFile(const fs::path& path) : path_(path) {
    // O_TRUNC discards the content of an earlier partial file, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("Unable to open");
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write_all(const char* data, std::size_t size) {
    // write may accept only part of the data, so the loop goes on from the first unwritten byte; a
    // call interrupted by a signal is simply repeated.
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
    // Cleared before closing, so the destructor does not close the same number again, even when
    // fail throws. Unlike the destructor, this path reports an error that shows up only at close.
    fd_ = -1;
    if (::close(fd) != 0) fail("Unable to write");
  }

 private:
  // Reads errno, so it has to be called directly after the system call that failed.
  [[noreturn]] void fail(const char* what) const {
    throw HttpError(std::string(what) + " " + path_.string() + ": " + std::strerror(errno), 0);
  }
  fs::path path_;
  int fd_ = -1;
};

// Collects the body into 1 MiB pieces and writes each one whole.
struct FileSink {
  Transfer transfer;
  OutputFile* file = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::vector<char> pending;
  std::int64_t written = 0;

  // Writes the collected piece, then reports its size and the announced length, if known. It runs
  // from on_file_data for full pieces and from download_file for the shorter last one.
  void flush_pending() {
    if (pending.empty()) return;
    file->write_all(pending.data(), pending.size());
    written += static_cast<std::int64_t>(pending.size());
    // Saved before clear, which sets the size to zero; the buffer's capacity is kept for the next
    // piece.
    const std::size_t chunk = pending.size();
    pending.clear();
    if (*on_chunk) (*on_chunk)(chunk, transfer.announced_length);
  }
};

size_t on_file_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  sink->transfer.last_activity = std::chrono::steady_clock::now();
  try {
    size_t used = 0;
    while (used < n) {
      // Takes only what still fits. With 1,048,000 bytes pending and 16,384 arriving, 576 complete
      // the piece and are flushed, and 15,808 start the next. A full piece is flushed at once, so
      // take is never zero.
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

}  // namespace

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
  // The body is a member of sink, not a local of its own, so without the explicit move it would be
  // copied.
  return std::move(sink.body);
}

std::int64_t download_file(const std::string& url, const std::vector<std::string>& headers,
                           const fs::path& target, const ChunkCallback& on_chunk,
                           const HttpOptions& options) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw HttpError("Unable to create " + target.parent_path().string() + ": " + ec.message(), 0);
  }
  // The partial file lies next to the target, which keeps the rename within one directory; an
  // existing target stays untouched until then.
  fs::path part = target;
  part += ".part";
  try {
    OutputFile file(part);
    FileSink sink;
    sink.file = &file;
    sink.on_chunk = &on_chunk;
    sink.pending.reserve(kChunkBytes);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    HeaderList header_list = make_header_list(headers);
    EasyHandle handle = make_handle(url, header_list.get(), options, error_buffer, &sink.transfer);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &on_file_data);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
    perform(handle.get(), url, error_buffer, sink.transfer);
    // Order matters: the last piece is written, then close reports late write errors, and only
    // then does the file take its final name.
    sink.flush_pending();
    file.close();
    fs::rename(part, target, ec);
    if (ec)
      throw HttpError("Unable to move " + part.string() + " to " + target.string() + ": " + ec.message(), 0);
    return sink.written;
  } catch (...) {
    // The file is already closed by unwinding here. The result of the removal is ignored so that
    // the original error is the one passed on.
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace sonotrim::platform::hub
