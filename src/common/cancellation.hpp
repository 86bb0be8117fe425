#pragma once
// A cancelled run leaves nothing behind. The run's temporary files live in one directory,
// TMPDIR/sonotrim-run-<pid>-<start ticks>-XXXXXX, made on first use and removed at exit. Child
// processes and the temporary files that must sit elsewhere (beside an atomically written file)
// are registered while they exist. On SIGTERM, SIGINT or SIGHUP a watcher thread stops the
// children, removes the run's files and ends the process by that same signal (status 128 +
// signal as a shell reports it).
#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace sonotrim::common {

// The run's temporary directory, created on first call (throws when it cannot be).
std::filesystem::path run_temp_dir();

// Starts a child through `spawn` (which gives its pid, or throws) with the registry held, so that
// a cancel either sees the child or comes before it was started; the child is stopped on cancel
// until child_finished is called.
pid_t start_registered_child(const std::function<pid_t()>& spawn);
void child_finished(pid_t pid);

// Creates a temporary file outside the run directory through `create` (which gives its path, or
// throws) with the registry held; it is removed on cancel until file_settled is called (after it
// was renamed into place or removed).
std::filesystem::path create_registered_file(const std::function<std::filesystem::path()>& create);
void file_settled(const std::filesystem::path& path);

// Blocks SIGTERM, SIGINT, SIGHUP and SIGPIPE in the calling thread (and so in every thread it
// starts later) and starts the watcher that answers the first three. A write to a closed pipe
// then fails with EPIPE instead of killing the process. Call once, first thing in main. Children
// start with an empty signal mask.
void start_cancel_watcher();

// Removes the run directories of runs that ended without removing theirs (killed with SIGKILL,
// a crash): the process that made one is gone, or its pid now names a process started later,
// and the directory was last changed more than `kStaleRunDirSeconds` ago. Only directories of
// this user are touched.
inline constexpr int kStaleRunDirSeconds = 60;
void sweep_stale_run_dirs();

}  // namespace sonotrim::common
