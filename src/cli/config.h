// Configuration from the environment: where the configuration directory is.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/app.h"

namespace corv::cli {

// <home>/.config/corvane, or empty when the home directory is unknown or
// not absolute.
std::string DefaultConfigDir(const std::string& home, bool homeError);

base::Result<std::string> configDir(const App& app);

}  // namespace corv::cli
