// What the service checks in a Secret version an Agent wrote before it keeps
// it: the wraps go to exactly the recipients the Coverage named, the
// Tenant-key wrap opens, the payload opens under its place, and the writer
// signature verifies through its Grant attestation under the Tenant key.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "e2ee/creation.h"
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
  std::string grantID;  // the Grant whose attestation (or assignment) the signature carries
  std::string agentID;  // that Grant's Agent
};

struct Refusal {
  int status = 400;
  std::string code;
  std::string detail;
};

// The checks, in the order the service makes them; the first that fails
// decides the refusal ("wrap_set_mismatch", "key_version_conflict" or
// "validation"). The signature is an Agent one (format 2, through a Grant
// attestation) or, on a Target the Agent created, a created-chain one
// (format 3, through the capability and the assignment).
std::variant<AcceptedVersion, Refusal> checkAgentVersion(
    const Tenant& tenant, const std::vector<WriteRecipient>& recipients, const WriteContext& ctx,
    const IncomingVersion& in);

// One Secret of a Target creation, opened and checked.
struct CreatedVersion {
  std::string secretID;
  std::string type;
  base::SecretBytes totpSeed;             // "totp": the raw seed
  std::optional<AcceptedVersion> sealed;  // every other type
};

struct AcceptedCreation {
  e2ee::CreatePlan plan;
  Bytes assignment;
  Bytes targetSeedWrap;
  std::vector<CreatedVersion> secrets;  // in plan order
};

// The whole creation chain of a "POST /targets" body, checked under the
// Tenant key the capability was issued under: the certificate verifies, the
// plan and the execution record link to it, the assignment binds them
// (VerifyCreation), and each Secret is the planned one, wrapped to exactly
// the Tenant key and the creating Agent, opens, matches its execution digest
// and carries a created-chain signature of this very assignment. The caller
// has made sure that certificate is the Agent's current capability.
std::variant<AcceptedCreation, Refusal> checkCreation(const Tenant& tenant,
                                                      const CreateCapabilityRec& capability,
                                                      const AgentRec& agent,
                                                      const nlohmann::json& body);

// prefix, "_", 32 characters of a-z and 2-7.
bool isCanonicalID(std::string_view value, std::string_view prefix);

}  // namespace corv::testvault
