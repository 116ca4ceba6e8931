/*
 * Maps each command word to its handler in one fixed table, and Run hands the arguments to
 * Dispatch with it. The identity and auth-method words share cmdVaultGraph and are told apart by
 * the word passed.
 */
#include "cli/commands/commands.h"

namespace corv::cli {

namespace {

int cmdIdentity(App& app, Args args) { return cmdVaultGraph(app, "identity", args); }
int cmdAuthMethod(App& app, Args args) { return cmdVaultGraph(app, "auth-method", args); }

// The hidden __reap word sits in the same table as the public commands.
constexpr CommandEntry kCommands[] = {
    {"enroll", cmdEnroll},
    {"whoami", cmdWhoami},
    {"fingerprint", cmdFingerprint},
    {"pin-signing-key", cmdPinSigningKey},
    {"server", cmdServer},
    {"discover", cmdDiscover},
    {"grants", cmdGrants},
    {"request-grant", cmdRequestGrant},
    {"get", cmdGet},
    {"run", cmdRun},
    {"totp", cmdTotp},
    {"clean", cmdClean},
    {"__reap", cmdReap},
    {"secret", cmdSecret},
    {"target", cmdTarget},
    {"identity", cmdIdentity},
    {"auth-method", cmdAuthMethod},
    {"skill", cmdSkill},
    {"version", cmdVersion},
};

}  // namespace

int Run(App& app, Args args) { return Dispatch(app, args, kCommands); }

}  // namespace corv::cli
