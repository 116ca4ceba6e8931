// Making and renewing Deliveries. The record is always published before the
// first byte of secret data is written, so no file that holds a secret is
// ever on disk without a record naming it; every failure undoes the steps
// already taken.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "delivery/internal.h"

namespace corv::delivery {

using namespace internal;

namespace {

base::Time wallNow() {
  // The system clock, cut to base::Duration precision. The result is stored in the record and
  // returned in the Delivery, so Withdraw later compares equal values.
  return std::chrono::time_point_cast<base::Duration>(base::Clock::now());
}

// A delivered file must not be mistaken for one of the store's own names:
// a record (anything ending in ".meta.json") or the reaper's lock and its
// steal names.
std::string deliveryName(std::string_view name) {
  std::string n = sanitize(name);
  const std::string lock = kLockName;
  // Examples: "id.meta.json" becomes "id.meta.json_", and both "reaper-v2.lock" and
  // "reaper-v2.lock.x" gain "_". "reaper-v2.locked" is unchanged, because the prefix test needs
  // the dot.
  if (hasSuffix(n, kRecordSuffix) || n == lock || hasPrefix(n, lock + ".")) n += "_";
  return n;
}

base::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  // Resolves every symbolic link into a PATH_MAX buffer; a failure carries realpath's errno.
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::fail(base::osError("realpath", path, errno));
  }
  return std::string(buf);
}

// A fresh 0700 directory "<parent>/corv-gpg-XXXXXX" with links resolved.
base::Result<std::string> makeHome(const std::string& parent) {
  std::string tmpl = join(parent, std::string(kGPGHomePrefix) + "XXXXXX");
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::fail(base::osError("mkdirtemp", tmpl, errno));
  auto real = realPath(tmpl);
  if (!real) {
    ::rmdir(tmpl.c_str());
    return base::fail(real.error());
  }
  return real;
}

}  // namespace

base::Result<Delivery> Deliver(const std::string& dir, const std::string& name,
                               std::span<const std::uint8_t> data,
                               std::optional<base::Time> expiry) {
  if (auto st = ensureDir(dir); !st) return base::fail(st.error());
  const std::string base = deliveryName(name);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Candidates run base, base-2, base-3 and so on, up to kMaxAttempts.
    const std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const std::string file = join(dir, candidate);
    auto fd = createExclusive(file);
    if (!fd) {
      // The data file's name is taken, so the next suffix is tried with nothing to undo.
      if (isExist(fd.error())) continue;
      return base::fail(fd.error());
    }
    Record r;
    r.path = file;
    r.expiresAt = expiry;
    r.createdAt = wallNow();
    const std::string meta = file + kRecordSuffix;
    // The record name is taken. The new, still empty file is closed and unlinked before the next
    // suffix is tried, so no untracked file stays behind.
    if (auto st = publishNewRecord(meta, r); !st) {
      ::close(*fd);
      ::unlink(file.c_str());
      if (isExist(st.error())) continue;
      return base::fail(st.error());
    }
    // writeThrough closes fd and unlinks the file itself on failure, so only the record is left to
    // remove here.
    if (auto st = writeThrough(*fd, file, data); !st) {
      ::unlink(meta.c_str());
      return base::fail(st.error());
    }
    return Delivery{file, meta, r.createdAt};
  }
  return base::fail("no free delivery name for " + base::quote(base) + " after " +
                    std::to_string(kMaxAttempts) + " tries");
}

base::Result<Delivery> DeliverAt(const std::string& dir, const std::string& target,
                                 std::span<const std::uint8_t> data,
                                 std::optional<base::Time> expiry) {
  if (auto st = ensureDir(dir); !st) return base::fail(st.error());
  std::error_code ec;
  auto abs = std::filesystem::absolute(target, ec);
  if (ec) return base::fail(base::osError("abs", target, ec.value()));
  const std::string file = abs.lexically_normal().string();
  const std::string recordBase = "out-" + sanitize(baseName(file));

  // The target itself is fixed: if it exists, creation fails at once with no retry. Only the
  // record name gets "-N" suffixes.
  auto fd = createExclusive(file);
  if (!fd) return base::fail(fd.error());
  Record r;
  r.path = file;
  r.expiresAt = expiry;
  r.createdAt = wallNow();
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string meta =
        join(dir, (attempt == 1 ? recordBase : recordBase + "-" + std::to_string(attempt)) +
                      kRecordSuffix);
    if (auto st = publishNewRecord(meta, r); !st) {
      // A clash on the record name keeps the open file and tries "out-<name>-2.meta.json" and so
      // on.
      if (isExist(st.error())) continue;
      ::close(*fd);
      ::unlink(file.c_str());
      return base::fail(st.error());
    }
    if (auto st = writeThrough(*fd, file, data); !st) {
      ::unlink(meta.c_str());
      return base::fail(st.error());
    }
    return Delivery{file, meta, r.createdAt};
  }
  ::close(*fd);
  ::unlink(file.c_str());
  return base::fail("no free delivery record name for " + base::quote(recordBase) + " after " +
                    std::to_string(kMaxAttempts) + " tries");
}

bool internal::validGPGConf(std::string_view path) {
  // E.g. "/usr/bin/gpgconf" passes, while "gpgconf" or "/usr/bin/gpg" fail.
  if (!hasPrefix(path, "/")) return false;
  const std::string last = baseName(path);
  return last == "gpgconf" || last == "gpgconf.exe";
}

base::Result<Delivery> GPGHome(const std::string& dir, const std::string& gpgconf,
                               std::optional<base::Time> expiry) {
  if (!validGPGConf(gpgconf)) return base::fail("gpgconf must be an absolute executable path");
  if (auto st = ensureDir(dir); !st) return base::fail(st.error());
  auto home = makeHome(dir);
  if (!home) return base::fail(home.error());
  // The agent's socket lives in the home; a socket address holds fewer than
  // 108 bytes, and gpg-agent refuses well before that.
  if ((*home + "/S.gpg-agent.browser").size() >= 100) {
    ::rmdir(home->c_str());
    // The long home is removed and a new one is made under /tmp. namesOwnMaterial accepts a home
    // there by its prefix.
    home = makeHome("/tmp");
    if (!home) return base::fail(home.error());
  }
  const std::string marker = join(*home, kGPGMarker);
  bool markerWritten = false;
  // The marker is the only file ever put in the home, so unlinking it first lets rmdir succeed.
  auto undo = [&](const base::Error& err) -> base::Result<Delivery> {
    if (markerWritten) ::unlink(marker.c_str());
    ::rmdir(home->c_str());
    return base::fail(err);
  };
  // 16 random bytes give a 32-character hex token. It is written to the marker, kept in the record
  // and used in the record name "gpg-<token>.meta.json".
  auto token = randomHex(16);
  if (!token) return undo(token.error());
  const std::string& tok = *token;
  if (auto st = writeExclusive(marker, bytesOf(tok)); !st) {
    return undo(st.error());
  }
  markerWritten = true;
  Record r;
  r.kind = kKindGPGHome;
  r.token = tok;
  r.gpgconf = gpgconf;
  r.path = *home;
  r.expiresAt = expiry;
  r.createdAt = wallNow();
  const std::string meta = join(dir, "gpg-" + tok + kRecordSuffix);
  // The record comes last; if it cannot be published, the marker and the home are removed.
  if (auto st = publishNewRecord(meta, r); !st) return undo(st.error());
  return Delivery{*home, meta, r.createdAt};
}

base::Status Renew(const std::string& filePath, const std::string& metaPath, base::Time expiry) {
  auto r = ReadRecord(metaPath);
  if (!r) return base::fail(r.error());
  // The error carries the not-exist error as a cause, so base::isNotExist holds for it.
  if (r->path != filePath) {
    return base::fail(base::Error::withCauses(
        "delivery record " + metaPath + " names another file: " + base::notExistError().message(),
        {base::notExistError()}));
  }
  r->expiresAt = expiry;
  const std::string bytes = encodeRecord(*r);
  // The new record is written to a temp file and renamed over the old one, so readers see either
  // the old or the new record, never a partial one.
  auto tmp = createRecordTemp(dirName(metaPath));
  if (!tmp) return base::fail(tmp.error());
  if (auto st = writeThrough(tmp->fd, tmp->path, bytesOf(bytes)); !st) return st;
  base::Status result;
  if (::rename(tmp->path.c_str(), metaPath.c_str()) != 0) {
    result = base::fail(base::osError("rename", tmp->path + " " + metaPath, errno));
  }
  ::unlink(tmp->path.c_str());
  return result;
}

}  // namespace corv::delivery
