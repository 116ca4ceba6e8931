// The authenticated client of agent commands, until the shared agent-client
// module replaces this.
#pragma once

#include <cstdint>
#include <memory>

#include "base/secret.h"
#include "cli/app.h"
#include "cli/output.h"
#include "client/client.h"

namespace corv::cli {

struct AgentClient {
  std::unique_ptr<client::Client> client;  // null: code says how the command ends
  int code = 0;
};

AgentClient newAgentClient(App& app, const Output& out, const base::SecretString& tokenFlag,
                           std::int64_t timeoutSeconds);

}  // namespace corv::cli
