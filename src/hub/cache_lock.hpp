#pragma once
// The exclusive lock of one snapshot of the model cache, held for a whole download.
#include <filesystem>
#include <string>

namespace sonotrim::platform::hub {

// flock on an open file: the kernel releases it when the holder exits in any way (kill -9
// included), so no lock is ever left stuck, and the lock file itself stays (removing it would let
// two processes lock two different files of the same name).
class SnapshotLock {
 public:
  // Takes cache_dir/.locks/<repository directory>/<revision>.lock without waiting (the place
  // where the hub's own clients keep their locks, which their cache scan skips). Throws
  // std::runtime_error naming the repository and revision when another download holds it.
  SnapshotLock(const std::filesystem::path& cache_dir, const std::string& repo_id,
               const std::string& revision);
  ~SnapshotLock();
  SnapshotLock(const SnapshotLock&) = delete;
  SnapshotLock& operator=(const SnapshotLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace sonotrim::platform::hub
