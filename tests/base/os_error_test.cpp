/*
 * Checks osError's message: the operation, then the path, then the reason in lower case. An empty
 * path is dropped with its space, and an unknown number reads "errno N". The errno stays reachable
 * after wrapping and through joined causes.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

namespace corv::base {
namespace {

TEST(OSError, OperationPathAndReason) {
  const struct {
    std::string op, path;
    int errnum;
    std::string want;
  } cases[] = {
      {"open", "/x/token", ENOENT, "open /x/token: no such file or directory"},
      {"rename", "/a /b", EXDEV, "rename /a /b: invalid cross-device link"},
      {"read", "", EIO, "read: input/output error"},
      {"write", "/dev/stdout", EPIPE, "write /dev/stdout: broken pipe"},
      {"x", "p", EDOTDOT, "x p: RFS specific error"},  // an acronym keeps its case
      {"x", "p", 4095, "x p: errno 4095"},
  };
  for (const auto& c : cases) {
    const Error e = osError(c.op, c.path, c.errnum);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(errnoOf(wrap("context", e)), c.errnum);
  }
}

TEST(OSError, ErrnoThroughTheChain) {
  const Error missing = osError("open", "/a", ENOENT);
  const Error taken = osError("link", "/b", EEXIST);
  // The causes are searched in the order listed here: taken first, then missing.
  const Error both = Error::withCauses("two", {taken, missing});
  EXPECT_TRUE(isNotExist(wrap("x", missing)));
  EXPECT_TRUE(isNotExist(both));
  EXPECT_TRUE(isExist(both));
  EXPECT_FALSE(isExist(missing));
  EXPECT_TRUE(isNotExist(wrap("x", notExistError())));
  EXPECT_FALSE(isNotExist(Error("file does not exist")));  // by identity, not by text
  // errnoOf gives only the first OS error found, while hasErrno, isExist and isNotExist check
  // every cause.
  EXPECT_EQ(errnoOf(both), EEXIST);                        // the first OS error
  EXPECT_TRUE(hasErrno(both, ENOENT));
  EXPECT_TRUE(hasErrno(both, EEXIST));
  EXPECT_FALSE(hasErrno(both, EACCES));
  EXPECT_EQ(errnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace corv::base
