/*
 * Runs the Write Approval handshake that a write goes through, and reports each way a write can
 * stop. approveWrite either files a request for the plan or reads an existing approval to resume
 * it. It then loops: each answer is checked for identity, its intent is matched against the plan,
 * and a pending answer is announced and polled until the service moves it to another state.
 * terminalWriteDecision, reportRotation and plainError produce the reports and exit codes that the
 * write commands return. failWriteMutation sorts a failed mutation into a definite refusal or an
 * uncertain outcome.
 */
#include "cli/write/approve.h"

#include <fmt/format.h>

#include "cli/agent/approval_loop.h"
#include "cli/shell/next_steps.h"
#include "cli/write/plan.h"
#include "client/errors.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

namespace state = api::write_approval_state;

inline constexpr const char* kStillOpen = "is still open";
inline constexpr const char* kOwnRotationHint =
    "Resume with get/run --staged, then secret promote or secret discard after one attempt; "
    "never auto-probe.";
inline constexpr const char* kOtherRotationHint =
    "Only the stager or a human can resolve this; do not probe the Target.";
inline constexpr const char* kTerminalWriteHint =
    "No mutation or replacement approval was attempted. Inspect the operation before explicitly "
    "asking again.";

// A time as "2006-01-02 15:04:05.999999999 -0700 MST", in UTC: the zone the
// service states its times in.
std::string stagingTimeText(const std::optional<base::Time>& t) {
  // An absent time prints as the zero time in the same layout.
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  // The 'T' at index 10 becomes a space and the trailing 'Z' is dropped, so
  // "2006-01-02T15:04:05.999Z" ends as "2006-01-02 15:04:05.999 +0000 UTC".
  std::string text = base::formatRFC3339Nano(*t);  // "2006-01-02T15:04:05.999Z"
  text[10] = ' ';
  text.pop_back();
  return text + " +0000 UTC";
}

// A rotation refusal that names the staged Secret well enough to report it.
bool namesStagedSecret(const api::Problem& p) {
  // Every field the report prints must be present and well formed: a canonical "sec" id, a staged
  // version from 2 to kMaxSecretVersion, a canonical "agt" stager and a staging time. Otherwise
  // the refusal falls through to the general error handling.
  return p.code == api::problem_code::kRotationInFlight && p.secretId &&
         e2ee::canonicalID(*p.secretId, "sec") && p.stagedVersion && *p.stagedVersion >= 2 &&
         *p.stagedVersion <= kMaxSecretVersion && p.stagedBy &&
         e2ee::canonicalID(*p.stagedBy, "agt") && p.stagedAt;
}

}  // namespace

int reportRotation(const Output& out, std::string_view ownAgentId, const api::Secret& secret) {
  // The hint is chosen from stagedBy itself, so a missing stager prints as "unknown" and gets the
  // hint for another agent's rotation.
  const std::string stager = secret.stagedBy.value_or("unknown");
  out.diagnose(
      api::problem_code::kRotationInFlight,
      fmt::format("Secret {} has staged version {} by {} since {}", out.untrusted(secret.id),
                  secret.stagedVersion.value_or(0), out.untrusted(stager),
                  stagingTimeText(secret.stagedAt)),
      secret.stagedBy && *secret.stagedBy == ownAgentId ? kOwnRotationHint : kOtherRotationHint);
  return exit_code::kError;
}

std::pair<int, bool> terminalWriteDecision(App& app, bool json,
                                           const api::WriteApproval& approval) {
  std::string code;
  // Only denied, timed-out and consumed are reported. Approved, pending, not-required or unknown
  // states return (kOK, false) with nothing printed, so the caller decides what to do.
  if (approval.state == state::kDenied) {
    code = api::problem_code::kApprovalDenied;
  } else if (approval.state == state::kTimedOut) {
    code = api::problem_code::kApprovalTimeout;
  } else if (approval.state == state::kConsumed) {
    code = api::problem_code::kApprovalConsumed;
  } else {
    return {exit_code::kOK, false};
  }
  const Output out(app, json);
  out.diagnoseWithFields(
      code, fmt::format("Write Approval {} is {}", out.untrusted(approval.id), approval.state),
      kTerminalWriteHint, {{"approval_id", approval.id}});
  // The exit code comes from the problem code, so all three states share the same mapping that
  // other problems use.
  return {exitCodeForProblem(code), true};
}

int failWriteMutation(App& app, bool json, const base::Error& err,
                      std::string_view unreadableAnswer, std::string_view refusalHint) {
  const Output out(app, json);
  // The service took the request; only its answer is unreadable.
  if (!unreadableAnswer.empty() && base::is(err, client::kMalformedResponse)) {
    return plainError(out, unreadableAnswer);
  }
  bool uncertain = false;
  if (const auto* api = base::as<client::APIError>(err)) {
    // A definite refusal below 500; a 429 or a 5xx may have come after the
    // write took effect.
    uncertain = api->statusCode() >= 500 || api->statusCode() == 429;
  } else {
    // Without an API answer, an unreachable service or an unexpected status counts as uncertain;
    // any other error is treated as a definite refusal.
    uncertain = base::as<client::UnreachableError>(err) != nullptr ||
                base::as<client::UnexpectedStatusError>(err) != nullptr;
  }
  // A refusal uses the caller's hint when one is given, else the usual hint for a refused write.
  if (!uncertain) return out.fail(err, refusalHint.empty() ? writeRefusalHint(err) : refusalHint);
  // An uncertain outcome exits with kUnreachable and warns against retrying, because the write may
  // already have taken effect.
  out.diagnose("write_outcome_uncertain", kWriteOutcomeUncertain, kWriteOutcomeUncertainHint);
  return exit_code::kUnreachable;
}

WriteApprovalOutcome approveWrite(App& app, bool json, client::Client& client,
                                  const std::string& approvalId, bool noWait,
                                  const api::WriteIntent& planned, std::string_view ownAgentId) {
  const Output out(app, json);
  const ApprovalReporter reporter(app, out, noWait, "");
  // The intent starts as the plan and is replaced by each matched approved intent.
  WriteApprovalOutcome result{planned, "", exit_code::kOK, false};
  // stop records the exit code and approval id and returns a copy of result. proceed stays false
  // unless it was set just before the call.
  const auto stop = [&result](int code, std::string id = "") {
    result.exitCode = code;
    result.approvalId = std::move(id);
    return result;
  };

  const bool resume = !approvalId.empty();
  // restore is passed to matchWriteIntent for the first answer of a resumed approval only, and is
  // cleared after the first poll.
  bool restore = resume;
  // Resuming reads the named approval; otherwise a new request is filed for the plan.
  auto answer = resume ? client.WriteApproval(api::Context{}, approvalId)
                       : client.RequestWriteApproval(api::Context{}, planned);
  if (!answer) {
    const base::Error& err = answer.error();
    if (const auto* api = base::as<client::APIError>(err)) {
      const api::Problem& p = api->problem();
      // A rotation refusal is rebuilt into a Secret and reported like any staged rotation, with no
      // approval id.
      if (namesStagedSecret(p)) {
        api::Secret staged;
        staged.id = *p.secretId;
        staged.stagedVersion = p.stagedVersion;
        staged.stagedBy = p.stagedBy;
        staged.stagedAt = p.stagedAt;
        return stop(reportRotation(out, ownAgentId, staged));
      }
      // Quiet hours are reported through the reporter, with approvalId, which is empty for a fresh
      // request.
      if (p.code == api::problem_code::kQuietHours) {
        return stop(reporter.refuse(err, approvalId, std::nullopt), approvalId);
      }
    }
    // A failed fresh request leaves nothing to resume, so it is a refusal. A failed read of a
    // resumed approval leaves the approval open, so it is reported as resumable.
    if (!resume) return stop(out.fail(err, writeRefusalHint(err, planned.targetName)));
    return stop(reporter.unreachableResumable(err, approvalId, kStillOpen), approvalId);
  }

  PendingAnnouncement announced;
  // Every answer, the first and each poll, is checked and matched afresh.
  for (;;) {
    // A successful call carrying no approval is malformed, and nothing is written.
    if (!*answer) return stop(plainError(out, kMalformedWriteApprovalResponse));
    const api::WriteApproval approval = std::move(**answer);
    // A not-required answer must carry no id and must not come from resuming. Any other state
    // needs a canonical "wap" id, an expiry and, when resuming, the id that was asked for.
    if (approval.state == state::kNotRequired) {
      if (resume || !approval.id.empty()) return stop(plainError(out, kInvalidFreeWritePreflight));
    } else if (!e2ee::canonicalID(approval.id, "wap") || !approval.expiresAt ||
               (resume && approval.id != approvalId)) {
      return stop(plainError(out, kMalformedWriteApprovalIdentity));
    }

    auto matched = matchWriteIntent(restore, std::move(result.intent), approval.intent);
    if (!matched) {
      // An intent whose method cannot hold the type is reported as a usage error; any other
      // mismatch is a plain failure.
      if (base::is(matched.error(), kMethodCannotHoldType)) {
        return stop(out.usage(matched.error().message()));
      }
      return stop(out.fail(matched.error()));
    }
    // From here on the approved intent is the plan: a later poll must
    // return exactly it.
    result.intent = std::move(*matched);

    // Approved proceeds with the approval id. Not-required is a free write that proceeds with an
    // empty id.
    if (approval.state == state::kApproved) {
      result.proceed = true;
      return stop(exit_code::kOK, approval.id);
    }
    if (approval.state == state::kNotRequired) {
      result.proceed = true;
      return stop(exit_code::kOK);
    }
    // Denied, timed-out and consumed states end the command with their own report and keep the id.
    if (auto [code, handled] = terminalWriteDecision(app, json, approval); handled) {
      return stop(code, approval.id);
    }
    // Any state other than pending that reaches this line is unknown, so nothing is written.
    if (approval.state != state::kPending) return stop(plainError(out, kUnknownWriteApprovalState));

    // The pending notice is printed only when the id or the expiry changed since it was last
    // printed, so repeated polls stay quiet.
    if (announced.changed(approval.id, approval.expiresAt)) {
      reporter.announcePending(approval.id, approval.expiresAt, "pending");
    }
    // With noWait the pending approval is emitted and its id returned, so a later run can resume
    // it.
    if (noWait) return stop(reporter.emitPending(approval.id, approval.expiresAt), approval.id);
    // No poll limit: the service ends the wait by moving the approval to
    // "timed_out" at its deadline.
    reporter.pause();
    answer = client.WriteApproval(api::Context{}, approval.id);
    // A failed poll leaves the approval open, so it is reported as resumable under its id.
    if (!answer) {
      return stop(reporter.unreachableResumable(answer.error(), approval.id, kStillOpen),
                  approval.id);
    }
    restore = false;
  }
}

int plainError(const Output& out, std::string_view message) {
  out.diagnose("error", message, "");
  return exit_code::kError;
}

}  // namespace corv::cli
