/*
 * Drives the Write Approval of a Target creation in one loop. It files a request for the encoded
 * plan, or reads the approval to resume it. Each answer's id, deadline and intent are checked
 * against the plan, and the plan is saved under the approval id. Pending answers are announced and
 * polled, and an approved answer proceeds. A denial because the tenant was rekeyed or the
 * capability ended triggers one replan and a new request. Other final states forget the saved plan
 * and report through terminalWriteDecision.
 */
#include "cli/write/create_approval.h"

#include <fmt/format.h>

#include "cli/agent/approval_loop.h"
#include "cli/write/approve.h"
#include "client/errors.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

namespace state = api::write_approval_state;

constexpr const char* kMalformedIdentity =
    "malformed Write Approval identity/deadline; nothing was written";
constexpr const char* kUnknownState = "unknown Write Approval state; nothing was written";

bool quietHours(const base::Error& err) {
  const auto* api = base::as<client::APIError>(err);
  return api != nullptr && api->problem().code == api::problem_code::kQuietHours;
}

// A denial the owner did not decide: the capability the plan was made under
// is gone, so a fresh plan may be asked for.
bool capabilityChanged(const api::WriteApproval& a) {
  // Only these two denial reasons allow a replan; any other denial is final.
  return a.state == state::kDenied && a.reason &&
         (*a.reason == "tenant_rekeyed" || *a.reason == "capability_ended");
}

}  // namespace

CreationApproval approveCreation(App& app, bool json, client::Client& client,
                                 const CreationState& creations, e2ee::Bytes& plan,
                                 ActiveCapability& capability, base::SecretBytes& seed,
                                 const std::string& approvalId, bool noWait, const Replan& replan) {
  const Output out(app, json);
  const ApprovalReporter reporter(app, out, noWait, approvalId);
  const auto stop = [](int code, std::string id = "") {
    return CreationApproval{std::move(id), code, false};
  };
  const auto plainError = [&out, &stop](std::string_view message) {
    out.diagnose("error", message, "");
    return stop(exit_code::kError);
  };

  std::string known = approvalId;
  // fresh marks an answer to a request just filed, which is announced as "requested" rather than
  // "pending".
  bool fresh = known.empty();
  // replanned allows at most one replan, so repeated capability changes end with the usual denial
  // report.
  bool replanned = false;
  PendingAnnouncement announced;
  auto answer = fresh ? client.RequestTargetCreateApproval(api::Context{}, plan)
                      : client.WriteApproval(api::Context{}, known);
  for (;;) {
    if (!answer) {
      const base::Error& err = answer.error();
      // Quiet hours are refused whether or not an approval id is known yet.
      if (quietHours(err)) return stop(reporter.refuse(err, known, std::nullopt), known);
      // Once an id is known, a failed read leaves that approval resumable. Before then, the failed
      // request is reported plainly.
      if (!known.empty()) {
        return stop(reporter.unreachableResumable(err, known, "is still open"), known);
      }
      return stop(out.fail(err));
    }
    if (!*answer) return plainError(kMalformedIdentity);
    const api::WriteApproval approval = std::move(**answer);
    // Once an id is known, a later answer must carry that same id.
    if (!e2ee::canonicalID(approval.id, "wap") || !approval.expiresAt ||
        (!known.empty() && approval.id != known)) {
      return plainError(kMalformedIdentity);
    }
    // The approved intent must match this exact plan before anything is saved or encrypted.
    if (!approval.intent.MatchesPlan(plan)) return plainError(kCreationIntentMismatch);
    known = approval.id;
    // A failed save only warns, so the loop continues, though a later --approval resume may not
    // find the plan.
    if (auto saved = creations.save(known, plan); !saved) {
      out.err(fmt::format("warning: could not remember the plan for --approval {}: {}\n", known,
                          saved.error().message()));
    }

    if (approval.state == state::kPending) {
      if (announced.changed(known, approval.expiresAt)) {
        reporter.announcePending(known, approval.expiresAt, fresh ? "requested" : "pending");
      }
      if (noWait) return stop(reporter.emitPending(known, approval.expiresAt), known);
      reporter.pause();
      answer = client.WriteApproval(api::Context{}, known);
      fresh = false;
      continue;
    }
    if (approval.state == state::kApproved) return CreationApproval{known, exit_code::kOK, true};
    // The old plan is forgotten and known is cleared, so the new request's different id is
    // accepted on the next pass.
    if (capabilityChanged(approval) && !replanned) {
      replanned = true;
      creations.forget(known);
      out.err(fmt::format(
          "Write Approval {} ended ({}): the Create capability changed under it. Planning again "
          "against the current capability and asking for a new approval; nothing was written.\n",
          known, out.untrusted(*approval.reason)));
      // replan rewrites plan, capability and seed in place, so the request that follows carries
      // the new plan.
      if (const int code = replan(plan, capability, seed); code != exit_code::kOK) {
        return stop(code);
      }
      known.clear();
      fresh = true;
      answer = client.RequestTargetCreateApproval(api::Context{}, plan);
      continue;
    }
    if (approval.state == state::kDenied || approval.state == state::kConsumed ||
        approval.state == state::kTimedOut) {
      // The saved plan is dropped once the approval can no longer be used.
      creations.forget(known);
      return stop(terminalWriteDecision(app, json, approval).first, known);
    }
    // Any state not handled above is unknown, and nothing is written.
    return plainError(kUnknownState);
  }
}

}  // namespace corv::cli
