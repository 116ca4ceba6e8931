// The command table's rows and the entry that dispatches on them.
#pragma once

#include "cli/shell/app.h"
#include "cli/shell/command_table.h"

namespace corv::cli {

const CommandTable& commandTable();

// Runs one command line (the arguments after the program name).
int Run(App& app, Args args);

}  // namespace corv::cli
