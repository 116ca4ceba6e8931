// The vault's state: what the service holds about one Tenant.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"

namespace corv::testvault {

using Bytes = std::vector<std::uint8_t>;

struct TenantKey {
  std::uint32_t version = 0;
  base::SecretBytes encryptionPrivate;  // X25519
  Bytes encryptionPublic;
  base::SecretBytes signingSeed;  // Ed25519
  Bytes signingPublic;
  Bytes link;  // empty for the first version
};

struct Tenant {
  std::string id;
  std::string displayName;
  std::vector<TenantKey> keys;  // keys[i].version == i + 1
  std::uint32_t active = 0;
  int approvalTimeoutMinutes = 10;
};

struct StagedValue {
  std::int64_t version = 0;
  base::SecretBytes value;
  std::string stagedBy;
  base::Time stagedAt;
};

enum class Writer { Tenant, Agent, None };

struct SecretRec {
  std::string id;
  std::string type;
  std::int64_t version = 1;
  base::SecretBytes value;  // for "totp": the raw seed
  bool approvalRequired = false;
  std::optional<base::Time> expiresAt;
  base::Time createdAt;
  Writer writer = Writer::Tenant;
  std::uint32_t signerVersion = 0;  // Tenant writer: key version; 0 = the active one
  std::string kind = "write";
  std::string writerGrantID;  // Agent writer: the write grant it wrote under
  std::string totpAlgorithm = "SHA1";
  int totpDigits = 6;
  int totpPeriod = 30;
  std::optional<StagedValue> staged;
  // The version the next write must claim; 0: version + 1. It survives a
  // discarded candidate, so a version number is never handed out twice.
  std::int64_t nextVersion = 0;
  int pendingKey = -1;  // index into State::generatedKeys while being made
};

struct AuthMethodRec {
  std::string id;
  std::string type;
  std::string envName;
  std::map<std::string, std::string> envNames;
  std::vector<SecretRec> secrets;
};

struct IdentityRec {
  std::string id;
  std::string name;
  std::vector<AuthMethodRec> methods;
};

struct MatcherRec {
  std::string id;
  std::string pattern;
};

struct TargetRec {
  std::string id;
  std::string name;
  std::vector<MatcherRec> matchers;
  std::vector<IdentityRec> identities;
  base::Time createdAt;
};

struct GrantRec {
  std::string id;
  std::string agentID;
  std::string targetID;
  std::string identityID;  // empty: every Identity
  std::string access = "read";
  std::string status = "active";
  std::optional<base::Time> expiresAt;
  std::string keyDelivery = "complete";
  // Every grant carries an attestation; write grants also the delegated
  // writer seed and its wrap to the Agent's key.
  std::uint32_t issuerVersion = 0;
  Bytes attestation;
  base::SecretBytes writerSeed;
  Bytes seedWrap;
  bool supervised = false;     // "supervised-write": each write needs a Write Approval
  bool writeConfirmed = true;  // false: the owner has not confirmed the writer delegation
  // A Grant the Agent holds because it created the Target: the capability
  // certificate, the assignment its delegated key issued, and the Target's
  // writer seed wrapped to the Agent (empty for every other Grant).
  Bytes createdCertificate;
  Bytes createdAssignment;
  Bytes targetSeedWrap;
};

// The owner's Create capability for one Agent: the certificate under the
// Tenant signing key and its delegated seed, wrapped to the Agent.
struct CreateCapabilityRec {
  std::string id;
  std::string mode;                  // "free" or "supervised"
  std::int64_t expiresAtMillis = 0;  // 0: no expiry
  std::uint32_t tenantKeyVersion = 0;
  Bytes certificate;
  base::SecretBytes seed;
  Bytes seedWrap;
  base::Time updatedAt;
};

struct TokenRec {
  std::int64_t generation = 0;
  bool retired = false;
};

struct AgentRec {
  std::string id;
  std::string displayName;
  std::string status = "active";
  Bytes publicKey;
  nlohmann::json fingerprint;              // the client description sent at enrollment
  std::map<std::string, TokenRec> tokens;  // by SHA-256 of the token, hex
  std::int64_t maxGeneration = 0;
  int authenticatedRequests = 0;
  bool rotateNext = false;
  std::optional<base::Time> lastSeen;
  base::SecretBytes privateKey;  // only for writers the vault itself plays
  std::optional<CreateCapabilityRec> createCapability;
};

struct ApprovalRec {
  std::string id;
  std::string agentID;
  std::string targetID;
  std::string identityID;
  std::string methodID;
  std::string grantID;
  std::string state = "pending";
  base::Time createdAt;
  base::Time expiresAt;
  std::optional<base::Time> decidedAt;
  std::optional<base::Time> consumedAt;
  int polls = 0;
};

struct WriteApprovalRec {
  std::string id;
  std::string agentID;
  std::string grantID;
  std::string state = "pending";
  nlohmann::json intent;  // the canonical intent, as echoed
  Bytes creationPlan;     // target_create: the encoded plan approved
  std::string reason;     // why it was denied, when the vault says
  base::Time createdAt;
  base::Time expiresAt;
  std::optional<base::Time> decidedAt;
  std::optional<base::Time> consumedAt;
  int polls = 0;
};

struct DeviceFlowRec {
  std::string deviceCode;
  std::string userCode;
  Bytes publicKey;
  nlohmann::json fingerprint;
  std::string suggestedName;
  base::Time expiresAt;
  int interval = 5;
  std::optional<base::Time> lastPoll;
  std::string state = "pending";  // pending, approved, denied, consumed
  int pendingPolls = 0;
};

struct GrantRequestRec {
  std::string id;
  std::string agentID;
  std::string targetID;
  std::string identityID;
  std::string access;  // empty: read
  std::string note;
  std::string status = "pending";
  std::string keyDelivery;
  std::string grantID;
  std::string grantAccess;
  std::string denyReason;
  base::Time createdAt;
  std::optional<base::Time> decidedAt;
};

struct AutoGrant {
  std::string target;
  std::string identity;
  std::string access = "read";
  std::optional<base::Time> expiresAt;
};

struct State {
  Tenant tenant;
  std::vector<AgentRec> agents;
  std::vector<TargetRec> targets;
  std::vector<GrantRec> grants;
  std::vector<ApprovalRec> approvals;
  std::vector<WriteApprovalRec> writeApprovals;
  std::vector<DeviceFlowRec> deviceFlows;
  std::vector<GrantRequestRec> grantRequests;
  std::set<std::string> enrollmentTokens;  // SHA-256 hex of unused tokens
  std::vector<AutoGrant> enrollmentGrants;
  int rotateEvery = 0;
  int grantsPageSize = 50;
  int deviceInterval = 5;
  int deviceExpiresIn = 900;
  int deviceAutoApproveAfter = -1;
  std::string autoDecision;
  int autoDecisionAfter = -1;
  std::string writeAutoDecision;
  int writeAutoDecisionAfter = -1;
  std::optional<base::Time> quietUntil;
  int nextAgentNumber = 1;
  // Key material made in the background at start (slow protected keys),
  // picked up by the Secrets that wait for it.
  std::shared_future<std::vector<base::Result<base::SecretBytes>>> generatedKeys;
};

// A canonical identifier: prefix, "_", 32 characters of a-z and 2-7.
std::string newID(std::string_view prefix);
// A random bearer credential.
std::string newToken(std::string_view prefix);
std::string tokenHash(std::string_view token);

// Loads a fixture into a fresh state, generating every key.
using KeyGenerator = std::function<base::Result<std::string>(const std::string& type,
                                                             const std::string& passphrase)>;
// With deferKeys, keys marked "generate" are made on one background thread
// (the key libraries are not used from several threads at once) and a
// Secret picks its key up on first use (materialize).
base::Result<State> loadFixture(const nlohmann::json& fixture, base::Time now,
                                const KeyGenerator& generate, bool deferKeys);
base::Status materialize(State& state, SecretRec& secret);

// Key material generated for the state.
base::Status addTenantKey(Tenant& tenant, bool validLink);
// The grant's attestation under the active Tenant key; for a write grant
// also its writer seed (made once) and that seed wrapped to the Agent.
base::Status issueWriterAttestation(const State& state, GrantRec& grant, const AgentRec& agent);
// A Create capability for the Agent under the active Tenant key, with a
// fresh delegated seed wrapped to the Agent's key.
base::Result<CreateCapabilityRec> issueCreateCapability(const State& state, const AgentRec& agent,
                                                        const std::string& mode,
                                                        std::int64_t expiresAtMillis,
                                                        base::Time now);

}  // namespace corv::testvault
