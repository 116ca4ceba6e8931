// The service's problem document (RFC 9457, "application/problem+json") and
// the approval settings it carries with approval refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/wire.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace corv::api {

// Problem documents are labelled with this media type. Decoding and encoding the document itself
// is done by decodeProblem and toJSON below.
inline constexpr const char* kProblemMediaType = "application/problem+json";

// One quiet-hours window. The days and the from/to times stay as the text received, so nothing in
// these types checks their format or that from comes before to.
struct QuietHoursWindow {
  std::vector<std::string> days;
  std::string from;
  std::string to;
};

// The timezone stays a plain string beside the windows; nothing in these types converts times
// against it.
struct QuietHours {
  std::string timezone;
  std::vector<QuietHoursWindow> windows;
};

// setAt and until start as a value-initialized base::Time, so a default-constructed override
// carries that zero time rather than an absent one.
struct QuietHoursOverride {
  std::string kind;
  base::Time setAt{};
  std::string setBy;
  base::Time until{};
};

// A default-constructed value has a zero timeout and version, quietNow false, and no override or
// resume time. quietHoursOverride and resumesAt are the only members that can be absent.
struct ApprovalSettings {
  std::int64_t approvalTimeoutMinutes = 0;
  std::string pushDetail;
  QuietHours quietHours;
  std::optional<QuietHoursOverride> quietHoursOverride;
  bool quietNow = false;
  std::optional<base::Time> resumesAt;
  std::int64_t version = 0;
};

// Every member is optional, so a choice may name only some of identity, method and Auth Method id.
struct ProblemChoice {
  std::optional<std::string> identity;
  std::optional<std::string> method;
  // The Auth Method's own id: the one way to pick between two Methods of
  // one type on one Identity.
  std::optional<std::string> authMethodId;
};

struct ReservedEnvName {
  std::string configured;
  bool derived = false;
  std::string name;
};

// Problem codes the client reacts to; any other code is carried unchanged.
namespace problem_code {
inline constexpr const char* kValidation = "validation";
inline constexpr const char* kAmbiguousSelection = "ambiguous_selection";
inline constexpr const char* kWrapSetMismatch = "wrap_set_mismatch";
inline constexpr const char* kKeyVersionConflict = "key_version_conflict";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kClientUpgradeRequired = "client_upgrade_required";
inline constexpr const char* kNotAuthenticated = "not_authenticated";
inline constexpr const char* kAgentLocked = "agent_locked";
inline constexpr const char* kAgentRevoked = "agent_revoked";
inline constexpr const char* kNoGrant = "no_grant";
inline constexpr const char* kNoCreateCapability = "no_create_capability";
inline constexpr const char* kQuietHours = "quiet_hours";
inline constexpr const char* kSecretExpired = "secret_expired";
inline constexpr const char* kApprovalDenied = "approval_denied";
inline constexpr const char* kApprovalTimeout = "approval_timeout";
inline constexpr const char* kApprovalConsumed = "approval_consumed";
inline constexpr const char* kApprovalPending = "approval_pending";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kWrapsPending = "wraps_pending";
inline constexpr const char* kWriteConfirmationRequired = "write_confirmation_required";
inline constexpr const char* kRotationInFlight = "rotation_in_flight";
inline constexpr const char* kAuthorizationPending = "authorization_pending";
inline constexpr const char* kSlowDown = "slow_down";
inline constexpr const char* kEnrollmentTokenInvalid = "enrollment_token_invalid";
}  // namespace problem_code

// Only code, status, title and type are plain members. Every other detail is optional, so an
// absent one stays distinguishable from an empty or zero value; status starts at 0 until a
// document sets it.
struct Problem {
  std::optional<ApprovalSettings> approvalSettings;
  std::optional<std::vector<ProblemChoice>> choices;
  std::string code;
  std::optional<std::int64_t> currentVersion;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<bool> lockedToLostKey;
  std::optional<std::vector<std::string>> missingTypes;
  std::optional<std::string> reason;
  std::optional<std::string> requestId;
  std::optional<ReservedEnvName> reservedEnvName;
  std::optional<std::string> resource;
  std::optional<base::Time> resumesAt;
  std::optional<std::string> secretId;
  std::optional<base::Time> stagedAt;
  std::optional<std::string> stagedBy;
  std::optional<std::int64_t> stagedVersion;
  std::int64_t status = 0;
  std::string title;
  std::string type;
};

// Reading takes the parsed Json type and writing produces base::JSON, the same split the record
// reader and writer in record.h use.
base::Result<Problem> decodeProblem(const Json& doc);
base::Result<ApprovalSettings> decodeApprovalSettings(const Json& doc);
// These are ordinary overloads, so for a Problem or ApprovalSettings argument they are chosen over
// the toJSON template in record.h when both are visible.
base::JSON toJSON(const Problem& p);
base::JSON toJSON(const ApprovalSettings& s);

}  // namespace corv::api
