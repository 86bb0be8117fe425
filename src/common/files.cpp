/*
 * Writes and reads whole files and hands out temporary files and directories that vanish with
 * their owner. Both atomic writers follow one path: the target is made absolute and its directory
 * created, a temporary sibling is filled and given its mode, and a rename puts it in place. An
 * exception before the rename leaves the target untouched, and the sibling's destructor unlinks
 * what was written. Failed system calls are reported through one helper that turns the error
 * number into text.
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

#include "common/cancellation.hpp"

namespace sonotrim::common {
namespace {

// The error number is an argument because errno must be saved before any cleanup call that could
// change it.
[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                           path.string() + "'");
}

// Draws eight of 37 characters (26 letters, 10 digits, the underscore). The generator is per
// thread, so concurrent calls need no lock. Uniqueness comes from the callers, which open with
// O_EXCL and draw again on EEXIST.
std::string unique_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string out;
  for (int i = 0; i < 8; ++i) out += kAlphabet[rng() % 37];
  return out;
}

}  // namespace

// Normalising is purely textual: /a/b/../c becomes /a/c, and symbolic links stay in the path. A
// link given as a target therefore stays the link itself, and the rename replaces it.
fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal();
}

namespace {

// The longest directory entry name in `dir`.
std::size_t name_max(const fs::path& dir) {
  // pathconf gives -1 when there is no fixed limit or the directory cannot be queried; 255 then
  // stands in.
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// A new temporary file beside the file it will replace, named from the final base name, a dot, a
// unique part and ".tmp"; when that name would be too long for the directory, a short hidden name
// ".sonotrim-<unique>.tmp" in the same directory. Registered for removal on cancel; removed
// unless committed.
class SiblingTemp {
 public:
  SiblingTemp(const fs::path& final_path, std::string_view default_base_name) : final_(final_path) {
    const fs::path dir = final_path.parent_path();
    std::string base = final_path.filename().string();
    if (base.empty()) base = std::string(default_base_name);
    // With a limit of 255, a base name of up to 242 bytes fits: 242 + 1 + 8 + 4 = 255.
    // kUniqueLength must match the loop count in unique_part.
    const bool fits = base.size() + 1 + kUniqueLength + 4 <= name_max(dir);
    // The callback creates the file, leaves its descriptor in fd_ and returns its name. A name
    // already in use draws another, up to 100 times; other errors throw at once.
    path_ = create_registered_file([&] {
      fs::path tmp;
      for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / ((fits ? base + "." : std::string(".sonotrim-")) + unique_part() + ".tmp");
        fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0) return tmp;
        if (errno != EEXIST) throw_errno(errno, tmp);
      }
      throw_errno(EEXIST, tmp);
    });
  }
  // file_settled comes last, after the temporary name has been renamed away or its unlink
  // attempted.
  ~SiblingTemp() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
    file_settled(path_);
  }
  SiblingTemp(const SiblingTemp&) = delete;
  SiblingTemp& operator=(const SiblingTemp&) = delete;

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  void write_all(std::string_view content) {
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so each round continues after those already taken.
    while (written < content.size()) {
      const ssize_t n = ::write(fd_, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, path_);
      }
      written += static_cast<std::size_t>(n);
    }
  }

  // A file that is replaced keeps its permission bits.
  void keep_mode_of_replaced_file() {
    // lstat looks at the name itself, so a target that is a link or does not exist leaves the
    // creation mode in place. The mask 0777 drops the set-ID and sticky bits.
    struct stat info {};
    if (::lstat(final_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd_, info.st_mode & 0777);
  }

  // Forces the data to disk (a failure to force is not fatal), closes and renames over the final
  // path in one step.
  void commit() {
    ::fsync(fd_);
    const int fd = fd_;
    // Given up before close, so that the destructor cannot close the same number again when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno, path_);
    // Both names lie in one directory, which lets rename swap the file in atomically. On failure
    // committed_ is still false and the destructor unlinks the temporary file.
    if (::rename(path_.c_str(), final_.c_str()) != 0) throw_errno(errno, final_);
    committed_ = true;
  }

 private:
  static constexpr std::size_t kUniqueLength = 8;
  fs::path final_;
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// A failure to create directories is not reported here; if the directory is missing, opening the
// temporary file gives the error.
fs::path prepare_target(const fs::path& target) {
  const fs::path final_path = absolute_path(target);
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);
  return final_path;
}

}  // namespace

fs::path write_file_atomic(const fs::path& target, std::string_view content,
                           std::string_view default_base_name) {
  const fs::path final_path = prepare_target(target);
  SiblingTemp tmp(final_path, default_base_name);
  tmp.write_all(content);
  tmp.keep_mode_of_replaced_file();
  tmp.commit();
  return final_path;
}

// The source is opened and checked before the target's directories are created, so a missing or
// irregular source leaves nothing behind.
fs::path copy_file_atomic(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, source);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat before {};
  if (::fstat(in, &before) != 0) throw_errno(errno, source);
  if (!S_ISREG(before.st_mode)) throw std::runtime_error("not a regular file: '" + source.string() + "'");

  const fs::path final_path = prepare_target(target);
  SiblingTemp tmp(final_path, "copy");
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, source);
    }
    if (n == 0) break;
    tmp.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Checked before commit, so a changed source throws while the old target is still in place.
  struct stat after {};
  if (::fstat(in, &after) != 0) throw_errno(errno, source);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    throw std::runtime_error("the file changed while it was copied: '" + source.string() + "'");
  }
  ::fchmod(tmp.fd(), before.st_mode & 0777);
  // Set after the last write, because writing moves the modification time. The access time was
  // taken before the first read.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(tmp.fd(), times) != 0) throw_errno(errno, tmp.path());
  tmp.commit();
  return final_path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_errno(errno ? errno : ENOENT, path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_errno(EIO, path);
  return data;
}

// The limit is checked against the size from fstat, to refuse a large file before reading, and
// again as bytes arrive. Exactly max_bytes is accepted.
std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  // Opened without blocking so that a FIFO named here cannot stall the process; the type is
  // checked on the open descriptor, so the file cannot be swapped between check and read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw_errno(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: '" + path.string() + "'");
  }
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
    // Compared as unsigned, so bytes from 0x80 up, as in UTF-8 names, do not count as control
    // characters where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

TempFile::TempFile(std::string_view suffix, const fs::path& dir) {
  const fs::path base = dir.empty() ? run_temp_dir() : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("sonotrim_" + unique_part() + std::string(suffix));
    // Mode 0600 limits the file to its owner. The descriptor is closed at once, since the object
    // holds only the name.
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
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (run_temp_dir() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so path_ can be taken from pattern only
  // after it succeeds.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno(errno, pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace sonotrim::common
