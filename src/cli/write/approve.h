// The Write Approval handshake every write goes through before it fetches
// Coverage, and the reporters shared by the write commands: a finished
// approval, a staged rotation in the way, and a mutation whose answer did
// not come back reliably.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"
#include "api/write_intent.h"
#include "base/error.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"
#include "client/client.h"

namespace corv::cli {

inline constexpr const char* kMalformedWriteApprovalResponse =
    "malformed Write Approval response; no write attempted";
inline constexpr const char* kInvalidFreeWritePreflight = "invalid free-write preflight response";
inline constexpr const char* kMalformedWriteApprovalIdentity =
    "malformed Write Approval identity/deadline";
inline constexpr const char* kUnknownWriteApprovalState =
    "unknown Write Approval state; no write attempted";
inline constexpr const char* kWriteOutcomeUncertain =
    "The write acknowledgement was not reliable; outcome is uncertain";
inline constexpr const char* kWriteOutcomeUncertainHint =
    "Do not retry the mutation or request a replacement approval automatically. Inspect the "
    "Secret and approval state first.";

struct WriteApprovalOutcome {
  // The intent the owner (or the service, for a free write) approved: every
  // id, version and flag written comes from it, never from the plan.
  api::WriteIntent intent;
  std::string approvalId;  // empty for a free write
  int exitCode = exit_code::kOK;
  // False when the command ends here with exitCode, everything reported.
  bool proceed = false;
};

// Files the Write Approval of planned (or reads approvalId to resume one),
// waits while it is pending unless noWait, and proceeds only with an
// approved intent that matches the plan.
WriteApprovalOutcome approveWrite(App& app, bool json, client::Client& client,
                                  const std::string& approvalId, bool noWait,
                                  const api::WriteIntent& planned, std::string_view ownAgentId);

// A denied, timed-out or consumed approval reported with exit 7; any other
// state is not handled and prints nothing: (0, false).
std::pair<int, bool> terminalWriteDecision(App& app, bool json, const api::WriteApproval& approval);

// A Secret with a staged version that must be promoted or discarded first.
int reportRotation(const Output& out, std::string_view ownAgentId, const api::Secret& secret);

// The one reporter of an error a mutation call returned: a definite refusal
// by its problem, a lost or unreliable answer as an uncertain outcome (3),
// and an accepted answer that does not read as the command's own uncertain
// acknowledgement, unreadableAnswer (exit 1; when given). A refusal whose
// problem carries no hint gets refusalHint, or else the usual next step of a
// refused write (writeRefusalHint).
int failWriteMutation(App& app, bool json, const base::Error& err,
                      std::string_view unreadableAnswer = {}, std::string_view refusalHint = {});

// Reports message as code "error" with no hint; exit 1.
int plainError(const Output& out, std::string_view message);

}  // namespace corv::cli
