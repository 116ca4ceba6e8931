// The delivery store: files that hold secret material (SSH keys, --out
// targets, temporary keyring homes), each named by a small JSON record in a
// private deliveries directory, and their removal when they expire.
//
// Several corv processes may work on one directory at once. Records are
// created by exclusive creation or hard links and replaced only by atomic
// rename; a record is removed by first renaming it to a private claim name,
// so only one process ever acts on it. One lock file elects the single
// detached reaper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "base/timefmt.h"

namespace corv::delivery {

inline constexpr const char* kRecordSuffix = ".meta.json";
inline constexpr const char* kLockName = "reaper-v2.lock";
inline constexpr const char* kGPGHomePrefix = "corv-gpg-";
inline constexpr const char* kGPGMarker = ".corv-gpg-delivery";
inline constexpr const char* kKindGPGHome = "gpg-home";

// A lock whose heartbeat is this old belongs to a dead reaper.
inline constexpr base::Duration kStaleLock = std::chrono::seconds(180);

// The stored record of one Delivery.
struct Record {
  std::string kind;                     // empty for a plain file, "gpg-home" for a keyring home
  std::string token;                    // gpg-home: the ownership token of the home's marker
  std::string gpgconf;                  // gpg-home: the gpgconf that stops the home's agent
  std::string path;                     // the delivered file or keyring home
  std::optional<base::Time> expiresAt;  // none: kept until clean or withdrawal
  base::Time createdAt{};

  bool operator==(const Record&) const = default;
};

struct Delivery {
  std::string FilePath;
  std::string MetaPath;
  base::Time CreatedAt{};
};

// What a sweep or clean removed, and the first error it met (it always
// finishes the directory).
struct Removal {
  std::vector<std::string> removed;
  std::optional<base::Error> error;
};

// The reaper lease: held while the lock file holds Token.
struct Lease {
  std::string Dir;
  std::string Token;

  // Refreshes the heartbeat when the lock is still ours; false when another
  // process took it over.
  base::Result<bool> Hold(base::Time now) const;
  // Removes the lock when it is still ours.
  base::Status Release() const;
  // Releases the lock, then checks once more for pending expiries and re-arms
  // when one appeared meanwhile.
  base::Result<std::optional<Lease>> HandOff(base::Time now) const;
};

// Writes data to a new file in dir named after name (sanitized, with a "-N"
// suffix when taken). The record is published before any byte of data.
base::Result<Delivery> Deliver(const std::string& dir, const std::string& name,
                               std::span<const std::uint8_t> data,
                               std::optional<base::Time> expiry);

// Writes data to target, which must not exist yet, and tracks it with an
// "out-" record in dir.
base::Result<Delivery> DeliverAt(const std::string& dir, const std::string& target,
                                 std::span<const std::uint8_t> data,
                                 std::optional<base::Time> expiry);

// Creates a private keyring home (FilePath) with its ownership marker and
// record; gpgconf is the absolute path delivery found on the search path. It
// is recorded, but removal stops the agent with the gpgconf it finds on the
// search path itself: a record never names the program that runs.
base::Result<Delivery> GPGHome(const std::string& dir, const std::string& gpgconf,
                               std::optional<base::Time> expiry);

// Replaces the expiry of the record at metaPath, which must name filePath;
// a record naming another file fails with an error that base::isNotExist.
base::Status Renew(const std::string& filePath, const std::string& metaPath, base::Time expiry);

base::Result<Record> ReadRecord(const std::string& metaPath);

// Removes a Delivery made by this process, unless its record now belongs to
// another Delivery (another creation time).
base::Status Withdraw(const std::string& filePath, const std::string& metaPath,
                      base::Time createdAt);

// Removes every Delivery whose expiry is not after now.
Removal Sweep(const std::string& dir, base::Time now);
// Removes every tracked Delivery, with or without expiry.
Removal Clean(const std::string& dir);
// Removes what is due and returns the earliest expiry still ahead.
base::Result<std::optional<base::Time>> ReapDue(const std::string& dir, base::Time now);

// Waits up to limit, returning early once an entry is created in or moved
// into dir (a new or renewed record may expire sooner than the reaper
// planned for).
void AwaitRecords(const std::string& dir, base::Duration limit);

// Takes the reaper lease, stealing a stale lock; none when a live reaper
// holds it.
base::Result<std::optional<Lease>> ArmReaper(const std::string& dir, base::Time now);

// The executable a command word names: the word itself when it holds a "/",
// else the first executable file of that name on pathList.
base::Result<std::string> lookPath(std::string_view file, std::string_view pathList);
// name found on pathList, as an absolute, normalised path.
base::Result<std::string> findProgram(std::string_view name, std::string_view pathList);
// The search path of this process: PATH, or the system's default path when
// PATH is unset or empty.
std::string searchPath();

// Name sanitizing for delivered files and "out-" records.
std::string sanitize(std::string_view name);

// Record JSON (one object and a newline) and its parser.
std::string encodeRecord(const Record& r);

}  // namespace corv::delivery
