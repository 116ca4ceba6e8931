/*
 * Ensures a detached reaper process runs for a deliveries directory. armReaper asks
 * delivery::ArmReaper for a lease; an empty lease means nothing needs starting. Otherwise
 * startReaper uses the App.StartReaper hook if set, or finds this executable through
 * /proc/self/exe and has spawnReaper launch it. If starting fails, the lease is released.
 */
#include "cli/run/reaper.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/os_error.h"
#include "base/process.h"
#include "delivery/delivery.h"

namespace corv::cli {

base::Result<pid_t> spawnReaper(const std::string& exe, const std::string& dir,
                                const std::string& token) {
  std::error_code ec;
  // The directory is passed to the child as an absolute, normalized path, so the argument does not
  // depend on the working directory.
  const std::string absDir = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return base::fail(base::osError("abs", dir, ec.value()));

  // A session of its own: no terminal signals reach it and it outlives the
  // command. Signal dispositions and mask start clean.
  base::SpawnOptions opts;
  opts.in = opts.out = opts.err = base::ChildStream::null();
  opts.unblockSignals = true;
  opts.newSession = true;
  auto pid = base::spawnProcess(exe, {exe, "__reap", absDir, token}, {}, opts);
  if (!pid) return base::fail(base::osError("starting", exe, pid.error()));
  return *pid;
}

base::Status startReaper(App& app, const std::string& dir, const std::string& token) {
  if (app.StartReaper) return app.StartReaper(dir, token);
  char exe[PATH_MAX];
  // readlink does not add a terminator; reading at most sizeof exe - 1 bytes leaves room for the
  // one written next.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return base::fail(base::osError("readlink", "/proc/self/exe", errno));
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
  // If the process cannot be started, the lease taken above is released, and the start error is
  // returned.
  if (auto st = startReaper(app, (*lease)->Dir, (*lease)->Token); !st) {
    (void)(*lease)->Release();
    return st;
  }
  return {};
}

}  // namespace corv::cli
