// One agent command's footing: the Agent Token it presents (from --token,
// CORVANE_TOKEN or the store), the Client that presents it, and, read on
// first use only, what this machine holds of its enrollment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/agent/identity.h"
#include "cli/shell/app.h"
#include "cli/shell/config.h"
#include "cli/shell/output.h"
#include "client/client.h"

namespace corv::cli {

class AgentSession {
 public:
  // Resolves --token as typed (a literal value is told refusal; empty:
  // CORVANE_TOKEN or the store) and builds the client for the configured API
  // URL with the command's --timeout (0: the default). A failure is reported.
  static ExitOr<AgentSession> open(App& app, const Output& out, std::string_view tokenFlag,
                                   std::int64_t timeoutSeconds,
                                   std::string_view refusal = kLiteralTokenRefusal);
  // corv server set: the stored token, presented once and unrotated at
  // baseURL, where the API-origin pin is about to move.
  static ExitOr<AgentSession> openMovingPin(App& app, const Output& out, const std::string& baseURL,
                                            std::int64_t timeoutSeconds);

  App& app() const { return app_; }
  const Output& out() const { return out_; }
  client::Client& client() const { return *client_; }
  // The token presented is an override (--token or CORVANE_TOKEN), not the
  // stored one.
  bool overridden() const { return overridden_; }

  // The Agent key and the pins, loaded on the first call and kept by the
  // session; a failure is reported once and answered again on later calls.
  ExitOr<AgentIdentity*> identity();

 private:
  AgentSession(App& app, const Output& out, std::unique_ptr<client::Client> c, bool overridden)
      : app_(app), out_(out), client_(std::move(c)), overridden_(overridden) {}

  App& app_;
  Output out_;
  std::unique_ptr<client::Client> client_;
  bool overridden_ = false;
  std::optional<ExitOr<AgentIdentity>> identity_;
};

// Loads the identity from the store: the Agent key, the pinned tenant and
// agent ids and the signing pin. A failure is reported through out.
ExitOr<AgentIdentity> agentIdentityFor(App& app, const Output& out);

// The error for a failed read of the tenant or agent id pin.
base::Error pinError(std::string_view label, const base::Error& err);

}  // namespace corv::cli
