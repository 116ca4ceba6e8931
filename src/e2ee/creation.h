// Target creation under a Create capability: the capability certificate by
// which the Tenant signing key lets one Agent create a Target, the ids every
// created object derives from it, the name rule, and the creation plan and
// execution record that bind what was created to the capability.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::size_t kMinCapabilitySize = 69;
inline constexpr std::size_t kMaxCapabilitySize = 512;
inline constexpr std::size_t kMaxCapabilityElement = 128;
inline constexpr std::size_t kMaxCreatePlanSize = 8192;
inline constexpr std::size_t kMaxCreateExecutionSize = 512;
inline constexpr std::size_t kMaxCreateMatchers = 16;

inline constexpr std::string_view kModeFree = "free";
inline constexpr std::string_view kModeSupervised = "supervised";

struct CreateCapability {
  std::string TenantID;
  std::uint32_t TenantKeyVersion = 0;
  Bytes TenantPublicKey;
  std::string CapabilityID;
  std::string AgentID;
  std::uint32_t AgentKeyVersion = 0;
  Bytes AgentPublicKey;
  std::string Mode;                  // "free" or "supervised"
  std::int64_t ExpiresAtMillis = 0;  // 0: no expiry
  Bytes DelegatedSigningPublicKey;

  // Without requiring it, the delegated key must be absent.
  bool valid(bool requireDelegatedKey) const;
  std::vector<std::string> consentFields() const;
  Bytes Transcript() const;
};

base::Result<CreateCapability> ParseCreateCapability(ByteView certificate);
base::Result<CreateCapability> VerifyCreateCapability(ByteView signingPublicKey,
                                                      ByteView certificate,
                                                      std::string_view tenantID,
                                                      std::uint32_t tenantKeyVersion);
// The issuing side (the owner's browser, and the test vault).
base::Result<Bytes> IssueCreateCapability(ByteView tenantSigningSeed, const CreateCapability& c);

// HPKE info under which the capability's writer seed is wrapped to the Agent.
Bytes capabilitySeedWrapInfo(ByteView certificate);
bool capabilitySeedMatches(ByteView seed, const CreateCapability& c);

base::Result<base::SecretBytes> OpenCreateCapabilitySeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView seedWrap,
    std::string_view tenantID, std::uint32_t tenantKeyVersion, std::string_view capabilityID,
    std::string_view agentID, std::int64_t nowMillis);

// The id of a created object of kind "tgt", "grant", "idn", "am" or "sec":
// Secrets use their index in the plan, every other kind index 0.
base::Result<std::string> DeriveCreatedID(std::string_view tenantID, std::string_view capabilityID,
                                          ByteView capabilityDigest, std::string_view kind,
                                          ByteView nonce, int index);

// The rule for the names of a created Target and Identity.
bool createName(std::string_view name);

// The Secret types an Auth Method type is created with, in plan order
// (empty for a type that cannot be created).
std::span<const std::string_view> requiredSecretTypes(std::string_view authMethodType);

struct CreatedSecret {
  std::string SecretID;
  std::string Type;
  bool Empty = false;  // created without a value
  std::int64_t ExpiresAtMillis = 0;
  bool ApprovalRequired = false;

  bool operator==(const CreatedSecret&) const = default;
};

struct CreatePlan {
  std::string TenantID;
  std::string CapabilityID;
  Bytes CapabilityDigest;  // SHA-256 of the capability certificate
  Bytes Nonce;             // input to every derived id
  std::string GrantID;
  std::string GrantAccess;  // "write" or "supervised-write"
  std::int64_t GrantExpiresAtMillis = 0;
  std::string TargetID;
  std::string TargetName;
  std::vector<std::string> Matchers;
  std::string IdentityID;
  std::string IdentityName;
  std::string AuthMethodID;
  std::string AuthMethodType;
  std::string EnvName;
  std::vector<CreatedSecret> Secrets;

  bool valid() const;
  // The encoded elements after the label.
  std::vector<std::string> fields() const;
  bool operator==(const CreatePlan&) const = default;
};

base::Result<Bytes> EncodeCreatePlan(const CreatePlan& p);
base::Result<CreatePlan> ParseCreatePlan(ByteView encoded);

struct CreatedCiphertext {
  std::string SecretID;
  Bytes CiphertextDigest;  // SHA-256 of the sealed payload; empty for "totp"

  bool operator==(const CreatedCiphertext&) const = default;
};

struct CreateExecution {
  Bytes PlanDigest;  // SHA-256 of the encoded plan
  std::vector<CreatedCiphertext> Secrets;

  bool valid() const;
  bool operator==(const CreateExecution&) const = default;
};

base::Result<Bytes> EncodeCreateExecution(ByteView planDigest,
                                          std::span<const CreatedCiphertext> secrets);
base::Result<CreateExecution> ParseCreateExecution(ByteView encoded);

// The Grant access a capability of this mode hands out: "write" under a
// free one, "supervised-write" under a supervised one.
bool accessMatchesMode(std::string_view access, std::string_view mode);

bool linkPlanToCapability(ByteView certificate, const CreateCapability& c, const CreatePlan& p);
bool linkExecution(ByteView encodedPlan, const CreatePlan& p, const CreateExecution& e);

}  // namespace corv::e2ee
