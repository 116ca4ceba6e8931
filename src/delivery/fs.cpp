// File-system steps of the delivery store: private directories, exclusive
// files and record publishing.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "delivery/internal.h"

namespace corv::delivery {

namespace internal {

base::Status errnoStatus(const char* op, const std::string& path) {
  // Reads errno when called, so it must follow the failing call directly.
  return base::fail(base::osError(op, path, errno));
}

// join("/a", "b") and join("/a/", "b") both give "/a/b"; an empty dir gives "/b".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b/" gives "b", "/" gives "/", and "name" gives "name".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Trailing slashes are not stripped, so
// "/a/b/" gives "/a/b".
std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

base::Result<std::string> randomHex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it loops until all n bytes
  // are filled. The result is 2n hex characters.
  while (got < n) {
    const ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::osError("getrandom", "", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return base::hexEncode(buf);
}

base::Status ensureDir(const std::string& dir) {
  if (dir.empty()) return base::fail(base::osError("mkdir", dir, ENOENT));
  // Create each missing component; an existing one is left as it is, except
  // the deliveries directory itself whose permissions are tightened below.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return errnoStatus("mkdir", part);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errnoStatus("stat", dir);
  if (!S_ISDIR(st.st_mode)) return base::fail(base::osError("mkdir", dir, ENOTDIR));
  if (auto own = base::refuseForeignOwner(dir, st.st_uid); !own) return own;
  // Any group or other bit, e.g. 0755, makes the directory 0700; an exact 0700 is left untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return errnoStatus("chmod", dir);
  }
  return {};
}

base::Result<int> createExclusive(const std::string& path) {
  // O_EXCL with O_NOFOLLOW fails on any existing name, including a symbolic link, so nothing
  // already there is opened or followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::osError("open", path, errno));
  // Exactly 0600 whatever the umask: removal trusts records of that mode only.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::fail(base::osError("chmod", path, e));
  }
  return fd;
}

base::Status writeThrough(int fd, const std::string& path, std::span<const std::uint8_t> data) {
  // fd is always closed. Only the first error is kept, with write before fsync before close, and
  // on any error the file at path is unlinked.
  std::optional<base::Error> err;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = base::osError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (!err && ::fsync(fd) != 0) err = base::osError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = base::osError("close", path, errno);
  if (err) {
    ::unlink(path.c_str());
    return base::fail(*err);
  }
  return {};
}

base::Status writeExclusive(const std::string& path, std::span<const std::uint8_t> data) {
  auto fd = createExclusive(path);
  if (!fd) return base::fail(fd.error());
  // Creation failures return before any file exists; writeThrough handles the rest, including
  // removal on failure.
  return writeThrough(*fd, path, data);
}

namespace {

const base::Error& untrustedRecord() {
  // One static instance, so base::is can match it by identity through withCauses.
  static const base::Error e = base::Error::sentinel("not a record of this user");
  return e;
}

// Reads the open file fd (path) to its end and closes it.
base::Result<std::string> readAll(int fd, const std::string& path) {
  // Records and locks are a few hundred bytes; anything far larger is not one.
  constexpr std::size_t kLimit = 1 << 20;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::fail(base::osError("read", path, e));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    // A file that grows past 1 MiB during reading fails with EFBIG, and fd is still closed on that
    // path.
    if (out.size() > kLimit) {
      ::close(fd);
      return base::fail(base::osError("read", path, EFBIG));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at path from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::osError("open", path, errno));
  return readAll(fd, path);
}

base::Result<std::string> readTrustedRecord(const std::string& path) {
  const auto untrusted = [&] {
    return base::fail(base::Error::withCauses(
        "delivery record " + path + " is not a private file of this user", {untrustedRecord()}));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) return untrusted();  // a link: the store never makes one
  if (fd < 0) return base::fail(base::osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::osError("stat", path, e));
  }
  // A record planted by someone else, or a second name for another file, is
  // never acted on: it could name any path to delete.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_nlink != 1) {
    ::close(fd);
    return untrusted();
  }
  return readAll(fd, path);
}

// True for errors from readTrustedRecord's untrusted path, which carry the sentinel as a cause.
bool isUntrusted(const base::Error& err) {
  return base::is(err, untrustedRecord());
}

bool namesOwnMaterial(const std::string& dir, std::string_view recordName, const Record& r) {
  // Only absolute paths qualify. "out-" plain records may name any absolute path, since DeliverAt
  // writes wherever --out points.
  if (r.path.empty() || r.path.front() != '/') return false;
  if (r.kind.empty() && hasPrefix(recordName, "out-")) return true;
  const std::string name = baseName(r.path);
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  std::error_code ec;
  const std::string parent = dirName(r.path);
  // Otherwise the file must sit directly in the deliveries directory. Errors from equivalent leave
  // ec set and count as false.
  if (std::filesystem::equivalent(parent, dir, ec)) return true;
  // GPGHome makes the home in /tmp when the deliveries directory's path is
  // too long for the agent's socket.
  return r.kind == kKindGPGHome && hasPrefix(name, kGPGHomePrefix) &&
         std::filesystem::equivalent(parent, "/tmp", ec);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  // A view over s's bytes without copying; it is valid only while s is alive and unchanged.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

base::Status publishRecord(const std::string& tmpPath, const std::string& recordPath,
                           std::string_view bytes) {
  // link never replaces an existing name, so EEXIST is returned as is and callers move on to the
  // next name.
  if (::link(tmpPath.c_str(), recordPath.c_str()) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return base::fail(base::osError("link", tmpPath + " " + recordPath, e));
  // File systems without hard links: an exclusive write still never
  // replaces an existing record.
  return writeExclusive(recordPath, bytesOf(bytes));
}

// 8 random bytes give a 16-character hex part. The name starts with "." and ends in ".tmp", not
// ".meta.json", so it is never read as a record.
base::Result<TempFile> createRecordTemp(const std::string& dir) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto hex = randomHex(8);
    if (!hex) return base::fail(hex.error());
    std::string tmp = join(dir, ".record-" + *hex + ".tmp");
    auto created = createExclusive(tmp);
    if (created) return TempFile{*created, std::move(tmp)};
    if (!isExist(created.error())) return base::fail(created.error());
  }
  return base::fail(base::osError("open", join(dir, ".record-*.tmp"), EEXIST));
}

base::Status publishNewRecord(const std::string& recordPath, const Record& r) {
  // JSON would replace invalid bytes, and the record would name another file
  // than the one that holds the secret.
  if (!base::validUTF8(r.path)) {
    return base::fail("delivery path " + base::quote(r.path) + " is not valid UTF-8");
  }
  const std::string bytes = encodeRecord(r);
  auto tmp = createRecordTemp(dirName(recordPath));
  if (!tmp) return base::fail(tmp.error());
  if (auto st = writeThrough(tmp->fd, tmp->path, bytesOf(bytes)); !st) return st;
  // The temp name is unlinked whether or not publishing worked. After a link this leaves the
  // record with one link, which readTrustedRecord requires.
  auto st = publishRecord(tmp->path, recordPath, bytes);
  ::unlink(tmp->path.c_str());
  return st;
}

base::Status setMtime(const std::string& path, base::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  timespec ts[2];
  // UTIME_OMIT leaves the access time untouched; only the modification time is set.
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(secs.count());
  // floor keeps the sub-second remainder non-negative even for times before the epoch.
  // AT_SYMLINK_NOFOLLOW changes a link's own time, not its target's.
  ts[1].tv_nsec = static_cast<long>(base::Duration(t.time_since_epoch() - secs).count());
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoStatus("chtimes", path);
  }
  return {};
}

}  // namespace internal
}  // namespace corv::delivery
