// How the vault seals, wraps and signs what it dispenses: every step goes
// through the issuing functions of the e2ee library, in the formats a client
// opens and verifies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "model.h"

namespace corv::testvault {

struct SealedPayload {
  base::SecretBytes dek;
  Bytes ciphertext;  // nonce, ciphertext, tag
};

// A fresh data key and the value sealed under it, bound to its place by
// the payload's associated data.
base::Result<SealedPayload> sealPayload(std::string_view tenantID, std::string_view secretID,
                                        std::int64_t version, std::span<const std::uint8_t> value);

// The data key wrapped to an Agent ("principal", key version 1).
base::Result<Bytes> wrapDataKey(const Bytes& recipientPublicKey, std::string_view tenantID,
                                std::string_view secretID, std::int64_t version,
                                std::string_view agentID, std::span<const std::uint8_t> dek);

// The public half of a key pair nobody keeps.
base::Result<Bytes> strangerPublicKey();

struct VersionFacts {
  std::string tenantID;
  std::string secretID;
  std::int64_t version = 0;
  std::string type;
  Bytes ciphertext;
};

struct WriteContext {
  std::string targetID;
  std::string identityID;
  std::string authMethodID;
};

// Format 1: signed by the Tenant signing key of signerVersion.
base::Result<Bytes> signTenantVersion(std::span<const std::uint8_t> signingSeed,
                                      std::string_view kind, std::uint32_t signerVersion,
                                      const VersionFacts& v);

// Format 2: signed by an Agent's delegated writer key under its attestation.
base::Result<Bytes> signAgentWrittenVersion(std::span<const std::uint8_t> writerSeed,
                                            const Bytes& attestation, const VersionFacts& v,
                                            const WriteContext& ctx);

}  // namespace corv::testvault
