/*
 * Reads whole files, replaces files by way of a temporary sibling, and ties temporary paths to the
 * lifetime of an object. write_file_atomic and TempFile both claim a name by pairing unique_part
 * with an exclusive create, retrying on a collision. Failed system calls in these paths are thrown
 * through throw_errno, whereas the destructors ignore removal errors.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sonotrim::common {
namespace {

// Takes the error number as an argument because cleanup calls such as close and unlink may
// overwrite errno before the throw.
[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                           path.string() + "'");
}

std::string unique_part() {
  // One generator per thread, so threads need no lock to draw names.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string out;
  // The modulus must equal the alphabet's length: 26 letters, 10 digits and the underscore.
  for (int i = 0; i < 8; ++i) out += kAlphabet[rng() % 37];
  return out;
}

}  // namespace

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // Resolves "." and ".." by text alone, so the path need not exist and symbolic links are not
  // followed.
  return abs.lexically_normal();
}

fs::path write_file_atomic(const fs::path& target, std::string_view content,
                           std::string_view default_base_name) {
  const fs::path final_path = absolute_path(target);
  const fs::path dir = final_path.parent_path();
  std::error_code ec;
  // An error here is not checked; if the directory is missing, the open below fails and reports
  // it.
  fs::create_directories(dir, ec);
  std::string base = final_path.filename().string();
  if (base.empty()) base = std::string(default_base_name);

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    tmp = dir / (base + "." + unique_part() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A name already taken leads to another try; other errors, such as a missing permission, would
    // recur and are thrown at once.
    if (fd < 0 && errno != EEXIST) throw_errno(errno, tmp);
  }
  if (fd < 0) throw_errno(EEXIST, tmp);

  auto fail = [&](int err, const fs::path& where) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(err, where);
  };
  std::size_t written = 0;
  // One write may accept fewer bytes than asked, so the loop resumes after those written. Empty
  // content skips it and yields an empty file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, tmp);
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);  // a failure to force the data to disk is not fatal
  // Some file systems report a failed write as late as close, so this is checked before the old
  // file is replaced. The descriptor must not be closed again, hence no call to fail.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, tmp);
  }
  // Readers see either the old content or the complete new one; on failure the old target stays.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err, final_path);
  }
  return final_path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream is not bound to set errno, so zero is reported as a missing file.
  if (!in) throw_errno(errno ? errno : ENOENT, path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_errno(EIO, path);
  return data;
}

std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  // Opened without blocking so that a FIFO named here cannot stall the process; the type is
  // checked on the open descriptor, so the file cannot be swapped between check and read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw_errno(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: '" + path.string() + "'");
  }
  // Refuses an oversized file before reading it; exactly max_bytes is allowed.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    throw std::runtime_error("file larger than " + std::to_string(max_bytes) + " bytes: '" + path.string() +
                             "'");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_errno(err, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The running total is needed as well because files under /proc, for example, report size 0.
    // The excess held is at most one buffer.
    if (data.size() > max_bytes) {  // grew while being read
      ::close(fd);
      throw std::runtime_error("file larger than " + std::to_string(max_bytes) + " bytes: '" + path.string() +
                               "'");
    }
  }
  ::close(fd);
  return data;
}

bool is_safe_dir_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

TempFile::TempFile(std::string_view suffix, const fs::path& dir) {
  const fs::path base = dir.empty() ? fs::temp_directory_path() : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("sonotrim_" + unique_part() + std::string(suffix));
    // The empty file stays behind to reserve the name, readable and writable by its owner alone.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path_ = candidate;
      return;
    }
    if (errno != EEXIST) throw_errno(errno, candidate);
  }
  throw_errno(EEXIST, base);
}

TempFile::~TempFile() {
  std::error_code ec;
  // The error code keeps the destructor from throwing; a file already removed or renamed away is
  // no error.
  if (!path_.empty()) fs::remove(path_, ec);
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern must be writable and holds the real
  // path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno(errno, pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace sonotrim::common
