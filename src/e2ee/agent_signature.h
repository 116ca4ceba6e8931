// Agent writer signatures: a Grant attestation by which the Tenant signing
// key vouches for a delegated writer key, and the version signature (format
// 2) made with that writer key and carrying the attestation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::size_t kMaxAttestationSize = 1024;
inline constexpr std::size_t kMinAttestationSize = 69;
inline constexpr std::size_t kMaxAttestationElement = 128;
inline constexpr std::size_t kMaxAgentSignatureSize = 2048;
inline constexpr std::size_t kMinAgentSignatureSize = 72;
inline constexpr std::int64_t kMaxExpiresAtMillis = 253402300799999;  // end of year 9999

inline constexpr std::string_view kAccessRead = "read";
inline constexpr std::string_view kAccessWrite = "write";
inline constexpr std::string_view kAccessSupervisedWrite = "supervised-write";

// Where a version belongs.
struct AgentWriteContext {
  std::string TargetID;
  std::string IdentityID;
  std::string AuthMethodID;

  bool valid() const;
  bool operator==(const AgentWriteContext&) const = default;
};

struct GrantAttestation {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  Bytes TenantPublicKey;
  std::string GrantID;
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;
  Bytes AgentPublicKey;
  std::string TargetID;
  std::string IdentityID;  // empty: every Identity of the Target
  std::string Access;
  std::int64_t ExpiresAtMillis = 0;  // 0: no expiry
  Bytes DelegatedSigningPublicKey;   // empty for read access

  bool valid(bool requireDelegatedKey) const;
  std::vector<std::string> consentFields() const;
  Bytes Transcript() const;
  bool covers(const AgentWriteContext& ctx) const;
  bool writeAccess() const;
};

base::Result<GrantAttestation> ParseGrantAttestation(ByteView certificate);
base::Result<GrantAttestation> VerifyGrantAttestation(ByteView signingPublicKey,
                                                      ByteView certificate,
                                                      std::string_view tenantID,
                                                      std::uint32_t tenantKeyVersion);
base::Result<GrantAttestation> VerifyGrantForWrite(
    ByteView signingPublicKey, ByteView certificate, std::string_view tenantID,
    std::uint32_t tenantKeyVersion, std::string_view grantID, std::string_view agentID,
    ByteView agentPublicKey, const AgentWriteContext& ctx, std::int64_t nowMillis);

// The issuing side (the owner's browser, and the test vault): the
// certificate over a valid attestation, signed by the Tenant signing seed.
base::Result<Bytes> IssueGrantAttestation(ByteView tenantSigningSeed, const GrantAttestation& a);

// HPKE info under which the writer seed is wrapped to the Agent's key.
Bytes seedWrapInfo(ByteView certificate);

base::Result<base::SecretBytes> OpenAgentSigningSeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView seedWrap,
    std::string_view tenantID, std::uint32_t tenantKeyVersion, std::string_view grantID,
    std::string_view agentID, const AgentWriteContext& ctx, std::int64_t nowMillis);

bool signingSeedMatches(ByteView seed, const GrantAttestation& a);

// What an Agent writer signs about one version.
struct AgentVersionFields {
  std::string TenantID;
  std::string SecretID;
  std::string Type;
  std::uint32_t Version = 0;
  Bytes CiphertextDigest;  // SHA-256 of the sealed payload
  AgentWriteContext Context;

  bool valid() const;
};

Bytes AgentVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                             const AgentVersionFields& f);

struct AgentSignature {
  std::uint32_t IssuerVersion = 0;
  AgentWriteContext Context;
  Bytes Certificate;
  Bytes Signature;
};

base::Result<Bytes> SignAgentVersion(ByteView writerSeed, ByteView certificate,
                                     const AgentVersionFields& f);
base::Result<AgentSignature> ParseAgentSignature(ByteView signature);
bool VerifyAgentVersion(ByteView signingPublicKey, ByteView signature,
                        std::uint32_t expectedIssuerVersion, const AgentVersionFields& f);

}  // namespace corv::e2ee
