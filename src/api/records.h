// The service's request and answer records with their JSON keys. Field types
// follow the keys' presence rules (see record.h): plain fields are always
// present, std::optional keys may be absent, Nullable keys are null when
// empty. Enumerations are plain strings: values this client does not know are
// carried through unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/record.h"
#include "base/timefmt.h"

namespace corv::api {

namespace secret_type {
// Wire values for a secret's type. Secret.type and the other SecretType fields are plain strings
// copied as sent, so matching against these is by exact text and unknown types still decode.
inline constexpr const char* kPassword = "password";
inline constexpr const char* kTotp = "totp";
inline constexpr const char* kAPIKey = "api-key";
inline constexpr const char* kSSHKey = "ssh-key";
inline constexpr const char* kPGPKey = "pgp-key";
// passphrase appears only in this list, not in auth_method_type.
inline constexpr const char* kPassphrase = "passphrase";
}  // namespace secret_type

namespace auth_method_type {
// The first five values are spelled the same as the secret types, but they fill the AuthMethodType
// fields, which are separate strings.
inline constexpr const char* kPassword = "password";
inline constexpr const char* kAPIKey = "api-key";
inline constexpr const char* kTotp = "totp";
inline constexpr const char* kSSHKey = "ssh-key";
inline constexpr const char* kPGPKey = "pgp-key";
// A combined method type; the plus sign is part of the wire text, and no secret type has this
// value.
inline constexpr const char* kPasswordTotp = "password+totp";
}  // namespace auth_method_type

namespace grant_access {
// Values for the GrantAccess fields. Those fields are optional, so an unset access is left out of
// a written record instead of being sent as an empty string.
inline constexpr const char* kRead = "read";
inline constexpr const char* kWrite = "write";
}  // namespace grant_access

namespace wrap_recipient_kind {
// Values for Wrap.recipientKind and Recipient.kind.
inline constexpr const char* kPrincipal = "principal";
inline constexpr const char* kTenantKey = "tenant_key";
}  // namespace wrap_recipient_kind

namespace retrieval_approval_state {
// The values of RetrievalApproval.state; RetrievalApprovalPending.state is read the same way, as
// an unchecked string.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kConsumed = "consumed";
}  // namespace retrieval_approval_state

namespace grant_request_status {
// Values of GrantRequest.status.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kDenied = "denied";
}  // namespace grant_request_status

namespace grant_request_key_delivery {
// Values of GrantRequest.keyDelivery, which is optional and so may be absent from a request that
// has a status.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kLocked = "locked";
}  // namespace grant_request_key_delivery

namespace create_capability_mode {
// Values of CreateCapabilityState.mode.
inline constexpr const char* kFree = "free";
inline constexpr const char* kSupervised = "supervised";
}  // namespace create_capability_mode

// ---- shared pieces ----

struct Wrap {
  std::string blob;
  std::string recipientKeyId;
  std::int64_t recipientKeyVersion = 0;
  std::string recipientKind;  // WrapRecipientKind
};
// v is the record reader or writer. The order of these calls is the order keys are written;
// reading looks each key up on its own, so a key not listed here is skipped on read and not
// reproduced on write.
template <typename V>
void describe(V& v, Wrap& r) {
  v("blob", r.blob);
  v("recipient_key_id", r.recipientKeyId);
  v("recipient_key_version", r.recipientKeyVersion);
  v("recipient_kind", r.recipientKind);
}

// keyPin is the one optional member: it is omitted from output when unset and reset by a null on
// read.
struct Recipient {
  std::string keyId;
  std::optional<std::string> keyPin;
  std::int64_t keyVersion = 0;
  std::string kind;  // WrapRecipientKind
  std::string publicKey;
};
template <typename V>
void describe(V& v, Recipient& r) {
  v("key_id", r.keyId);
  v("key_pin", r.keyPin);
  v("key_version", r.keyVersion);
  v("kind", r.kind);
  v("public_key", r.publicKey);
}

// The client installation (not a key).
struct Fingerprint {
  // All three are optional, so an unset Fingerprint writes as {}. The enrollment request bodies
  // hold it as a plain member, so that {} is still sent.
  std::optional<std::string> cliVersion;
  std::optional<std::string> hostname;
  std::optional<std::string> os;
};
template <typename V>
void describe(V& v, Fingerprint& r) {
  v("cli_version", r.cliVersion);
  v("hostname", r.hostname);
  v("os", r.os);
}

// Both strings are plain, so a missing key decodes as an empty id or name without error.
struct IdName {
  std::string id;
  std::string name;
};
template <typename V>
void describe(V& v, IdName& r) {
  v("id", r.id);
  v("name", r.name);
}

struct AuthMethodRef {
  std::string id;
  std::string type;  // AuthMethodType
};
template <typename V>
void describe(V& v, AuthMethodRef& r) {
  v("id", r.id);
  v("type", r.type);
}

// display_name is written before id, following the describe order.
struct AgentRef {
  std::string displayName;
  std::string id;
};
template <typename V>
void describe(V& v, AgentRef& r) {
  v("display_name", r.displayName);
  v("id", r.id);
}

// ---- answer records ----

struct ObservedOrigin {
  // Only ip is plain. The seen times are optional and, when set, are written as RFC 3339 text with
  // fractional seconds.
  std::optional<std::string> asn;
  std::optional<base::Time> firstSeenAt;
  std::string ip;
  std::optional<base::Time> lastSeenAt;
};
template <typename V>
void describe(V& v, ObservedOrigin& r) {
  v("asn", r.asn);
  v("first_seen_at", r.firstSeenAt);
  v("ip", r.ip);
  v("last_seen_at", r.lastSeenAt);
}

// certificate is base64 text on the wire. A value that is not standard base64 makes the whole
// record fail to decode, not just this field.
struct CreateCapabilityState {
  std::optional<std::string> capabilityId;
  std::optional<Bytes> certificate;
  std::optional<base::Time> expiresAt;
  std::string mode;  // CreateCapabilityStateMode
  std::optional<std::int64_t> tenantKeyVersion;
  std::optional<base::Time> updatedAt;
};
template <typename V>
void describe(V& v, CreateCapabilityState& r) {
  v("capability_id", r.capabilityId);
  v("certificate", r.certificate);
  v("expires_at", r.expiresAt);
  v("mode", r.mode);
  v("tenant_key_version", r.tenantKeyVersion);
  v("updated_at", r.updatedAt);
}

// Nested records are read with the same rules as the outer one, and the first field error anywhere
// inside stops the reader and fails the enclosing decode.
struct Agent {
  std::optional<CreateCapabilityState> createCapability;
  std::string displayName;
  std::optional<Fingerprint> fingerprint;
  std::string id;
  std::optional<std::string> keyPin;
  std::optional<std::int64_t> keyVersion;
  std::optional<base::Time> lastSeenAt;
  // A null element inside this list becomes a default ObservedOrigin rather than being dropped, so
  // the list length matches the document.
  std::optional<std::vector<ObservedOrigin>> observedOrigins;
  std::optional<std::string> publicKey;
  std::string status;  // AgentStatus
  std::optional<std::string> statusReason;
};
template <typename V>
void describe(V& v, Agent& r) {
  v("create_capability", r.createCapability);
  v("display_name", r.displayName);
  v("fingerprint", r.fingerprint);
  v("id", r.id);
  v("key_pin", r.keyPin);
  v("key_version", r.keyVersion);
  v("last_seen_at", r.lastSeenAt);
  v("observed_origins", r.observedOrigins);
  v("public_key", r.publicKey);
  v("status", r.status);
  v("status_reason", r.statusReason);
}

// Only id, status and target are plain; access, expiry and identity may be absent.
struct AgentGrant {
  std::optional<std::string> access;  // GrantAccess
  std::optional<base::Time> expiresAt;
  std::string id;
  std::optional<std::string> identity;
  std::string status;  // AgentGrantStatus
  std::string target;
};
template <typename V>
void describe(V& v, AgentGrant& r) {
  v("access", r.access);
  v("expires_at", r.expiresAt);
  v("id", r.id);
  v("identity", r.identity);
  v("status", r.status);
  v("target", r.target);
}

// nextCursor is Nullable, so a written page always has next_cursor, as null when unset; a null on
// read resets it.
struct AgentGrantPage {
  std::vector<AgentGrant> items;
  Nullable<std::string> nextCursor;
};
template <typename V>
void describe(V& v, AgentGrantPage& r) {
  v("items", r.items);
  v("next_cursor", r.nextCursor);
}

// digits and period are plain integers: an absent key leaves 0, and a whole float such as 6.0 is
// read as 6.
struct SecretTotpParams {
  std::string algorithm;  // SecretTotpParamsAlgorithm
  std::int64_t digits = 0;
  std::int64_t period = 0;
};
template <typename V>
void describe(V& v, SecretTotpParams& r) {
  v("algorithm", r.algorithm);
  v("digits", r.digits);
  v("period", r.period);
}

// createdAt is plain, so a missing created_at leaves a default base::Time that is still written
// out on encode.
struct Secret {
  bool approvalRequired = false;
  base::Time createdAt{};
  std::optional<std::string> createdBy;
  std::optional<std::string> createdByName;
  std::optional<base::Time> deletedAt;
  std::optional<std::string> deletedBy;
  std::optional<std::string> deletedByName;
  std::optional<base::Time> expiresAt;
  std::string id;
  std::optional<std::int64_t> nextVersion;
  std::optional<base::Time> restorableUntil;
  std::optional<base::Time> rotatedAt;
  std::optional<base::Time> stagedAt;
  std::optional<std::string> stagedBy;
  std::optional<std::string> stagedByName;
  std::optional<base::Time> stagedExpiresAt;
  std::optional<std::int64_t> stagedVersion;
  // totpParams is optional; when present, each of its three members is plain and always written.
  std::optional<SecretTotpParams> totpParams;
  std::string type;  // SecretType
  std::int64_t version = 0;
};
template <typename V>
void describe(V& v, Secret& r) {
  v("approval_required", r.approvalRequired);
  v("created_at", r.createdAt);
  v("created_by", r.createdBy);
  v("created_by_name", r.createdByName);
  v("deleted_at", r.deletedAt);
  v("deleted_by", r.deletedBy);
  v("deleted_by_name", r.deletedByName);
  v("expires_at", r.expiresAt);
  v("id", r.id);
  v("next_version", r.nextVersion);
  v("restorable_until", r.restorableUntil);
  v("rotated_at", r.rotatedAt);
  v("staged_at", r.stagedAt);
  v("staged_by", r.stagedBy);
  v("staged_by_name", r.stagedByName);
  v("staged_expires_at", r.stagedExpiresAt);
  v("staged_version", r.stagedVersion);
  v("totp_params", r.totpParams);
  v("type", r.type);
  v("version", r.version);
}

struct AuthMethod {
  std::optional<std::string> createdBy;
  std::optional<std::string> createdByName;
  std::optional<base::Time> deletedAt;
  std::optional<std::string> deletedBy;
  std::optional<std::string> deletedByName;
  std::optional<std::string> envName;
  // envNames is written with keys in byte order. For example, keys B and a come out as B then a,
  // since uppercase letters sort before lowercase ones.
  std::optional<std::map<std::string, std::string>> envNames;
  std::string id;
  std::optional<base::Time> restorableUntil;
  // secrets is a plain list, so it is written as [] when empty, and an absent or null key leaves
  // it empty on read.
  std::vector<Secret> secrets;
  std::string type;  // AuthMethodType
};
template <typename V>
void describe(V& v, AuthMethod& r) {
  v("created_by", r.createdBy);
  v("created_by_name", r.createdByName);
  v("deleted_at", r.deletedAt);
  v("deleted_by", r.deletedBy);
  v("deleted_by_name", r.deletedByName);
  v("env_name", r.envName);
  v("env_names", r.envNames);
  v("id", r.id);
  v("restorable_until", r.restorableUntil);
  v("secrets", r.secrets);
  v("type", r.type);
}

// Identities hold auth methods, which hold secrets. All three lists are plain and read element by
// element.
struct Identity {
  std::vector<AuthMethod> authMethods;
  std::optional<std::string> createdBy;
  std::optional<std::string> createdByName;
  std::optional<base::Time> deletedAt;
  std::optional<std::string> deletedBy;
  std::optional<std::string> deletedByName;
  std::string id;
  std::string name;
  std::optional<base::Time> restorableUntil;
};
template <typename V>
void describe(V& v, Identity& r) {
  v("auth_methods", r.authMethods);
  v("created_by", r.createdBy);
  v("created_by_name", r.createdByName);
  v("deleted_at", r.deletedAt);
  v("deleted_by", r.deletedBy);
  v("deleted_by_name", r.deletedByName);
  v("id", r.id);
  v("name", r.name);
  v("restorable_until", r.restorableUntil);
}

struct Matcher {
  std::string id;
  std::string pattern;
};
template <typename V>
void describe(V& v, Matcher& r) {
  v("id", r.id);
  v("pattern", r.pattern);
}

// matchers and identities are plain lists and so are always written, as [] when empty.
struct Target {
  base::Time createdAt{};
  std::optional<base::Time> deletedAt;
  std::optional<std::string> deletedBy;
  std::optional<std::string> deletedByName;
  std::string id;
  std::vector<Identity> identities;
  std::vector<Matcher> matchers;
  std::string name;
  std::optional<base::Time> restorableUntil;
};
template <typename V>
void describe(V& v, Target& r) {
  v("created_at", r.createdAt);
  v("deleted_at", r.deletedAt);
  v("deleted_by", r.deletedBy);
  v("deleted_by_name", r.deletedByName);
  v("id", r.id);
  v("identities", r.identities);
  v("matchers", r.matchers);
  v("name", r.name);
  v("restorable_until", r.restorableUntil);
}

// Only display_name is plain; id may be missing.
struct EnrollmentTenant {
  std::string displayName;
  std::optional<std::string> id;
};
template <typename V>
void describe(V& v, EnrollmentTenant& r) {
  v("display_name", r.displayName);
  v("id", r.id);
}

// agent and tenant are plain nested records, so an absent key leaves them default-constructed
// rather than failing.
struct EnrollmentSuccess {
  Agent agent;
  std::string agentToken;
  EnrollmentTenant tenant;
};
template <typename V>
void describe(V& v, EnrollmentSuccess& r) {
  v("agent", r.agent);
  v("agent_token", r.agentToken);
  v("tenant", r.tenant);
}

// access and grantAccess are separate optional keys, and nothing here relates them. agentId,
// targetId and target are plain.
struct GrantRequest {
  std::optional<std::string> access;  // GrantAccess
  std::optional<AgentRef> agent;
  std::string agentId;
  base::Time createdAt{};
  std::optional<base::Time> decidedAt;
  std::optional<std::string> decidedBy;
  std::optional<std::string> denyReason;
  std::optional<std::string> grantAccess;  // GrantAccess
  std::optional<base::Time> grantExpiresAt;
  std::optional<std::string> grantId;
  std::string id;
  std::optional<std::string> identity;
  std::optional<std::string> identityId;
  std::optional<std::string> keyDelivery;  // GrantRequestKeyDelivery
  std::optional<std::string> note;
  std::string status;  // GrantRequestStatus
  std::string target;
  std::string targetId;
};
template <typename V>
void describe(V& v, GrantRequest& r) {
  v("access", r.access);
  v("agent", r.agent);
  v("agent_id", r.agentId);
  v("created_at", r.createdAt);
  v("decided_at", r.decidedAt);
  v("decided_by", r.decidedBy);
  v("deny_reason", r.denyReason);
  v("grant_access", r.grantAccess);
  v("grant_expires_at", r.grantExpiresAt);
  v("grant_id", r.grantId);
  v("id", r.id);
  v("identity", r.identity);
  v("identity_id", r.identityId);
  v("key_delivery", r.keyDelivery);
  v("note", r.note);
  v("status", r.status);
  v("target", r.target);
  v("target_id", r.targetId);
}

// Both members are full Secret records. A value that is neither null nor an object fails the
// decode.
struct KeyPairResult {
  Secret key;
  Secret passphrase;
};
template <typename V>
void describe(V& v, KeyPairResult& r) {
  v("key", r.key);
  v("passphrase", r.passphrase);
}

// expiresAt is plain, so it is always written and a missing key leaves a default time.
struct RetrievalApprovalPending {
  std::string approvalId;
  base::Time expiresAt{};
  std::string state;  // RetrievalApprovalPendingState
};
template <typename V>
void describe(V& v, RetrievalApprovalPending& r) {
  v("approval_id", r.approvalId);
  v("expires_at", r.expiresAt);
  v("state", r.state);
}

// The keys carry a _7d suffix; both counters stay 0 when absent.
struct ApprovalPattern {
  std::int64_t approvals7d = 0;
  std::int64_t denials7d = 0;
  std::optional<base::Time> lastDecidedAt;
};
template <typename V>
void describe(V& v, ApprovalPattern& r) {
  v("approvals_7d", r.approvals7d);
  v("denials_7d", r.denials7d);
  v("last_decided_at", r.lastDecidedAt);
}

struct SecretRef {
  std::string id;
  std::string type;  // SecretType
};
template <typename V>
void describe(V& v, SecretRef& r) {
  v("id", r.id);
  v("type", r.type);
}

// Only expiresAt, id, kind and state are plain. Every reference to agent, auth method, identity,
// target and secrets may be absent.
struct RetrievalApproval {
  std::optional<AgentRef> agent;
  std::optional<AuthMethodRef> authMethod;
  std::optional<base::Time> consumedAt;
  std::optional<base::Time> createdAt;
  std::optional<base::Time> decidedAt;
  std::optional<std::string> decidedBy;
  base::Time expiresAt{};
  std::optional<std::string> grantId;
  std::string id;
  std::optional<IdName> identity;
  std::string kind;  // RetrievalApprovalKind
  std::optional<ApprovalPattern> pattern;
  std::optional<std::string> reason;  // RetrievalApprovalReason
  std::optional<std::vector<SecretRef>> secrets;
  std::string state;  // RetrievalApprovalState
  std::optional<IdName> target;
};
template <typename V>
void describe(V& v, RetrievalApproval& r) {
  v("agent", r.agent);
  v("auth_method", r.authMethod);
  v("consumed_at", r.consumedAt);
  v("created_at", r.createdAt);
  v("decided_at", r.decidedAt);
  v("decided_by", r.decidedBy);
  v("expires_at", r.expiresAt);
  v("grant_id", r.grantId);
  v("id", r.id);
  v("identity", r.identity);
  v("kind", r.kind);
  v("pattern", r.pattern);
  v("reason", r.reason);
  v("secrets", r.secrets);
  v("state", r.state);
  v("target", r.target);
}

// empty is an optional boolean: a number such as 0 in its place fails the decode rather than being
// read as false.
struct RetrievalSecretMeta {
  std::optional<bool> empty;
  std::optional<std::string> envName;
  std::optional<base::Time> expiresAt;
  std::optional<std::int64_t> nextVersion;
  std::string secretId;
  std::optional<base::Time> stagedAt;
  std::optional<std::string> stagedBy;
  std::optional<std::int64_t> stagedVersion;
  std::int64_t version = 0;
};
template <typename V>
void describe(V& v, RetrievalSecretMeta& r) {
  v("empty", r.empty);
  v("env_name", r.envName);
  v("expires_at", r.expiresAt);
  v("next_version", r.nextVersion);
  v("secret_id", r.secretId);
  v("staged_at", r.stagedAt);
  v("staged_by", r.stagedBy);
  v("staged_version", r.stagedVersion);
  v("version", r.version);
}

// The per-type entries of a retrieval stay undecoded; opening a retrieval
// reads them.
using Retrieval_Secrets_AdditionalProperties = RawJSON;
using Retrieval_Staged_AdditionalProperties = RawJSON;

// secretMeta and secrets are plain maps keyed by the document's object keys, and on write they
// come out in byte order of those keys. staged and stagedMeta are optional maps of the same shape.
struct Retrieval {
  AuthMethodRef authMethod;
  std::string grantId;
  IdName identity;
  std::map<std::string, RetrievalSecretMeta> secretMeta;
  // Each secrets value is kept as compact JSON text. A null entry is kept as the text null and
  // written back as null instead of being dropped.
  std::map<std::string, Retrieval_Secrets_AdditionalProperties> secrets;
  std::optional<std::map<std::string, Retrieval_Staged_AdditionalProperties>> staged;
  std::optional<std::map<std::string, RetrievalSecretMeta>> stagedMeta;
  IdName target;
};
template <typename V>
void describe(V& v, Retrieval& r) {
  v("auth_method", r.authMethod);
  v("grant_id", r.grantId);
  v("identity", r.identity);
  v("secret_meta", r.secretMeta);
  v("secrets", r.secrets);
  v("staged", r.staged);
  v("staged_meta", r.stagedMeta);
  v("target", r.target);
}

// active stays false when the key is missing.
struct TenantSigningKey {
  bool active = false;
  std::int64_t keyVersion = 0;
  std::optional<std::string> signingLink;
  std::string signingPublicKey;
  std::string tenantPublicKey;
};
template <typename V>
void describe(V& v, TenantSigningKey& r) {
  v("active", r.active);
  v("key_version", r.keyVersion);
  v("signing_link", r.signingLink);
  v("signing_public_key", r.signingPublicKey);
  v("tenant_public_key", r.tenantPublicKey);
}

// The answer of GetVaultSigningKeys.
struct SigningKeysAnswer {
  // An absent or null signing_keys leaves the list empty rather than failing.
  std::vector<TenantSigningKey> signingKeys;
};
template <typename V>
void describe(V& v, SigningKeysAnswer& r) {
  v("signing_keys", r.signingKeys);
}

// deletedAt and restorableUntil are plain times and always written; grantsRevoked may be absent.
struct VaultDeletion {
  base::Time deletedAt{};
  std::optional<std::int64_t> grantsRevoked;
  std::string id;
  base::Time restorableUntil{};
};
template <typename V>
void describe(V& v, VaultDeletion& r) {
  v("deleted_at", r.deletedAt);
  v("grants_revoked", r.grantsRevoked);
  v("id", r.id);
  v("restorable_until", r.restorableUntil);
}

// A null entry in secret_types becomes an empty string in secretTypes.
struct DiscoveryAuthMethod {
  std::optional<std::string> id;
  std::vector<std::string> secretTypes;  // SecretType
  std::string type;                      // AuthMethodType
};
template <typename V>
void describe(V& v, DiscoveryAuthMethod& r) {
  v("id", r.id);
  v("secret_types", r.secretTypes);
  v("type", r.type);
}

// Every member is optional, so an identity may arrive with no name, id or methods.
struct DiscoveryIdentity {
  std::optional<std::vector<DiscoveryAuthMethod>> authMethods;
  std::optional<std::string> id;
  std::optional<std::string> name;
};
template <typename V>
void describe(V& v, DiscoveryIdentity& r) {
  v("auth_methods", r.authMethods);
  v("id", r.id);
  v("name", r.name);
}

struct DiscoveryTarget {
  std::optional<std::string> id;
  std::string name;
};
template <typename V>
void describe(V& v, DiscoveryTarget& r) {
  v("id", r.id);
  v("name", r.name);
}

// granted is plain, so a missing key reads as false. identities is optional and stays absent, not
// empty, when its key is missing.
struct DiscoveryMatch {
  bool granted = false;
  std::optional<std::string> hint;
  std::optional<std::vector<DiscoveryIdentity>> identities;
  DiscoveryTarget target;
};
template <typename V>
void describe(V& v, DiscoveryMatch& r) {
  v("granted", r.granted);
  v("hint", r.hint);
  v("identities", r.identities);
  v("target", r.target);
}

// ---- answers of the read operations ----

struct DeviceFlowStart {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::int64_t interval = 0;   // seconds
  std::int64_t expiresIn = 0;  // seconds
};
// Keys are written in this order, not alphabetically: device_code, user_code, verification_uri,
// interval, expires_in.
template <typename V>
void describe(V& v, DeviceFlowStart& r) {
  v("device_code", r.deviceCode);
  v("user_code", r.userCode);
  v("verification_uri", r.verificationUri);
  v("interval", r.interval);
  v("expires_in", r.expiresIn);
}

// All three are plain; a missing expires_in leaves 0.
struct TotpCodeResult {
  std::string code;
  std::int64_t expiresIn = 0;  // seconds the code stays valid
  std::string grantId;
};
template <typename V>
void describe(V& v, TotpCodeResult& r) {
  v("code", r.code);
  v("expires_in", r.expiresIn);
  v("grant_id", r.grantId);
}

struct AgentSelfTenant {
  std::string id;
  std::string displayName;
};
// id is written before display_name here, the reverse of EnrollmentTenant and AgentRef.
template <typename V>
void describe(V& v, AgentSelfTenant& r) {
  v("id", r.id);
  v("display_name", r.displayName);
}

struct AgentSelf {
  // Both members are plain nested records, so a missing key leaves a default Agent or tenant.
  Agent agent;
  AgentSelfTenant tenant;
};
template <typename V>
void describe(V& v, AgentSelf& r) {
  v("agent", r.agent);
  v("tenant", r.tenant);
}

struct Discovery {
  std::vector<DiscoveryMatch> matches;
};
template <typename V>
void describe(V& v, Discovery& r) {
  v("matches", r.matches);
}

// ---- request records ----

struct PostAgentEnrollmentDevicePollJSONRequestBody {
  // Request bodies are written with the same rules: a plain member such as deviceCode is sent even
  // when empty.
  std::string deviceCode;
};
template <typename V>
void describe(V& v, PostAgentEnrollmentDevicePollJSONRequestBody& r) {
  v("device_code", r.deviceCode);
}

// Both members are optional, so a patch sends only what is set; with neither set, it encodes as
// {}.
struct PatchSecretsSecJSONRequestBody {
  std::optional<bool> approvalRequired;
  std::optional<base::Time> expiresAt;
};
template <typename V>
void describe(V& v, PatchSecretsSecJSONRequestBody& r) {
  v("approval_required", r.approvalRequired);
  v("expires_at", r.expiresAt);
}

// fingerprint is plain, so it is sent as {} when none of its members is set; suggested_name is
// left out when unset.
struct PostAgentEnrollmentDeviceJSONRequestBody {
  Fingerprint fingerprint;
  std::string publicKey;
  std::optional<std::string> suggestedName;
};
template <typename V>
void describe(V& v, PostAgentEnrollmentDeviceJSONRequestBody& r) {
  v("fingerprint", r.fingerprint);
  v("public_key", r.publicKey);
  v("suggested_name", r.suggestedName);
}

// enrollmentToken, fingerprint and publicKey are all plain and so always sent.
struct PostAgentEnrollmentExchangeJSONRequestBody {
  std::string enrollmentToken;
  Fingerprint fingerprint;
  std::string publicKey;
};
template <typename V>
void describe(V& v, PostAgentEnrollmentExchangeJSONRequestBody& r) {
  v("enrollment_token", r.enrollmentToken);
  v("fingerprint", r.fingerprint);
  v("public_key", r.publicKey);
}

// note is plain and sent as an empty string when unset, while access and identity are left out.
struct PostGrantRequestsJSONRequestBody {
  std::optional<std::string> access;  // GrantAccess
  std::optional<std::string> identity;
  std::string note;
  std::string target;
};
template <typename V>
void describe(V& v, PostGrantRequestsJSONRequestBody& r) {
  v("access", r.access);
  v("identity", r.identity);
  v("note", r.note);
  v("target", r.target);
}

// minValidity is an optional integer; when unset, the min_validity key is not sent at all.
struct PostTotpCodesJSONRequestBody {
  std::optional<std::string> approvalId;
  std::optional<std::string> identity;
  std::optional<std::int64_t> minValidity;
  std::optional<std::vector<std::string>> secretTypes;
  std::string target;
};
template <typename V>
void describe(V& v, PostTotpCodesJSONRequestBody& r) {
  v("approval_id", r.approvalId);
  v("identity", r.identity);
  v("min_validity", r.minValidity);
  v("secret_types", r.secretTypes);
  v("target", r.target);
}

// Every member except empty is plain; wraps is sent as [] when it holds none.
struct KeyPairVersion {
  std::string ciphertext;
  std::optional<bool> empty;
  std::string secretId;
  std::string signature;
  std::int64_t version = 0;
  std::vector<Wrap> wraps;
};
template <typename V>
void describe(V& v, KeyPairVersion& r) {
  v("ciphertext", r.ciphertext);
  v("empty", r.empty);
  v("secret_id", r.secretId);
  v("signature", r.signature);
  v("version", r.version);
  v("wraps", r.wraps);
}

// key and passphrase are always sent; passphraseBase is sent only when set.
struct KeyPairWrite {
  std::optional<std::string> approvalId;
  std::optional<bool> approvalRequired;
  std::optional<base::Time> expiresAt;
  KeyPairVersion key;
  KeyPairVersion passphrase;
  std::optional<KeyPairVersion> passphraseBase;
};
template <typename V>
void describe(V& v, KeyPairWrite& r) {
  v("approval_id", r.approvalId);
  v("approval_required", r.approvalRequired);
  v("expires_at", r.expiresAt);
  v("key", r.key);
  v("passphrase", r.passphrase);
  v("passphrase_base", r.passphraseBase);
}

// staged is an optional boolean, so false and unset differ on the wire: false is sent, while unset
// is omitted.
struct PostRetrievalsJSONRequestBody {
  std::optional<std::string> approvalId;
  std::optional<std::string> identity;
  std::optional<std::string> method;
  std::optional<std::int64_t> minValidity;
  std::optional<std::vector<std::string>> secretTypes;
  std::optional<bool> staged;
  std::string target;
};
template <typename V>
void describe(V& v, PostRetrievalsJSONRequestBody& r) {
  v("approval_id", r.approvalId);
  v("identity", r.identity);
  v("method", r.method);
  v("min_validity", r.minValidity);
  v("secret_types", r.secretTypes);
  v("staged", r.staged);
  v("target", r.target);
}

// version is plain and sent as 0 when unset. ciphertext, signature, value and wraps are each
// optional and sent only when set.
struct StageSecretRequest {
  std::optional<std::string> approvalId;
  std::optional<std::string> ciphertext;
  std::optional<base::Time> expiresAt;
  std::optional<std::string> signature;
  std::optional<std::string> value;
  std::int64_t version = 0;
  std::optional<std::vector<Wrap>> wraps;
};
template <typename V>
void describe(V& v, StageSecretRequest& r) {
  v("approval_id", r.approvalId);
  v("ciphertext", r.ciphertext);
  v("expires_at", r.expiresAt);
  v("signature", r.signature);
  v("value", r.value);
  v("version", r.version);
  v("wraps", r.wraps);
}

// Unlike SecretTotpParams, all three members are optional here, so a request may set only some of
// them.
struct PostAuthMethodsAmSecretsJSONBodyTotpParams {
  std::optional<std::string> algorithm;  // PostAuthMethodsAmSecretsJSONBodyTotpParamsAlgorithm
  std::optional<std::int64_t> digits;
  std::optional<std::int64_t> period;
};
template <typename V>
void describe(V& v, PostAuthMethodsAmSecretsJSONBodyTotpParams& r) {
  v("algorithm", r.algorithm);
  v("digits", r.digits);
  v("period", r.period);
}

// type is the only plain member and is always sent; the rest appear only when set.
struct PostAuthMethodsAmSecretsJSONRequestBody {
  std::optional<std::string> approvalId;
  std::optional<bool> approvalRequired;
  std::optional<std::string> ciphertext;
  std::optional<base::Time> expiresAt;
  std::optional<std::string> secretId;
  std::optional<std::string> signature;
  std::optional<PostAuthMethodsAmSecretsJSONBodyTotpParams> totpParams;
  std::string type;  // SecretType
  std::optional<std::string> value;
  std::optional<std::vector<Wrap>> wraps;
};
template <typename V>
void describe(V& v, PostAuthMethodsAmSecretsJSONRequestBody& r) {
  v("approval_id", r.approvalId);
  v("approval_required", r.approvalRequired);
  v("ciphertext", r.ciphertext);
  v("expires_at", r.expiresAt);
  v("secret_id", r.secretId);
  v("signature", r.signature);
  v("totp_params", r.totpParams);
  v("type", r.type);
  v("value", r.value);
  v("wraps", r.wraps);
}

}  // namespace corv::api
