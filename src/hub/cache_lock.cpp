/*
 * Takes an exclusive, non-blocking flock on a lock file per repository and revision, and holds it
 * for the life of the object. The constructor either ends with the lock held or throws.
 */
#include "hub/cache_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "hub/hub_client.hpp"

namespace sonotrim::platform::hub {

namespace fs = std::filesystem;

SnapshotLock::SnapshotLock(const fs::path& cache_dir, const std::string& repo_id, const std::string& revision)
    : path_(cache_dir / ".locks" / repo_folder_name(repo_id) / (revision + ".lock")) {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) throw std::runtime_error("Unable to create " + path_.parent_path().string() + ": " + ec.message());
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and prolonging the
  // lock; O_NOFOLLOW refuses a symbolic link as the lock file.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw std::runtime_error("Unable to open " + path_.string() + ": " + std::strerror(errno));
  int result = 0;
  do {
    result = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, since close may overwrite errno. The descriptor is closed by hand because a
    // throwing constructor never runs the destructor.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw std::runtime_error("Another download of " + repo_id + " at revision " + revision +
                               " is running (lock " + path_.string() + "); try again when it has finished.");
    }
    throw std::runtime_error("Unable to lock " + path_.string() + ": " + std::strerror(error));
  }
}

SnapshotLock::~SnapshotLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace sonotrim::platform::hub
