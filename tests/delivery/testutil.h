// A private temporary directory per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace corv::delivery::testing {

// Owns a fresh directory under the given parent or the temporary directory, and removes it with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "") {
    std::string base = parent;
    if (base.empty()) {
      const char* t = std::getenv("TMPDIR");
      // A TMPDIR that is unset or empty falls back to /tmp.
      base = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string tmpl = base + "/corv-dtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Symlinks in the base are resolved, so path() compares equal to resolved paths such as the
    // FilePath DeliverAt reports.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload ignores cleanup failure, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory twice.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A missing or unreadable file yields an empty string.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a private file (mode 0600), as the store writes records and markers.
inline void spit(const std::string& path, const std::string& content) {
  {
    // The inner scope closes the stream so the content is flushed before chmod narrows the
    // umask-derived mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), 0600);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A missing path gives 0. The mask keeps the permission, setuid, setgid and sticky bits and
  // drops the file type.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Entry names of dir, sorted.
inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code, a missing directory yields an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline base::Time at(std::int64_t seconds) {
  // A whole number of seconds since the epoch.
  return base::Time{std::chrono::seconds(seconds)};
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  // Views the string's bytes without copying, so it is valid only while that storage lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corv::delivery::testing
