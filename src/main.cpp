#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/runtime_entry.hpp"
#include "common/appdirs.hpp"
#include "common/cancellation.hpp"

namespace {

// A standard stream the parent closed is held by /dev/null, so that no file the run opens
// becomes standard output by chance. Standard output gets it read-only: writing the answer then
// still fails, and the failure is reported.
void hold_closed_standard_streams() {
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_streams();
  // Before any thread starts, so that every thread leaves the cancel signals to the watcher.
  sonotrim::common::start_cancel_watcher();
  sonotrim::common::sweep_stale_run_dirs();
  // Before any FFmpeg child starts.
  sonotrim::common::default_blas_to_one_thread();
  std::vector<std::string> args(argv + 1, argv + argc);
  return sonotrim::runtime_entry::run(args);
}
