// The Client every agent command talks to the service through: it presents
// the right Agent Token to the right origin, and keeps the stored token
// current when the service rotates it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/secret.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"
#include "client/client.h"
#include "tokenstore/store.h"

namespace corv::cli {

inline constexpr const char* kNotEnrolledMessage = "not enrolled — no agent token stored";
inline constexpr const char* kEnrollHint = "corv enroll";
inline constexpr const char* kTokenEnvControlCharacter =
    "CORVANE_TOKEN holds a control character — set it to the agent token alone";
inline constexpr const char* kSplitEnrollmentHint =
    "if this machine was enrolled from a desktop session, run corv there once; it heals a split. "
    "Otherwise: corv enroll";

// The client for the configured API URL. The client writes to app's stderr
// and stores successors through app's store, so app must outlive it. tokenFlag is what
// agentTokenRefusing returned for --token (empty: CORVANE_TOKEN or the
// store); timeoutSeconds is the command's --timeout (0: the default).
ExitOr<std::unique_ptr<client::Client>> newAgentClient(App& app, const Output& out,
                                                       const base::SecretString& tokenFlag,
                                                       std::int64_t timeoutSeconds);

// The same for an explicit base URL. movingPin (only corv server set) skips
// the API-origin check and presents the stored token once, unrotated.
ExitOr<std::unique_ptr<client::Client>> agentClientAt(App& app, const Output& out,
                                                      const std::string& baseURL,
                                                      const base::SecretString& tokenFlag,
                                                      std::int64_t timeoutSeconds, bool movingPin);

// Passes when the stored token may be sent to baseURL's origin; otherwise
// the refusal is reported.
ExitOr<void> checkServerPin(App& app, const Output& out, const tokenstore::Store& store,
                            const std::string& baseURL);

// What the transport calls with a successor token: stores it, or warns that
// it could not. loadedFrom is the rung the presented token came from.
void persistSuccessor(App& app, const tokenstore::Store& store, tokenstore::Mode loadedFrom,
                      const base::SecretString& presented, const base::SecretString& successor,
                      std::int64_t generation);

}  // namespace corv::cli
