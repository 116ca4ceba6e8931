// Every command: int cmdX(App&, Args) returning the exit code.
#pragma once

#include <string>
#include <string_view>

#include "cli/app.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace corv::cli {

int cmdEnroll(App& app, Args args);
int cmdWhoami(App& app, Args args);
int cmdFingerprint(App& app, Args args);
int cmdPinSigningKey(App& app, Args args);
int cmdServer(App& app, Args args);
int cmdDiscover(App& app, Args args);
int cmdGrants(App& app, Args args);
int cmdRequestGrant(App& app, Args args);
int cmdGet(App& app, Args args);
int cmdRun(App& app, Args args);
int cmdTotp(App& app, Args args);
int cmdClean(App& app, Args args);
int cmdReap(App& app, Args args);
int cmdSecret(App& app, Args args);
int cmdTarget(App& app, Args args);
int cmdVaultGraph(App& app, std::string_view word, Args args);
int cmdSkill(App& app, Args args);
int cmdVersion(App& app, Args args);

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

}  // namespace corv::cli
