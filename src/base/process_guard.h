// Keeps what this process holds in memory (the Agent key, the token, opened
// values) out of core files and away from other processes of the same user.
#pragma once

namespace corv::base {

// Marks the process non-dumpable: no core file is written when it crashes or
// is killed by SIGQUIT, and /proc/<pid>/mem and ptrace are closed to other
// processes of the user. exec resets the mark, so children corv runs are not
// affected. Returns false when the kernel refused.
bool makeUndumpable();

}  // namespace corv::base
