// What a retrieval or a write needs to know about this machine's enrollment.
// Opening a retrieval reads it; following the signing pin moves its pin.
#pragma once

#include <optional>
#include <string>

#include "base/secret.h"
#include "tokenstore/store.h"

namespace corv::cli {

struct AgentIdentity {
  std::string tenantID;
  std::string agentID;
  base::SecretBytes key;                      // the Agent's X25519 private key
  std::optional<tokenstore::SigningPin> pin;  // none: nothing pinned
  // Why following the signing links failed; empty when they were not
  // followed or led where they had to.
  std::string chain;
  std::string configDir;
};

}  // namespace corv::cli
