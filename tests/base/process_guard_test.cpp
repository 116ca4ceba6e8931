#include "base/process_guard.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corv::base {
namespace {

// In a child, so that the test process itself stays debuggable. The child
// reports through its exit status: 0 non-dumpable, 1 still dumpable, 2 the
// call failed, 3 exec did not reset the mark.
TEST(ProcessGuard, MarksTheProcessNonDumpableAndExecResetsIt) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) ::_exit(1);
    if (!makeUndumpable()) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(1);
    // A program started from here is dumpable again: the shell's own check.
    ::execl("/usr/bin/python3", "python3", "-c",
            "import ctypes,sys; sys.exit(0 if ctypes.CDLL(None).prctl(3,0,0,0,0) == 1 else 3)",
            static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corv::base
