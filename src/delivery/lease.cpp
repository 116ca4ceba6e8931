// The reaper lease: one lock file elects the single detached reaper. Its
// content is the holder's token, its modification time the heartbeat; a lock
// whose heartbeat is 180 seconds old or more belongs to a dead reaper and is
// stolen by replacing it atomically.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "delivery/internal.h"

namespace corv::delivery {

using namespace internal;

namespace {

std::string lockPath(const std::string& dir) {
  return join(dir, kLockName);
}

bool holds(const std::string& content, const std::string& token) {
  return !token.empty() && base::trimSpace(content) == token;
}

base::Time mtimeOf(const struct stat& st) {
  return base::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

base::Status internal::steal(const std::string& lock, const std::string& token, base::Time now) {
  const std::string tmp = lock + "." + token;
  base::Status result = writeExclusive(tmp, bytesOf(token + "\n"));
  if (result) result = setMtime(tmp, now);
  if (result && ::rename(tmp.c_str(), lock.c_str()) != 0) {
    result = base::fail(base::osError("rename", tmp + " " + lock, errno));
  }
  ::unlink(tmp.c_str());
  return result;
}

base::Result<std::optional<Lease>> ArmReaper(const std::string& dir, base::Time now) {
  if (auto st = ensureDir(dir); !st) return base::fail(st.error());
  const std::string lock = lockPath(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = randomHex(8);
    if (!token) return base::fail(token.error());
    auto fd = createExclusive(lock);
    if (fd) {
      if (auto st = writeThrough(*fd, lock, bytesOf(*token + "\n")); !st) {
        return base::fail(st.error());
      }
      if (auto st = setMtime(lock, now); !st) {
        ::unlink(lock.c_str());
        return base::fail(st.error());
      }
      return std::optional<Lease>{Lease{dir, *token}};
    }
    if (!isExist(fd.error())) return base::fail(fd.error());
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // released meanwhile: try again
      return base::fail(base::osError("lstat", lock, errno));
    }
    if (base::subSaturating(now, mtimeOf(st)) >= kStaleLock) {
      if (auto s = steal(lock, *token, now); !s) return base::fail(s.error());
      return std::optional<Lease>{Lease{dir, *token}};
    }
    return std::optional<Lease>{};
  }
  return std::optional<Lease>{};
}

base::Result<bool> Lease::Hold(base::Time now) const {
  const std::string lock = lockPath(Dir);
  auto content = readFile(lock);
  if (!content || !holds(*content, Token)) return false;
  if (auto st = setMtime(lock, now); !st) return base::fail(st.error());
  return true;
}

base::Status Lease::Release() const {
  const std::string lock = lockPath(Dir);
  auto content = readFile(lock);
  if (!content) {
    if (isNotExist(content.error())) return {};
    return base::fail(content.error());
  }
  if (!holds(*content, Token)) return {};
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return errnoStatus("remove", lock);
  return {};
}

base::Result<std::optional<Lease>> Lease::HandOff(base::Time now) const {
  if (auto st = Release(); !st) return base::fail(st.error());
  // A delivery made while this reaper was finishing found the lock taken and
  // started no reaper of its own: look once more.
  auto due = ReapDue(Dir, now);
  if (!due || *due) return ArmReaper(Dir, now);
  return std::optional<Lease>{};
}

}  // namespace corv::delivery
