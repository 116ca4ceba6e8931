// Private files: mode 0600 inside 0700 directories, written under a temporary
// name and moved into place by an atomic rename, so a reader (or a crash) sees
// either the old or the new content, never a partial file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_error.h"
#include "base/secret.h"

namespace corv::base {

// Running as root, a directory or file that another user owns is refused:
// its owner could make a root process read, write or remove what they chose.
// owner is the uid that owns path.
Status refuseForeignOwner(const std::string& path, uid_t owner);

// Creates dir and any missing parents with mode 0700; an existing directory
// with any group or other permission bit is narrowed to 0700. When running as
// root, a directory another user owns is refused, not taken over.
Status ensurePrivateDir(const std::string& dir);

// A new file, created exclusively with mode 0600 under dir as prefix plus a
// random suffix. Unless it was renamed into place or kept, it is removed when
// this object goes away, so an abandoned write leaves nothing behind.
class PrivateFile {
 public:
  static Result<PrivateFile> create(const std::string& dir, std::string_view prefix);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  const std::string& path() const { return path_; }

  // Writes all of content, flushes it to stable storage and closes the file.
  Status finish(std::span<const std::uint8_t> content);
  // Renames the finished file over target and flushes the directory entry.
  Status renameTo(const std::string& target);
  // Leaves the file where it is when this object goes away.
  void keep() { keep_ = true; }

 private:
  PrivateFile(int fd, std::string dir, std::string path)
      : fd_(fd), dir_(std::move(dir)), path_(std::move(path)) {}
  void discard();

  int fd_ = -1;
  std::string dir_;
  std::string path_;
  bool keep_ = false;
};

// ensurePrivateDir(dir), then a PrivateFile named tempPrefix plus a random
// suffix holding content, renamed over path.
Status writePrivateFile(const std::string& dir, std::string_view tempPrefix,
                        const std::string& path, std::span<const std::uint8_t> content);

// Private files hold a token, a key or a pin: a few hundred bytes at most.
inline constexpr std::size_t kMaxPrivateFileBytes = 64 * 1024;

// The whole file at path, read into a wiping buffer. Only a regular file is
// read, never through a final symbolic link and never waiting on a FIFO or
// device, and at most kMaxPrivateFileBytes of it; running as root, neither
// the file nor its directory may belong to another user.
Result<SecretBytes> readPrivateFile(const std::string& path);

// lstat: does something exist at path (a symbolic link is not followed)?
bool existsNoFollow(const std::string& path);

// "dir/name" (no doubled slash when dir ends in one).
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace corv::base
