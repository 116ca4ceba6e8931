/*
 * Stores small private files. Directories are created with mode 0700, or narrowed to it, and a
 * PrivateFile is opened exclusively with mode 0600 under a random name. finish writes, syncs and
 * closes it, then renameTo moves it over its target and syncs the directory; writePrivateFile runs
 * these steps in that order. A file not renamed or kept is unlinked when discarded.
 * readPrivateFile refuses a final link and checks type, size and, under root, ownership before
 * copying into a wiping buffer.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace corv::base {

namespace {

// Twelve characters, each a random byte reduced mod 36 into a digit or lower-case letter;
// getrandom is retried after EINTR and after short reads.
std::string randomSuffix() {
  static constexpr char kSuffixAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char raw[12];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string s;
  for (unsigned char c : raw) s += kSuffixAlphabet[c % 36];
  return s;
}

// Loops because write may take fewer bytes than asked. On failure, errno goes to *err and false is
// returned.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n, int* err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

Status mkdirPrivate(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return {};
  // ENOENT means a parent is missing, so the parent path is created first, recursively, and then
  // this one is retried. For "/a/b/c" with only "/" present, this creates "/a", then "/a/b", then
  // "/a/b/c".
  if (e == ENOENT) {
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto st = mkdirPrivate(dir.substr(0, slash)); !st) return st;
      if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
      return fail(osError("mkdir", dir, errno));
    }
  }
  return fail(osError("mkdir", dir, e));
}

}  // namespace

Status refuseForeignOwner(const std::string& path, uid_t owner) {
  // The check passes when the effective uid is not root or the path is root-owned; euid 0 with
  // owner 1000 fails.
  if (::geteuid() != 0 || owner == 0) return {};
  return fail(fmt::format(
      "{} belongs to uid {}, and corv is running as root — refusing to use another user's "
      "files; run corv as that user",
      path, owner));
}

Status ensurePrivateDir(const std::string& dir) {
  if (auto st = mkdirPrivate(dir); !st) return st;
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return fail(osError("stat", dir, errno));
  if (!S_ISDIR(sb.st_mode)) return fail(osError("mkdir", dir, ENOTDIR));
  if (auto st = refuseForeignOwner(dir, sb.st_uid); !st) return st;
  // Any group or other bit, as in 0755, resets the mode to 0700; otherwise the mode is left
  // untouched.
  if ((sb.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(osError("chmod", dir, errno));
  }
  return {};
}

Result<PrivateFile> PrivateFile::create(const std::string& dir, std::string_view prefix) {
  // A name another process picked at the same moment is simply skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomSuffix());
    // O_EXCL makes an existing name fail with EEXIST instead of being reused, and O_NOFOLLOW
    // refuses a symbolic link planted at that name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateFile(fd, dir, std::move(path));
    if (errno != EEXIST) return fail(osError("open", path, errno));
  }
  return fail(osError("open", joinPath(dir, std::string(prefix) + "*"), EEXIST));
}

// The moved-from object is left with fd -1 and keep_ true, so its destructor neither closes nor
// unlinks anything.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      keep_(std::exchange(other.keep_, true)) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    keep_ = std::exchange(other.keep_, true);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  discard();
}

void PrivateFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
  keep_ = true;
}

Status PrivateFile::finish(std::span<const std::uint8_t> content) {
  if (fd_ < 0) return fail(osError("write", path_, EBADF));
  int e = 0;
  if (!writeAll(fd_, content.data(), content.size(), &e)) return fail(osError("write", path_, e));
  if (::fsync(fd_) != 0) return fail(osError("sync", path_, errno));
  // The descriptor is cleared before close, so a failed close leaves nothing to close again. keep_
  // stays false, so after any failure here the temporary file is removed on destruction.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(osError("close", path_, errno));
  return {};
}

Status PrivateFile::renameTo(const std::string& target) {
  // Only a file that finish has closed and that is not kept may be renamed; anything else is
  // refused with EBADF.
  if (fd_ >= 0 || keep_) return fail(osError("rename", path_, EBADF));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail(osError("rename " + path_ + " " + target, "", errno));
  }
  // Set before the directory sync because the temporary name no longer exists, so discard must not
  // try to unlink it.
  keep_ = true;
  // The rename is only durable once the directory entry is on disk.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(osError("open", dir_, errno));
  const int rc = ::fsync(dfd);
  const int e = errno;
  ::close(dfd);
  // Some file systems cannot sync a directory; the rename itself is done.
  if (rc != 0 && e != EINVAL) return fail(osError("sync", dir_, e));
  return {};
}

Status writePrivateFile(const std::string& dir, std::string_view tempPrefix,
                        const std::string& path, std::span<const std::uint8_t> content) {
  if (auto st = ensurePrivateDir(dir); !st) return st;
  auto f = PrivateFile::create(dir, tempPrefix);
  if (!f) return fail(f.error());
  if (auto st = f->finish(content); !st) return st;
  return f->renameTo(path);
}

Result<SecretBytes> readPrivateFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    // O_NOFOLLOW reports a final symbolic link as ELOOP. The OSError stays attached as a cause, so
    // errnoOf still finds ELOOP.
    if (e == ELOOP) {
      return fail(Error::withCauses(
          path + " is a symbolic link — corv reads its private files only where they are",
          {osError("open", path, e)}));
    }
    return fail(osError("open", path, e));
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(osError("stat", path, e));
  }
  Status checked;
  if (!S_ISREG(sb.st_mode)) {
    checked = fail(path + " is not a regular file");
  } else if (static_cast<std::uint64_t>(sb.st_size) > kMaxPrivateFileBytes) {
    checked = fail(fmt::format("{} is larger than {} bytes", path, kMaxPrivateFileBytes));
  } else if (auto own = refuseForeignOwner(path, sb.st_uid); !own) {
    checked = own;
  } else {
    const auto slash = path.find_last_of('/');
    // The parent directory: "/x" gives "/", "a/b" gives "a", and a bare name gives ".".
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat db {};
    if (::stat(dir.c_str(), &db) == 0) checked = refuseForeignOwner(dir, db.st_uid);
  }
  if (!checked) {
    ::close(fd);
    return fail(checked.error());
  }
  SecretBytes out;
  out.reserve(4096);
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      wipe(buf, sizeof buf);
      ::close(fd);
      return fail(osError("read", path, e));
    }
    if (n == 0) break;
    out.append({buf, static_cast<std::size_t>(n)});
    // The file may grow after fstat; the limit holds for what is read.
    if (out.size() > kMaxPrivateFileBytes) {
      wipe(buf, sizeof buf);
      ::close(fd);
      return fail(fmt::format("{} is larger than {} bytes", path, kMaxPrivateFileBytes));
    }
  }
  wipe(buf, sizeof buf);
  ::close(fd);
  return out;
}

// A dangling symbolic link still counts as existing, because lstat looks at the link itself.
bool existsNoFollow(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

// Both ("a", "b") and ("a/", "b") give "a/b".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p.append(name);
  return p;
}

}  // namespace corv::base
