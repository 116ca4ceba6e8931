// What every command shares from the shell: flag parsing with its usage
// behaviour, the top usage and the sweep that precedes commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/app.h"
#include "cli/shell/flags.h"
#include "cli/shell/output.h"

namespace corv::cli {

// The top usage; it does not end with a newline.
std::string topUsage();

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

// The sweep of expired deliveries that precedes every command but clean,
// __reap, version and skill.
void sweepDeliveries(App& app);

// Whether a command word skips the sweep.
bool skipsSweep(std::string_view word);

// One dispatchable command word and its function.
struct CommandEntry {
  std::string_view word;
  int (*fn)(App&, Args);
};

// Sweeps (unless the word skips it), then runs the command the first word
// names; a missing or unknown word is a usage error, "help" prints the top
// usage. An exception becomes the internal-error line and exit 1.
int Dispatch(App& app, Args args, std::span<const CommandEntry> commands);

}  // namespace corv::cli
