#include "cli/run/reaper.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "delivery/delivery.h"

namespace corv::cli {

base::Result<pid_t> spawnReaper(const std::string& exe, const std::string& dir,
                                const std::string& token) {
  std::error_code ec;
  const std::string absDir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return base::fail(delivery::sysError("abs", dir, ec.value()));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no terminal signals reach it and it outlives the
  // command. Signal dispositions and mask start clean.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> args = {exe, "__reap", absDir, token};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(delivery::sysError("starting", exe, rc));
  return pid;
}

base::Status startReaper(App& app, const std::string& dir, const std::string& token) {
  if (app.StartReaper) return app.StartReaper(dir, token);
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return base::fail(delivery::sysError("readlink", "/proc/self/exe", errno));
  exe[n] = '\0';
  // Not waited for: the reaper outlives this command.
  auto pid = spawnReaper(exe, dir, token);
  if (!pid) return base::fail(pid.error());
  return {};
}

base::Status armReaper(App& app, const std::string& dir) {
  auto lease = delivery::ArmReaper(dir, app.now());
  if (!lease) return base::fail(lease.error());
  if (!*lease) return {};
  if (auto st = startReaper(app, (*lease)->Dir, (*lease)->Token); !st) {
    (void)(*lease)->Release();
    return st;
  }
  return {};
}

}  // namespace corv::cli
