// Steps shared by the delivery store's files; not for use outside it except
// by its tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_error.h"
#include "base/timefmt.h"
#include "delivery/delivery.h"

namespace corv::delivery::internal {

inline constexpr int kMaxAttempts = 100;

std::string join(std::string_view dir, std::string_view name);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool hasPrefix(std::string_view s, std::string_view prefix);

// Lower-case hex of n bytes from the system's random source.
base::Result<std::string> randomHex(std::size_t n);

// Creates dir and its parents with mode 0700 and takes group and other
// permissions away from it.
base::Status ensureDir(const std::string& dir);

// Creates path exclusively: write-only, 0600, no-follow, close-on-exec.
base::Result<int> createExclusive(const std::string& path);
// Writes all of data to fd and closes it; on failure removes path.
base::Status writeThrough(int fd, const std::string& path, std::span<const std::uint8_t> data);
base::Status writeExclusive(const std::string& path, std::span<const std::uint8_t> data);

// Reads a small private file without following a final link.
base::Result<std::string> readFile(const std::string& path);
// Reads a record, but only one this user could have published: a regular
// file of this user, mode 0600, with no other name. Anything else fails with
// an error that isUntrusted.
base::Result<std::string> readTrustedRecord(const std::string& path);
bool isUntrusted(const base::Error& err);

// Whether a record may be acted on from the directory dir under its name:
// an "out-" record may name any absolute path (the user chose it), a keyring
// home lies directly in dir or in /tmp (its fallback), and anything else
// directly in dir. A record naming any other place was not written here.
bool namesOwnMaterial(const std::string& dir, std::string_view recordName, const Record& r);

std::span<const std::uint8_t> bytesOf(std::string_view s);

// A fresh ".record-*.tmp" file in dir, open for writing.
struct TempFile {
  int fd;
  std::string path;
};
base::Result<TempFile> createRecordTemp(const std::string& dir);

// Publishes bytes under recordPath: a hard link from tmpPath (which holds
// the same bytes), else an exclusive write. Never replaces an existing name.
base::Status publishRecord(const std::string& tmpPath, const std::string& recordPath,
                           std::string_view bytes);
// Encodes r and publishes it at recordPath through a fresh temporary file.
base::Status publishNewRecord(const std::string& recordPath, const Record& r);

base::Result<Record> parseRecord(const std::string& metaPath, std::string_view bytes);

// The removal steps.
bool validGPGConf(std::string_view path);
base::Status removeMaterial(const Record& r);
base::Result<std::string> claimRecord(const std::string& metaPath);
base::Status putBack(const std::string& claimPath, const std::string& metaPath,
                     const std::optional<std::string>& bytes,
                     const std::optional<base::Error>& cause);
base::Result<bool> reapRecord(const std::string& metaPath, const Record& read);
Removal reap(const std::string& dir, base::Time now,
             const std::function<bool(const Record&)>& pred);

base::Status setMtime(const std::string& path, base::Time t);
base::Status steal(const std::string& lockPath, const std::string& token, base::Time now);

// Runs gpgconf --homedir home --kill gpg-agent with an empty environment
// and a time limit.
base::Status stopAgent(const std::string& gpgconf, const std::string& home, base::Duration limit);

base::Status errnoStatus(const char* op, const std::string& path);

}  // namespace corv::delivery::internal
