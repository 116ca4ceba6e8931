// What the service checks in a Secret version an Agent wrote before it keeps
// it: the wraps go to exactly the recipients the Coverage named, the
// Tenant-key wrap opens, the payload opens under its place, and the writer
// signature verifies through its Grant attestation under the Tenant key.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "model.h"
#include "sealing.h"

namespace corv::testvault {

// One recipient a new version must be wrapped to.
struct WriteRecipient {
  std::string kind;  // "tenant_key" or "principal"
  std::string keyID;
  std::int64_t keyVersion = 0;
  Bytes publicKey;
};

// The version as it arrived: "ciphertext", "signature" (base64) and "wraps".
struct IncomingVersion {
  std::string secretID;
  std::string type;
  std::int64_t version = 0;
  const nlohmann::json* body = nullptr;
};

struct AcceptedVersion {
  Bytes ciphertext;
  Bytes signature;
  std::map<std::string, Bytes> principalWraps;  // by Agent id, kept as received
  base::SecretBytes dek;
  base::SecretBytes value;
  std::string grantID;  // the Grant whose attestation the signature carries
  std::string agentID;  // that attestation's Agent
};

struct Refusal {
  int status = 400;
  std::string code;
  std::string detail;
};

// The checks, in the order the service makes them; the first that fails
// decides the refusal ("wrap_set_mismatch", "key_version_conflict" or
// "validation").
std::variant<AcceptedVersion, Refusal> checkAgentVersion(
    const Tenant& tenant, const std::vector<WriteRecipient>& recipients, const WriteContext& ctx,
    const IncomingVersion& in);

// prefix, "_", 32 characters of a-z and 2-7.
bool isCanonicalID(std::string_view value, std::string_view prefix);

}  // namespace corv::testvault
