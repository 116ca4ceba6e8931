// The error of a failed system call, the one kind for every layer.
#pragma once

#include <cerrno>
#include <string>

#include "base/error.h"

namespace corv::base {

// A failed system call: "<op> <path>: <reason>" ("<op>: <reason>" without a
// path), with the errno kept so callers can tell, say, a missing file from an
// unreadable one. The reason is the system's description of the errno with a
// lower-case first letter unless it starts with an acronym ("errno N" when
// the system has none).
class OSError : public ErrorKind {
 public:
  OSError(std::string op, std::string path, int errnum);
  std::string text() const override;
  int errnum() const { return errnum_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error osError(std::string op, std::string path, int errnum);
// The errno of the first OSError in err's chain, or 0.
int errnoOf(const Error& err);
// Whether any OSError in err's chain carries errnum.
bool hasErrno(const Error& err, int errnum);

// The does-not-exist error ("file does not exist"), for what is missing
// without a failed system call saying so.
const Error& notExistError();
// Whether err is, or wraps, notExistError or an OSError with ENOENT.
bool isNotExist(const Error& err);
// Whether err is, or wraps, an OSError with EEXIST.
inline bool isExist(const Error& err) {
  return hasErrno(err, EEXIST);
}

}  // namespace corv::base
