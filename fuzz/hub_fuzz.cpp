// Hub answers: the raw HTTP response (status line, header lines, body) of a local server goes
// through the metadata request (JSON with file sizes) and a streamed download (announced length,
// redirects refused). Location lines are removed and every other host goes to a closed proxy, so
// no input can make a request leave this machine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "hub/http.hpp"
#include "hub/hub_client.hpp"

using namespace sonotrim;

namespace {

// A loopback TCP server that answers each connection with the same stored bytes, whatever the
// request says, and handles one connection at a time. The mutex guards the response alone: the
// socket and the port are set before the thread starts and do not change afterwards.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 here, which lets the kernel pick a free one, so several fuzz processes can
    // run side by side.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    // The port chosen by the kernel is known only after the bind, so it is read back for the
    // endpoint address.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The detached thread uses this object without end, so the object must never be destroyed.
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void set_response(std::string raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(raw);
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request headers, or to about 64 KiB if none
      // comes. The text serves only to find that end.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string raw;
      {
        // The response is copied under the lock, so a slow client does not hold up set_response.
        std::lock_guard<std::mutex> lock(mutex_);
        raw = response_;
      }
      std::size_t sent = 0;
      while (sent < raw.size()) {
        // One send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, a client
        // that hangs up early would raise SIGPIPE and end the process.
        const ssize_t n = ::send(conn, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string response_;
};

RawServer& server() {
  // The static initialiser runs once, so the server starts and the environment is set before the
  // first hub call of the process. The instance is not deleted because its thread keeps using it.
  static RawServer* instance = [] {
    auto* made = new RawServer();
    const std::string local = "http://127.0.0.1:" + std::to_string(made->port());
    ::setenv("HF_ENDPOINT", local.c_str(), 1);
    ::setenv("HF_HOME", fuzz::scratch_dir().c_str(), 1);
    ::unsetenv("HF_TOKEN");
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    return made;
  }();
  return *instance;
}

// The input without header lines that name another address.
std::string without_location(const std::string& raw) {
  std::string out;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    std::size_t end = raw.find('\n', begin);
    // The newline stays with its line, so the kept lines join up unchanged. A last line without a
    // newline runs to the end of the input.
    end = end == std::string::npos ? raw.size() : end + 1;
    const std::string line = raw.substr(begin, end - begin);
    // Without a colon, find gives npos and the whole line is taken as the name. Trimming and lower
    // case make " Location : x" compare equal to "location".
    const std::string head = common::lower(common::trim(line.substr(0, line.find(':'))));
    if (head != "location" && head != "content-location" && head != "refresh") out += line;
    begin = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RawServer& local = server();
  // The response must be in place before the first request. Both requests below receive these same
  // bytes.
  local.set_response(without_location(fuzz::input_text(data, size)));
  platform::hub::HttpOptions options;
  // Short limits keep a stalled exchange from holding up the run.
  options.connect_timeout_seconds = 2;
  options.read_timeout_seconds = 2;
  options.max_redirects = 0;
  try {
    const auto info = platform::hub::model_info("owner/model", "main", options);
    (void)platform::hub::is_commit_hash(info.sha);
  } catch (const std::exception&) {
  }
  try {
    (void)platform::hub::download_file(
        platform::hub::file_url("owner/model", "main", "model.bin"), platform::hub::standard_headers(),
        fuzz::scratch_dir() / "download" / "model.bin", [](std::size_t, std::optional<std::int64_t>) {},
        options);
  } catch (const std::exception&) {
  }
  return 0;
}
