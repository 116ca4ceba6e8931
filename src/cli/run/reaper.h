// Starting the detached reaper that removes expired deliveries on time even
// when no further corv command runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "cli/shell/app.h"

namespace corv::cli {

// Makes sure a reaper runs for the deliveries directory: takes the lease and
// starts one, or does nothing when a live reaper already holds it.
base::Status armReaper(App& app, const std::string& dir);

// Starts the reaper process for dir under the lease token: App.StartReaper
// when set, else this executable as "__reap <dir> <token>" in a new session
// with an empty environment and no standard streams, not waited for.
base::Status startReaper(App& app, const std::string& dir, const std::string& token);

// Starts exe as the reaper for dir and token (the step behind startReaper).
base::Result<pid_t> spawnReaper(const std::string& exe, const std::string& dir,
                                const std::string& token);

}  // namespace corv::cli
