// What every command shares from the shell: its row in the command table,
// flag parsing with its usage behaviour and the sweep that precedes commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/app.h"
#include "cli/shell/command_table.h"
#include "cli/shell/flags.h"
#include "cli/shell/output.h"

namespace corv::cli {

// Parses a command's flags. On a help request prints usage on stdout (exit
// 0); on a parse error prints "corv <set>: <message>" and the usage on
// stderr (exit 2). ok is false in both cases and the command returns code.
struct Parsed {
  std::vector<std::string> args;
  int code = 0;
  bool ok = false;
};
Parsed parseCommandFlags(App& app, FlagSet& fs, std::string_view usage, Args args);

// The flag every command has.
inline constexpr const char* kJSONFlagHelp = "emit one JSON object on stdout";

// The sweep of expired deliveries that precedes every command whose row does
// not skip it.
void sweepDeliveries(App& app);

}  // namespace corv::cli
