// The enrollment as this machine holds it: the Agent key's fingerprint and
// the advice for a token whose key is missing.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tokenstore/store.h"

namespace corv::cli {

struct AgentKeyFingerprint {
  std::string fingerprint;
  tokenstore::Mode mode = tokenstore::Mode::File;
  std::vector<std::string> warnings;
};

// Loads the stored Agent key, derives its public half and fingerprints it.
base::Result<AgentKeyFingerprint> agentKeyFingerprint(const tokenstore::Store& store);

// The advice that goes before "corv enroll" when the token sits in a file
// and the keychain has no token: a desktop session may still hold the rest.
std::string splitHealPrefix(const tokenstore::Store& store);

}  // namespace corv::cli
