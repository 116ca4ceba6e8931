#include "cli/write/creation_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/private_file.h"
#include "base/text.h"

namespace corv::cli {

namespace {

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Writes all of text to fd, across short writes.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Read like the token: only a regular file, never waiting on a FIFO or a
// device planted at the plan's name, and bounded in size.
base::Result<std::string> readSmall(const std::string& path) {
  auto held = base::readPrivateFile(path);
  if (!held) return std::unexpected(held.error());
  return std::string(held->view());
}

}  // namespace

CreationState::CreationState(const std::string& configDir) : dir_(configDir + "/creations") {}

std::string CreationState::path(std::string_view approvalID) const {
  return dir_ + "/" + std::string(approvalID) + ".plan";
}

base::Status CreationState::save(std::string_view approvalID, e2ee::ByteView plan) const {
  const std::string text = base::base64Encode(plan);
  const std::string final = path(approvalID);
  // Polling saves after every answer; an unchanged plan costs no write.
  if (auto held = readSmall(final); held && *held == text) return {};

  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(sysError("create", dir_, errno));
  }
  std::string tmp = dir_ + "/.plan-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::fail(sysError("create temporary file in", dir_, errno));
  const auto abandon = [&](std::string_view what, int err) -> base::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(sysError(what, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  if (!writeAll(fd, text)) return abandon("write", errno);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(sysError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(sysError("rename", tmp, e));
  }
  // The rename is durable once the directory is; failing that is not worth
  // undoing a plan that is already in place.
  if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

base::Result<e2ee::Bytes> CreationState::load(std::string_view approvalID) const {
  auto text = readSmall(path(approvalID));
  if (!text) return std::unexpected(text.error());
  return base::base64Decode(base::trimSpace(*text));
}

void CreationState::forget(std::string_view approvalID) const {
  ::unlink(path(approvalID).c_str());
}

}  // namespace corv::cli
