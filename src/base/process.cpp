/*
 * Wraps posix_spawn so each child gets its three standard streams from SpawnOptions, with every
 * other descriptor closed and an optional clean signal mask or new session. The vector overload
 * only builds the null-terminated pointer arrays and defers to the array overload. waitSuccess
 * polls the child until it exits or a deadline passes, and reports a nonzero exit through
 * waitStatusText.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"

namespace corv::base {

std::expected<pid_t, int> spawnProcess(const std::string& path, char* const argv[],
                                       char* const envp[], const SpawnOptions& opts) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const ChildStream* streams[] = {&opts.in, &opts.out, &opts.err};
  for (int fd = 0; fd <= 2; ++fd) {
    const ChildStream& s = *streams[fd];
    // kInherit adds no action, so the child keeps our descriptor. /dev/null is opened read-only
    // for stdin and write-only for stdout and stderr.
    if (s.kind == ChildStream::Kind::kNull) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (s.kind == ChildStream::Kind::kFd) {
      posix_spawn_file_actions_adddup2(&fa, s.fd, fd);
    }
  }
  // Added after the dup2 actions, so descriptors 0 to 2 survive while everything from 3 upward is
  // closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int flags = 0;
  if (opts.unblockSignals) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
  }
  if (opts.newSession) {
    flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF;
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<pid_t, int> spawnProcess(const std::string& path,
                                       const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const SpawnOptions& opts) {
  // posix_spawn takes char* const[] but never writes through it.
  const auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (const auto& s : strings) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return p;
  };
  // The temporary vectors live until the end of this full expression, so their data() pointers
  // stay valid for the whole call.
  return spawnProcess(path, pointers(argv).data(), pointers(env).data(), opts);
}

Status waitSuccess(pid_t pid, const std::string& name, Duration limit,
                   const std::function<void()>& each) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (each) each();
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // With WNOHANG, waitpid returns 0 while the child still runs; that case and EINTR fall through
    // to the deadline check.
    if (w < 0 && errno != EINTR) return fail(osError("wait", name, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The blocking wait reaps the killed child so no zombie remains, and its status is dropped
      // in favour of the timeout message.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(name + " did not finish within " + formatDuration(limit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(waitStatusText(status));
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string s = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!s.empty()) s[0] = asciiLower(s[0]);
    return "signal: " + s;
  }
  // Neither exited nor signalled, for example a stopped child, so the raw status is shown.
  return "wait status " + std::to_string(status);
}

}  // namespace corv::base
