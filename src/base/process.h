// Starting child processes and waiting for them: one posix_spawn set-up for
// every program corv runs (the reaper, gpg, gpgconf, run's child), and the
// texts of an exit status.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::base {

// What one of the child's standard streams is.
struct ChildStream {
  enum class Kind { kInherit, kNull, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;  // kFd: our descriptor, duplicated onto the stream

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::kNull, -1}; }  // /dev/null
  static ChildStream from(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  ChildStream in, out, err;
  // The child starts with no signal blocked, whatever this thread blocks.
  bool unblockSignals = false;
  // A session of its own (no terminal signals reach it, it outlives our
  // process group) with every signal at its default action.
  bool newSession = false;
};

// Starts path with argv and envp (null-terminated) and the streams of opts;
// every other descriptor is closed in the child. The error is posix_spawn's
// errno: callers name the step themselves ("fork/exec", "starting").
std::expected<pid_t, int> spawnProcess(const std::string& path, char* const argv[],
                                       char* const envp[], const SpawnOptions& opts);
std::expected<pid_t, int> spawnProcess(const std::string& path,
                                       const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const SpawnOptions& opts);

// Waits until pid exits, checking every 5 ms and calling each (when set)
// before every check. Succeeds when it exited with status 0, else fails with
// waitStatusText. After limit it is killed and reaped: "<name> did not
// finish within <limit>"; a failed wait is the OS error "wait <name>".
Status waitSuccess(pid_t pid, const std::string& name, Duration limit,
                   const std::function<void()>& each = {});

// "exit status N" or "signal: <description>" (lower-case first letter).
std::string waitStatusText(int status);

}  // namespace corv::base
