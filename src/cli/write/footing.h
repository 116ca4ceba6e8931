// What every write command stands on, and the texts the write commands share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/agent/identity.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"
#include "client/client.h"

namespace corv::cli {

inline constexpr const char* kStdinTokenRefusal =
    "use --token @<file> or CORVANE_TOKEN; stdin is reserved for material";
inline constexpr const char* kTimeoutNegative = "--timeout must not be negative";
inline constexpr const char* kApprovalNotCanonical =
    "--approval requires a canonical Write Approval id";
inline constexpr const char* kAgentWritesNeedPin =
    "Agent writes require a pinned Tenant signing key";
inline constexpr const char* kSigningPinHint =
    "corv pin-signing-key — compare its fingerprint with the owner's unlocked browser";
inline constexpr const char* kBadMethodType =
    "--type must be password, password+totp, api-key, ssh-key, or pgp-key";
inline constexpr const char* kTotpFileRule =
    "password+totp requires --totp-file; other Method types do not accept it";
inline constexpr const char* kBadTotpFile =
    "--totp-file requires a private regular file containing 1–65536 UTF-8 bytes";

// The refusal of a negative --timeout or a malformed --approval, naming the
// flag that is wrong; empty when both are fine.
std::string_view badTimeoutOrApproval(std::int64_t timeoutSeconds, const std::string& approval);

struct WriteFooting {
  AgentIdentity identity;
  std::unique_ptr<client::Client> client;
};

// Resolves the token (a literal --token refused), loads this machine's write
// identity and builds the client, in that order; every failure is reported.
// With noPinMessage set, a machine without a pinned signing key stops there:
// "signing_pin_required", that message, exit 10. A command that reads its
// material on stdin passes stdinTaken, so that the refusal of a literal
// --token does not suggest --token -.
ExitOr<WriteFooting> openWriteFooting(App& app, const Output& out, const std::string& tokenFlag,
                                      std::int64_t timeoutSeconds,
                                      std::string_view noPinMessage = {}, bool stdinTaken = false);

}  // namespace corv::cli
