/*
 * Marks the process not dumpable with prctl, reporting success.
 */
#include "base/process_guard.h"

#include <sys/prctl.h>

namespace corv::base {

bool makeUndumpable() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace corv::base
