// The handlers and usage texts the command table names. A handler gets its
// row and the arguments after the row's words, and returns the exit code.
#pragma once

#include <string>
#include <string_view>

#include "cli/shell/command.h"

namespace corv::cli {

int cmdEnroll(App& app, const Command& self, Args args);
int cmdWhoami(App& app, const Command& self, Args args);
int cmdFingerprint(App& app, const Command& self, Args args);
int cmdPinSigningKey(App& app, const Command& self, Args args);
int cmdServer(App& app, const Command& self, Args args);
int cmdDiscover(App& app, const Command& self, Args args);
int cmdGrants(App& app, const Command& self, Args args);
int cmdRequestGrant(App& app, const Command& self, Args args);
int cmdGet(App& app, const Command& self, Args args);
int cmdRun(App& app, const Command& self, Args args);
int cmdTotp(App& app, const Command& self, Args args);
int cmdGitCredential(App& app, const Command& self, Args args);  // get, store, erase
int cmdGitCredentialSetup(App& app, const Command& self, Args args);
int cmdClean(App& app, const Command& self, Args args);
int cmdReap(App& app, const Command& self, Args args);
int cmdSkill(App& app, const Command& self, Args args);
int cmdVersion(App& app, const Command& self, Args args);

int cmdSecretSet(App& app, const Command& self, Args args);
int cmdSecretFlag(App& app, const Command& self, Args args);
int cmdSecretList(App& app, const Command& self, Args args);
int cmdVaultGraph(App& app, const Command& self, Args args);  // identity|auth-method create|update

// <kind> delete, for the kinds secret, auth-method, identity and target:
// cmdVaultDelete serves every caller that knows the kind word, cmdDelete the
// table rows.
int cmdVaultDelete(App& app, std::string_view kind, Args args);
int cmdDelete(App& app, const Command& self, Args args);

int cmdSecretRotation(App& app, const Command& self, Args args);  // stage, promote, discard
int cmdTargetCreate(App& app, const Command& self, Args args);

// The usage texts of the local commands, whose only flag is --json.
std::string cleanUsage(const FlagSet& fs);
std::string skillUsage(const FlagSet& fs);
std::string versionUsage(const FlagSet& fs);

}  // namespace corv::cli
