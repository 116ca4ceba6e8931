// The Write Approval of a supervised Target creation: one approval covers
// the whole plan, the plan is remembered under the approval id while it is
// open, and an approval that ended because the Tenant key or the capability
// changed under it is replaced, once, by a fresh plan and a fresh request.
#pragma once

#include <functional>
#include <string>

#include "base/secret.h"
#include "cli/shell/app.h"
#include "cli/write/create_plan.h"
#include "cli/write/creation_state.h"
#include "client/client.h"
#include "e2ee/bytes.h"

namespace corv::cli {

inline constexpr const char* kCreationIntentMismatch =
    "Write Approval intent does not match this creation; nothing was encrypted or written";

// Plans again against the current capability: replaces plan, capability and
// seed (wiping the old seed) and returns 0, or reports and returns the exit
// code.
using Replan =
    std::function<int(e2ee::Bytes& plan, ActiveCapability& capability, base::SecretBytes& seed)>;

// The creation that the loop left in plan, capability and seed.
struct CreationApproval {
  std::string approvalId;
  int exitCode = exit_code::kOK;
  bool proceed = false;  // false: the command ends with exitCode, everything reported
};

// Reads approvalId to resume it, or files a request for plan, and waits
// while it is pending unless noWait.
CreationApproval approveCreation(App& app, bool json, client::Client& client,
                                 const CreationState& state, e2ee::Bytes& plan,
                                 ActiveCapability& capability, base::SecretBytes& seed,
                                 const std::string& approvalId, bool noWait, const Replan& replan);

}  // namespace corv::cli
