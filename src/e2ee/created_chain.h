// The created chain: the assignment by which a Create capability's delegated
// key gives a created Target its Write Grant and its own writer key, and the
// version signature (format 3) made with that key, which carries the
// capability and the assignment so a reader can check Tenant key ->
// capability -> assignment -> version under the pinned key alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/agent_signature.h"
#include "e2ee/bytes.h"
#include "e2ee/creation.h"

namespace corv::e2ee {

inline constexpr std::size_t kMinCreatedGrantSize = 69;
inline constexpr std::size_t kMaxCreatedGrantSize = 640;
inline constexpr std::size_t kMaxCreatedSignatureSize = 2048;

struct CreatedGrant {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  std::string CapabilityID;
  Bytes CapabilityDigest;  // SHA-256 of the capability certificate
  Bytes ManifestDigest;    // SHA-256 of the encoded execution record
  Bytes Nonce;             // the plan's
  std::string GrantID;
  std::string TargetID;
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;
  Bytes AgentPublicKey;
  std::string Access;  // "write" or "supervised-write"
  std::int64_t ExpiresAtMillis = 0;
  Bytes TargetWriterPublicKey;

  // Without requiring it, the writer key must be absent.
  bool valid(bool requireWriterKey) const;
  std::vector<std::string> consentFields() const;
  Bytes Transcript() const;
};

struct IssuedGrant {
  Bytes Assignment;
  base::SecretBytes TargetWriterSeed;
};

base::Result<IssuedGrant> IssueCreatedGrant(ByteView capabilitySeed, ByteView certificate,
                                            ByteView encodedPlan, ByteView encodedExecution);
base::Result<CreatedGrant> ParseCreatedGrant(ByteView assignment);
bool linkGrantToCapability(ByteView certificate, const CreateCapability& c, const CreatedGrant& g);

struct VerifiedGrant {
  CreateCapability Capability;
  CreatedGrant Grant;
};
base::Result<VerifiedGrant> VerifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                               ByteView assignment, std::string_view tenantID,
                                               std::uint32_t tenantKeyVersion);

struct VerifiedCreation {
  CreatePlan Plan;
  CreateExecution Execution;
};
base::Result<VerifiedCreation> VerifyCreation(ByteView signingPublicKey, ByteView certificate,
                                              ByteView assignment, ByteView encodedPlan,
                                              ByteView encodedExecution, std::string_view tenantID,
                                              std::uint32_t tenantKeyVersion);

// HPKE info under which a created Target's writer seed is wrapped.
Bytes createdTargetSeedWrapInfo(ByteView assignment);
bool targetSeedMatches(ByteView seed, const CreatedGrant& g);

base::Result<Bytes> WrapCreatedTargetSeed(ByteView targetWriterSeed, ByteView signingPublicKey,
                                          ByteView certificate, ByteView assignment,
                                          std::string_view tenantID,
                                          std::uint32_t tenantKeyVersion);
base::Result<base::SecretBytes> OpenCreatedTargetSeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView assignment,
    ByteView seedWrap, std::string_view tenantID, std::uint32_t tenantKeyVersion,
    std::string_view grantID, std::string_view agentID, std::int64_t nowMillis);

Bytes CreatedVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                               ByteView assignment, const AgentVersionFields& f);

struct CreatedSignature {
  std::uint32_t IssuerVersion = 0;
  AgentWriteContext Context;
  Bytes Certificate;
  Bytes Assignment;
  Bytes Signature;
  CreateCapability Capability;
  CreatedGrant Grant;
};

base::Result<CreatedSignature> ParseCreatedSignature(ByteView signature);
base::Result<Bytes> SignCreatedVersion(ByteView targetWriterSeed, ByteView certificate,
                                       ByteView assignment, const AgentVersionFields& f);
bool VerifyCreatedVersion(ByteView signingPublicKey, ByteView signature,
                          std::uint32_t expectedIssuerVersion, const AgentVersionFields& f);

}  // namespace corv::e2ee
