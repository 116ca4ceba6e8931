// Removing Deliveries. A record is claimed by renaming it to a private name,
// so exactly one process acts on it; the claimed bytes are compared with what
// was read before, and a record that changed meanwhile (renewed, or another
// Delivery under the same name) is put back instead of removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "delivery/internal.h"

namespace corv::delivery {

using namespace internal;

namespace {

bool isKeyringRecordName(std::string_view name) {
  return hasPrefix(name, "gpg-") || hasPrefix(name, ".gpg-cleanup-");
}

// A write publishes its record within moments; a temporary record or claim
// this old belongs to a process that died in between.
constexpr base::Duration kLeftoverAge = std::chrono::minutes(10);

bool isLeftoverName(std::string_view n) {
  return (hasPrefix(n, ".record-") || hasPrefix(n, ".reap-")) && hasSuffix(n, ".tmp");
}

// A process killed between writing a record to its temporary name and
// publishing it leaves that temporary record and the still empty file it had
// just created; one killed after claiming a record for removal leaves the
// claim and the material. Once older than any live write could be, such a
// leftover goes, and with it the file it names directly inside dir, unless a
// published record still names that file. Files elsewhere (an --out target)
// are never touched, nor keyring homes (their claims look like records).
void pruneLeftovers(const std::string& dir, base::Time now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (isLeftoverName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const uid_t self = ::geteuid();
  for (const auto& name : names) {
    const std::string path = join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self) continue;
    const base::Time mtime{std::chrono::duration_cast<base::Duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (now - mtime < kLeftoverAge) continue;
    // A second name means the record was published after all: only the
    // temporary name is left over.
    if (st.st_nlink == 1) {
      auto bytes = readFile(path);
      auto r = bytes ? parseRecord(path, *bytes) : base::Result<Record>(base::fail(bytes.error()));
      if (r && r->kind.empty() && !r->path.empty()) {
        const std::string material = baseName(r->path);
        struct stat ms {};
        std::error_code ec;
        const bool inDir = std::filesystem::equivalent(dirName(r->path), dir, ec);
        const bool tracked = ::lstat((join(dir, material) + kRecordSuffix).c_str(), &ms) == 0;
        if (inDir && !tracked && !isKeyringRecordName(material) &&
            ::lstat(join(dir, material).c_str(), &ms) == 0 && S_ISREG(ms.st_mode)) {
          ::unlink(join(dir, material).c_str());
        }
      }
    }
    ::unlink(path.c_str());
  }
}

// Names of the records in dir, sorted; a missing directory has none.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(base::osError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir && hasSuffix(n, kRecordSuffix)) names.push_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return base::fail(base::osError("readdirent", dir, e));
  std::sort(names.begin(), names.end());
  return names;
}

base::Status unlinkPath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoStatus("remove", path);
  return {};
}

base::Status removeKeyringHome(const Record& r) {
  struct stat st {};
  if (::lstat(r.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errnoStatus("lstat", r.path);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      !hasPrefix(baseName(r.path), kGPGHomePrefix) || r.token.size() != 32) {
    return base::fail("refusing to remove a keyring without its owned directory");
  }
  const std::string marker = join(r.path, kGPGMarker);
  struct stat ms {};
  if (::lstat(marker.c_str(), &ms) != 0 || !S_ISREG(ms.st_mode)) {
    return base::fail("keyring ownership marker missing");
  }
  auto content = readFile(marker);
  if (!content || *content != r.token) return base::fail("keyring ownership marker mismatch");
  if (!validGPGConf(r.gpgconf)) {
    return base::fail("keyring has no absolute gpgconf path; its Delivery stays tracked");
  }
  // The recorded gpgconf only shows how the home was made; the program run is
  // the one the search path gives, as when the home was made.
  auto gpgconf = findProgram("gpgconf", searchPath());
  if (!gpgconf) {
    return base::fail(base::wrap("stopping keyring's gpg-agent", gpgconf.error()));
  }
  if (auto st2 = stopAgent(*gpgconf, r.path, std::chrono::seconds(5)); !st2) {
    return base::fail(base::wrap("stopping keyring's gpg-agent", st2.error()));
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(r.path, ec)) {
    if (entry.path().filename() == kGPGMarker) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  ::unlink(marker.c_str());
  if (::rmdir(r.path.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    // Keep the proof of ownership so that a later attempt may finish.
    (void)writeExclusive(marker, bytesOf(r.token));
    return base::fail(base::osError("remove", r.path, e));
  }
  return {};
}

base::Status failPutBack(const std::string& metaPath, const std::optional<base::Error>& cause,
                         const base::Error& err) {
  std::string msg = "delivery record " + metaPath + " could not be put back: ";
  std::vector<base::Error> causes;
  if (cause) {
    msg += cause->message() + "\n";
    causes.push_back(*cause);
  }
  msg += err.message();
  causes.push_back(err);
  return base::fail(base::Error::withCauses(std::move(msg), std::move(causes)));
}

base::Status causeOrOK(const std::optional<base::Error>& cause) {
  if (cause) return base::fail(*cause);
  return {};
}

}  // namespace

namespace internal {

base::Status stopAgent(const std::string& gpgconf, const std::string& home, base::Duration limit) {
  base::SpawnOptions opts;
  opts.in = opts.out = opts.err = base::ChildStream::null();
  auto pid =
      base::spawnProcess(gpgconf, {gpgconf, "--homedir", home, "--kill", "gpg-agent"}, {}, opts);
  if (!pid) return base::fail(base::osError("starting", gpgconf, pid.error()));
  return base::waitSuccess(*pid, gpgconf, limit);
}

base::Status removeMaterial(const Record& r) {
  if (r.kind.empty()) return unlinkPath(r.path);
  if (r.kind == kKindGPGHome) return removeKeyringHome(r);
  return base::fail("unknown Delivery kind " + base::quote(r.kind));
}

base::Result<std::string> claimRecord(const std::string& metaPath) {
  auto hex = randomHex(8);
  if (!hex) return base::fail(hex.error());
  const std::string name = isKeyringRecordName(baseName(metaPath))
                               ? ".gpg-cleanup-" + *hex + kRecordSuffix
                               : ".reap-" + *hex + ".tmp";
  const std::string claim = join(dirName(metaPath), name);
  // A rename keeps the record's modification time, which is when it was
  // written, perhaps long ago; the sweep judges a claim's age by that time, so
  // the record is touched first and its claim reads as made now.
  ::utimensat(AT_FDCWD, metaPath.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  if (::rename(metaPath.c_str(), claim.c_str()) != 0) {
    return base::fail(base::osError("rename", metaPath + " " + claim, errno));
  }
  return claim;
}

base::Status putBack(const std::string& claimPath, const std::string& metaPath,
                     const std::optional<std::string>& bytes,
                     const std::optional<base::Error>& cause) {
  if (!bytes) {
    if (::link(claimPath.c_str(), metaPath.c_str()) != 0) {
      return failPutBack(metaPath, cause, base::osError("link", claimPath + " " + metaPath, errno));
    }
    return causeOrOK(cause);
  }
  const std::string stem = metaPath.substr(0, metaPath.size() - std::strlen(kRecordSuffix));
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string name =
        attempt == 1 ? metaPath : stem + "-" + std::to_string(attempt) + kRecordSuffix;
    auto st = publishRecord(claimPath, name, *bytes);
    if (st) return causeOrOK(cause);
    if (isExist(st.error())) continue;
    return failPutBack(metaPath, cause, st.error());
  }
  return base::fail("delivery record " + metaPath + " could not be put back: no free name after " +
                    std::to_string(kMaxAttempts) + " tries");
}

base::Result<bool> reapRecord(const std::string& metaPath, const Record& read) {
  auto claim = claimRecord(metaPath);
  if (!claim) {
    if (isNotExist(claim.error())) return false;
    return base::fail(claim.error());
  }
  auto done = [&](base::Status st) -> base::Result<bool> {
    ::unlink(claim->c_str());
    if (!st) return base::fail(st.error());
    return false;
  };
  auto bytes = readTrustedRecord(*claim);
  if (!bytes) return done(putBack(*claim, metaPath, std::nullopt, bytes.error()));
  auto now = parseRecord(metaPath, *bytes);
  if (!now || *now != read) return done(putBack(*claim, metaPath, *bytes, std::nullopt));
  if (auto st = removeMaterial(*now); !st && !isNotExist(st.error())) {
    return done(putBack(*claim, metaPath, *bytes, st.error()));
  }
  ::unlink(claim->c_str());
  return true;
}

Removal reap(const std::string& dir, base::Time now,
             const std::function<bool(const Record&)>& pred) {
  pruneLeftovers(dir, now);
  Removal out;
  auto remember = [&](const base::Error& e) {
    if (!out.error) out.error = e;
  };
  auto names = listDir(dir);
  if (!names) {
    remember(names.error());
    return out;
  }
  for (const auto& name : *names) {
    const std::string meta = join(dir, name);
    auto r = ReadRecord(meta);
    if (!r) {
      if (isNotExist(r.error())) continue;  // claimed by another process meanwhile
      if (isUntrusted(r.error())) continue;
      const std::string material = name.substr(0, name.size() - std::strlen(kRecordSuffix));
      if (isKeyringRecordName(material)) {
        remember(base::Error("keyring Delivery record " + meta +
                             " is unreadable — remove its keyring and record by hand"));
      } else if (!material.empty() && ::unlink(join(dir, material).c_str()) == 0) {
        out.removed.push_back(join(dir, material));
        ::unlink(meta.c_str());
      } else if (hasPrefix(material, "out-")) {
        remember(base::Error("delivery record " + meta +
                             " is unreadable and names a file outside the deliveries dir — "
                             "delete that file and this record by hand"));
      } else {
        ::unlink(meta.c_str());
      }
      continue;
    }
    if (!namesOwnMaterial(dir, name, *r) || !pred(*r)) continue;
    auto reaped = reapRecord(meta, *r);
    if (!reaped) {
      remember(reaped.error());
    } else if (*reaped) {
      out.removed.push_back(r->path);
    }
  }
  return out;
}

}  // namespace internal

Removal Sweep(const std::string& dir, base::Time now) {
  return reap(dir, now, [now](const Record& r) { return r.expiresAt && *r.expiresAt <= now; });
}

Removal Clean(const std::string& dir) {
  return reap(dir, std::chrono::time_point_cast<base::Duration>(base::Clock::now()),
              [](const Record&) { return true; });
}

base::Result<std::optional<base::Time>> ReapDue(const std::string& dir, base::Time now) {
  auto names = listDir(dir);
  if (!names) return base::fail(names.error());
  std::optional<base::Time> earliest;
  for (const auto& name : *names) {
    const std::string meta = join(dir, name);
    auto r = ReadRecord(meta);
    if (!r || !r->expiresAt || !namesOwnMaterial(dir, name, *r)) continue;
    if (*r->expiresAt <= now) {
      (void)reapRecord(meta, *r);
    } else if (!earliest || *r->expiresAt < *earliest) {
      earliest = r->expiresAt;
    }
  }
  return earliest;
}

base::Status Withdraw(const std::string& filePath, const std::string& metaPath,
                      base::Time createdAt) {
  auto claim = claimRecord(metaPath);
  if (!claim) {
    if (isNotExist(claim.error())) return {};
    return base::fail(claim.error());
  }
  auto done = [&](base::Status st) {
    ::unlink(claim->c_str());
    return st;
  };
  auto bytes = readTrustedRecord(*claim);
  if (!bytes) return done(putBack(*claim, metaPath, std::nullopt, bytes.error()));
  auto r = parseRecord(metaPath, *bytes);
  if (!r || r->path != filePath || r->createdAt != createdAt) {
    return done(putBack(*claim, metaPath, *bytes, std::nullopt));
  }
  if (auto st = removeMaterial(*r); !st && !isNotExist(st.error())) {
    return done(putBack(*claim, metaPath, *bytes, st.error()));
  }
  return done({});
}

}  // namespace corv::delivery
