// Every command: int cmdX(App&, Args) returning the exit code.
#pragma once

#include <string_view>

#include "cli/shell/command.h"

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

}  // namespace corv::cli
