/*
 * Builds OSError kinds whose text is the operation, an optional path and a lower-cased errno
 * description. The other functions search error chains for them by errno, or for the shared
 * does-not-exist sentinel.
 */
#include "base/os_error.h"

#include <cstring>
#include <utility>

#include "base/text.h"

namespace corv::base {
namespace {

std::string reason(int errnum) {
  // strerrordesc_np gives null for an errno it does not know, and the reason is then "errno N".
  const char* desc = strerrordesc_np(errnum);
  std::string r = desc != nullptr ? desc : "errno " + std::to_string(errnum);
  // "RFS specific error" keeps its acronym.
  if (!r.empty() && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) r[0] = asciiLower(r[0]);
  return r;
}

}  // namespace

OSError::OSError(std::string op, std::string path, int errnum)
    : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}

// Example: op "open", path "/tmp/x" and ENOENT give "open /tmp/x: " followed by the lower-cased
// description.
std::string OSError::text() const {
  std::string t = op_;
  if (!path_.empty()) t += " " + path_;
  return t + ": " + reason(errnum_);
}

Error osError(std::string op, std::string path, int errnum) {
  return Error::of(OSError(std::move(op), std::move(path), errnum));
}

int errnoOf(const Error& err) {
  const auto* os = as<OSError>(err);
  return os == nullptr ? 0 : os->errnum();
}

bool hasErrno(const Error& err, int errnum) {
  if (const auto* os = dynamic_cast<const OSError*>(err.kind()); os && os->errnum() == errnum) {
    return true;
  }
  for (const auto& c : err.causes()) {
    if (hasErrno(c, errnum)) return true;
  }
  return false;
}

// A function-local static, so every call returns the same node and is() can match it by identity.
const Error& notExistError() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

bool isNotExist(const Error& err) {
  return is(err, notExistError()) || hasErrno(err, ENOENT);
}

}  // namespace corv::base
