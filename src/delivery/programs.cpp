// Finding the programs the delivery store runs. Delivery and removal look a
// program up the same way, on the search path, so a record never decides
// what runs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "delivery/delivery.h"

namespace corv::delivery {
namespace {

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> lookPath(std::string_view file, std::string_view pathList) {
  const std::string f(file);
  int err = 0;
  if (f.find('/') != std::string::npos) {
    if (isExecutableFile(f, &err)) return f;
    return base::fail("exec: " + base::quote(f) + ": " + base::osError("stat", f, err).message());
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pathList.find(':', start);
    std::string dir(pathList.substr(start, end == std::string_view::npos ? end : end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + f;
    if (!f.empty() && isExecutableFile(candidate, &err)) {
      // A program found through a relative entry would depend on the
      // working directory; such a result is refused.
      if (candidate.front() != '/') {
        return base::fail("exec: " + base::quote(f) +
                          ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base::fail("exec: " + base::quote(f) + ": executable file not found in $PATH");
}

base::Result<std::string> findProgram(std::string_view name, std::string_view pathList) {
  auto p = lookPath(name, pathList);
  if (!p) return p;
  std::error_code ec;
  std::string abs = std::filesystem::absolute(*p, ec).lexically_normal().string();
  if (ec) return base::fail(base::osError("abs", *p, ec.value()));
  return abs;
}

std::string searchPath() {
  if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') return path;
  // The reaper runs with an empty environment; the system's default path
  // still finds the gpgconf of a standard installation.
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string out(n, '\0');
  if (n == 0 || ::confstr(_CS_PATH, out.data(), n) == 0) return "/usr/bin:/bin";
  out.resize(n - 1);
  return out;
}

}  // namespace corv::delivery
