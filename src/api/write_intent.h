// What an Agent means to write, posted before anything is fetched, encrypted
// or sent (a write intent), and the service's Write Approval of it.
//
// The service echoes its canonical intent back and the client proceeds only
// when it agrees with what it planned, so the intent is read strictly: a key
// no record declares is an error at every level, and each act admits only
// its own keys. Encoding follows the act: the secret acts and target creation
// write every field (empty ones left out), graph and delete acts the request
// object of the act plus the context the service echoed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/record.h"
#include "api/wire.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace corv::api {

namespace write_act {
inline constexpr const char* kSecretSet = "secret_set";
inline constexpr const char* kSecretStage = "secret_stage";
inline constexpr const char* kTargetCreate = "target_create";
inline constexpr const char* kIdentityCreate = "identity_create";
inline constexpr const char* kAuthMethodCreate = "auth_method_create";
inline constexpr const char* kIdentityUpdate = "identity_update";
inline constexpr const char* kAuthMethodUpdate = "auth_method_update";
inline constexpr const char* kSecretDelete = "secret_delete";
inline constexpr const char* kAuthMethodDelete = "auth_method_delete";
inline constexpr const char* kIdentityDelete = "identity_delete";
inline constexpr const char* kTargetDelete = "target_delete";
}  // namespace write_act

namespace write_approval_state {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kConsumed = "consumed";
inline constexpr const char* kNotRequired = "not_required";
}  // namespace write_approval_state

inline constexpr const char* kMalformedWriteApprovalPart = "malformed Write Approval part";
inline constexpr const char* kUnexpectedWriteApprovalField = "unexpected Write Approval field ";
inline constexpr const char* kUnknownWriteApprovalAct = "unknown Write Approval act";

// One Secret version an intent names. All four keys are required.
struct WriteIntentPart {
  std::string secretId;
  std::string type;
  std::int64_t version = 0;  // the version the write creates (1 for a new Secret)
  bool empty = false;        // an unprotected key's empty passphrase
  bool operator==(const WriteIntentPart&) const = default;
};

struct WritePlannedIdentity {
  std::string identityId;
  std::string name;
  bool operator==(const WritePlannedIdentity&) const = default;
};

struct WritePlannedSecret {
  std::string secretId;
  std::string type;
  std::int64_t version = 0;
  RawJSON expiresAt;  // left out when empty
  std::optional<bool> approvalRequired;
  std::optional<bool> empty;
  bool operator==(const WritePlannedSecret&) const = default;
};

struct WritePlannedMethod {
  std::string authMethodId;
  std::string type;
  RawJSON envName;  // left out when empty
  std::vector<WritePlannedSecret> secrets;
  bool operator==(const WritePlannedMethod&) const = default;
};

struct WriteIntentGrant {
  std::string grantId;
  std::string access;
  RawJSON expiresAt;  // null when empty
  bool operator==(const WriteIntentGrant&) const = default;
};

// Empty fields are absent; "act", "auth_method_id" and "secret" are always
// written where every field is.
struct WriteIntent {
  std::optional<WritePlannedIdentity> identity;
  std::optional<WritePlannedMethod> authMethod;
  std::string name;
  std::string expectedName;
  RawJSON envName;  // a string or null
  RawJSON expectedEnvName;
  std::string act;
  std::string authMethodId;
  WriteIntentPart secret;
  std::optional<WriteIntentPart> passphrase;
  // Staging on a legacy key-only Method: its empty live passphrase version 1.
  std::optional<WriteIntentPart> passphraseBase;
  RawJSON expiresAt;  // RFC 3339 text or null; PGP keys only
  std::optional<bool> approvalRequired;
  std::string targetId;
  std::string targetName;
  std::string identityId;
  std::string identityName;
  std::string authMethodType;
  std::string secretId;
  std::string secretType;
  std::vector<std::string> matchers;
  std::optional<WriteIntentGrant> grant;
  std::string capabilityId;
  std::string planSha256;  // lower-case hex SHA-256 of the creation plan

  bool operator==(const WriteIntent&) const = default;

  bool IsGraph() const;
  bool IsDelete() const;
  // The request object of a graph act ("act" alone for any other act).
  base::JSON GraphRequest() const;
  // True only for a Target creation whose plan hash is that of plan.
  bool MatchesPlan(std::span<const std::uint8_t> plan) const;
};

// The service's record of a Write Approval.
struct WriteApproval {
  std::string id;  // empty for "not_required"
  std::string state;
  std::optional<base::Time> expiresAt;  // the owner's deadline
  WriteIntent intent;
  std::optional<std::string> reason;  // not interpreted
};

// The intent as JSON, by its act.
base::JSON toJSON(const WriteIntent& intent);
base::Result<std::string> encodeWriteIntent(const WriteIntent& intent);
base::JSON toJSON(const WriteApproval& approval);

// The body that asks the service for a Write Approval of intent: for a
// secret act the parts and fence it needs ("act", "auth_method_id",
// "secret", then what is set of "passphrase", "passphrase_base",
// "expires_at", "approval_required"); for a graph act its GraphRequest; for
// a delete the act and the one id it removes.
base::JSON WriteApprovalRequest(const WriteIntent& intent);

// Reads an intent strictly; see the top of this file.
base::Result<WriteIntent> decodeWriteIntent(const Json& doc);
base::Result<WriteIntent> decodeWriteIntentText(std::string_view text);

// Reads a Write Approval: its own keys leniently, like every service record,
// its intent strictly.
base::Result<WriteApproval> decodeWriteApproval(const Json& doc);
base::Result<WriteApproval> decodeWriteApprovalText(std::string_view text);

}  // namespace corv::api
