#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each connection serves
// one request and is closed. A handler maps the request to a response: a body (given, or a
// generated pattern of any size), with or without content-length, a redirect, an error status,
// a stall (headers and part of the body, then nothing until the server stops), a trickle, or
// the rest of the body for a range request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sonotrim::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::optional<std::int64_t> generated_size;  // when set, the body is pattern_byte(0..size-1)
  bool send_length = true;
  std::string location;                     // sent as Location when not empty
  std::optional<std::int64_t> stall_after;  // send this many body bytes, then wait for stop()
  // Answer "Range: bytes=N-" with 206 and the body from byte N (416 when N is past the end).
  bool serve_ranges = false;
  // Sent as Content-Range on a 206 instead of the true one (a range that does not continue).
  std::string content_range_override;
  // Send the body this slowly (bytes per second, in pieces every 100 ms) until done or stop().
  std::optional<std::int64_t> trickle_bytes_per_second;
  // Further header lines, sent as they are.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The first byte of a "bytes=N-" range header; nothing for any other form.
inline std::optional<std::int64_t> range_start(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0 || header.empty() || header.back() != '-') return std::nullopt;
  const std::string digits = header.substr(6, header.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(digits);
}

// Byte i of a generated body: a pattern whose period (a prime) is not aligned with any power of
// two, so a lost, repeated or shifted block changes the content.
inline constexpr std::int64_t kPatternPeriod = 1000003;
inline char pattern_byte(std::int64_t i) {
  const std::int64_t k = i % kPatternPeriod;
  return static_cast<char>('a' + (k * 7 + k / 4096) % 26);
}

inline std::string pattern_body(std::int64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) out[static_cast<std::size_t>(i)] = pattern_byte(i);
  return out;
}

class LocalHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalHttpServer() { stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    stopped_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
  }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::optional<HttpRequest> read_request(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || head.size() > 65536) return std::nullopt;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (true) {
      line_end = head.find("\r\n", pos);
      if (line_end == std::string::npos || line_end == pos) break;
      const std::string line = head.substr(pos, line_end - pos);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      pos = line_end + 2;
    }
    return request;
  }

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(*request);
    }
    HttpResponse response = handler_(*request);
    const std::int64_t full =
        response.generated_size ? *response.generated_size : static_cast<std::int64_t>(response.body.size());
    // Bytes [offset, full) of the body are sent.
    std::int64_t offset = 0;
    std::string content_range;
    // The asked first byte, or -1 without a usable range header (a plain value: GCC 12 reports a
    // false maybe-uninitialized on the optional here).
    const std::int64_t range =
        request->headers.count("range") ? range_start(request->headers.at("range")).value_or(-1) : -1;
    if (response.serve_ranges && response.status == 200 && range >= 0) {
      if (range >= full) {
        response = HttpResponse{};
        response.status = 416;
        response.body = "range not satisfiable";
        content_range = "bytes */" + std::to_string(full);
      } else {
        response.status = 206;
        offset = range;
        content_range = response.content_range_override.empty()
                            ? "bytes " + std::to_string(offset) + "-" + std::to_string(full - 1) + "/" +
                                  std::to_string(full)
                            : response.content_range_override;
      }
    }
    const std::int64_t size =
        response.generated_size ? *response.generated_size : static_cast<std::int64_t>(response.body.size());
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    head += "Connection: close\r\n";
    if (response.send_length) head += "Content-Length: " + std::to_string(size - offset) + "\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    if (request->method == "HEAD") return;
    const std::int64_t limit = response.stall_after ? std::min(*response.stall_after, size) : size;
    if (response.trickle_bytes_per_second) {
      const std::string body = response.generated_size ? pattern_body(size) : response.body;
      const auto piece =
          static_cast<std::size_t>(std::max<std::int64_t>(1, *response.trickle_bytes_per_second / 10));
      for (auto sent = static_cast<std::size_t>(offset); sent < body.size(); sent += piece) {
        if (!send_all(fd, body.data() + sent, std::min(piece, body.size() - sent))) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) return;
      }
      return;
    }
    if (!response.generated_size) {
      if (!send_all(fd, response.body.data() + offset, static_cast<std::size_t>(limit - offset))) return;
    } else {
      // One period plus a block, so any block of the body is a slice of it.
      constexpr std::int64_t kBlock = 1 << 20;
      std::vector<char> pattern(static_cast<std::size_t>(kPatternPeriod + kBlock));
      for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = pattern_byte(static_cast<std::int64_t>(i));
      for (std::int64_t sent = offset; sent < limit;) {
        const std::size_t n = static_cast<std::size_t>(std::min(limit - sent, kBlock));
        if (!send_all(fd, pattern.data() + sent % kPatternPeriod, n)) return;
        sent += static_cast<std::int64_t>(n);
      }
    }
    if (response.stall_after) {
      // Holds the connection open without sending, for at most a minute.
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
    }
  }

  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 206:
        return "Partial Content";
      case 302:
        return "Found";
      case 416:
        return "Range Not Satisfiable";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace sonotrim::testing
