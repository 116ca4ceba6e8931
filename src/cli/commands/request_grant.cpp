// corv request-grant <target>: files a Grant Request for a person to decide
// in the web UI, and with --wait follows it until the Grant can dispense.
#include <fmt/format.h>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {

// Fixed pause between status polls while --wait is active.
inline constexpr base::Duration kGrantRequestPollInterval = std::chrono::seconds(5);
inline constexpr const char* kAskHumanHint = "ask your human about access to this target";
inline constexpr const char* kGoneHint =
    "it no longer exists — `corv discover <host>` shows what does";

// Prints the request record as JSON, or in text mode as an id and status row with control
// characters escaped. It always returns success.
int emitGrantRequest(const Output& o, const api::GrantRequest& r) {
  if (o.json()) return o.emitJSON(api::toJSON(r));
  o.out(fmt::format("{}\t{}\n", base::escapeControls(r.id), base::escapeControls(r.status)));
  return exit_code::kOK;
}

// Maps known deny reasons to an explanation; a deleted Target or Identity switches the hint to
// discovery. An unknown reason is quoted as given, and an absent one leaves just "was denied" with
// an empty deny_reason field. Every denial exits with kNoGrant.
int grantRequestDenied(const Output& o, const api::GrantRequest& r) {
  const std::string reason = r.denyReason.value_or("");
  std::string message = fmt::format("grant request {} was denied", o.untrusted(r.id));
  std::string hint = kAskHumanHint;
  if (reason == "agent_revoked") {
    message += " — this Agent was revoked";
  } else if (reason == "target_deleted") {
    message += " — the Target was deleted while the request was pending";
    hint = kGoneHint;
  } else if (reason == "identity_deleted") {
    message += " — the Identity was deleted while the request was pending";
    hint = kGoneHint;
  } else if (!reason.empty()) {
    message += " — reason given: " + base::quote(reason);
  }
  o.diagnoseWithFields("request_denied", message, hint, {{"deny_reason", reason}});
  return exit_code::kNoGrant;
}

// Reached when --wait runs out after approval but before keys arrive. It shares the diagnostic
// code and exit code with keyDeliveryLocked. The key_delivery field ("pending" here) tells the two
// apart, and grant_id is empty when the server sent none.
int keyDeliveryStillPending(const Output& o, const api::GrantRequest& r) {
  o.diagnoseWithFields(
      "wraps_pending",
      fmt::format("grant request {} approved — the owner must unlock corvane in a browser to "
                  "finish key delivery, and confirm this Grant and this Agent's Key Fingerprint "
                  "there if no one has yet",
                  o.untrusted(r.id)),
      "retry later, once the owner has unlocked and confirmed this Grant (compare `corv "
      "fingerprint` with what they see) — never automatically",
      {{"key_delivery", "pending"}, {"grant_id", r.grantId.value_or("")}});
  return exit_code::kKeysPending;
}

// Unlike the pending case, waiting cannot help here; the owner must act on the Secret first.
int keyDeliveryLocked(const Output& o, const api::GrantRequest& r) {
  o.diagnoseWithFields(
      "wraps_pending",
      fmt::format("grant request {} approved, but a Secret it covers is locked to a lost key or "
                  "stored unwrapped — its key material cannot be delivered to this Agent as it "
                  "stands",
                  o.untrusted(r.id)),
      "ask the owner, in a browser, to re-enter or rotate the Secret (`corv get` names which), "
      "then retry — never automatically; a lost key cannot be recovered in this release",
      {{"key_delivery", "locked"}, {"grant_id", r.grantId.value_or("")}});
  return exit_code::kKeysPending;
}

// The wait continues only while the request is pending, or approved with key delivery exactly
// "pending". An approved request with no keyDelivery value counts as finished.
bool stillOpen(const api::GrantRequest& r) {
  return r.status == "pending" || (r.status == "approved" && r.keyDelivery == "pending");
}

}  // namespace

int cmdRequestGrant(App& app, const Command&, Args args) {
  FlagSet fs("request-grant");
  const RequestGrantFlags f = defineRequestGrantFlags(fs);
  auto p = parseCommandFlags(app, fs, requestGrantUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  // The target is passed on as typed; whitespace is trimmed only for the emptiness check.
  if (p.args.size() != 1 || base::trimSpace(p.args[0]).empty()) {
    return o.usage("request-grant: exactly one non-empty <target> argument required");
  }
  if (base::trimSpace(*f.note).empty()) {
    return o.usage("request-grant: --note is required — say why the access is needed");
  }
  if (*f.timeout < 0) {
    return o.usage("request-grant: --timeout must be a positive number of seconds");
  }
  // Stays zero when --wait is absent; in that case it is unused, since the command returns right
  // after filing.
  base::Duration wait{0};
  if (!f.wait->empty()) {
    auto d = base::parseDuration(*f.wait);
    // Zero is accepted. With "--wait 0s" the deadline equals the current time, so the loop's first
    // check reports the request still pending without polling.
    if (!d || d->count() < 0) {
      return o.usage(fmt::format("request-grant: --wait wants a duration like 90s or 10m, got {}",
                                 base::quote(*f.wait)));
    }
    if (*d > base::kLongestAcceptedDuration) {
      return o.usage(fmt::format("request-grant: --wait wants a duration of at most {}h, got {}",
                                 base::kLongestAcceptedHours, base::quote(*f.wait)));
    }
    wait = *d;
  }

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();
  client::Client& c = session->client();

  // The write flag selects "write" access; without it, the request asks for "read".
  auto filed = c.FileGrantRequest(api::Context{}, p.args[0], *f.identity, *f.note,
                                  *f.write ? "write" : "read");
  if (!filed) return o.fail(filed.error());
  o.err(filed->created ? "grant request filed — a human must approve it in the web UI\n"
                       : "an open request for this scope already exists — returning it\n");
  api::GrantRequest r = std::move(filed->request);
  // Without --wait, the first response is printed whatever its status, including pending.
  if (f.wait->empty()) return emitGrantRequest(o, r);

  // The saturating add keeps a very large sum from wrapping past the end of the time range.
  const base::Time deadline = base::addSaturating(app.now(), wait);
  // The deadline is checked before each sleep, so the last poll can land up to one interval after
  // it. A 90s wait at 5s intervals gives about 18 polls.
  while (stillOpen(r)) {
    // A timeout while pending exits kNoGrant; a timeout while key delivery is pending exits
    // kKeysPending.
    if (!(app.now() < deadline)) {
      if (r.status == "pending") {
        o.diagnoseWithFields(
            "request_pending",
            fmt::format("grant request {} still pending after {} — a human has not decided yet",
                        o.untrusted(r.id), *f.wait),
            "re-run with --wait to keep waiting, or check back later", {});
        return exit_code::kNoGrant;
      }
      return keyDeliveryStillPending(o, r);
    }
    // Progress lines go to stderr so JSON or table output on stdout stays parseable.
    o.err(r.status == "pending"
              ? fmt::format("waiting for a decision on {}…\n", base::escapeControls(r.id))
              : fmt::format("{} approved — waiting for key delivery (the owner must unlock "
                            "corvane in a browser and confirm this Grant)…\n",
                            base::escapeControls(r.id)));
    app.sleep(kGrantRequestPollInterval);
    auto next = c.GrantRequest(api::Context{}, r.id);
    if (!next) return o.fail(next.error());
    r = std::move(*next);
  }

  // The loop ends on any status other than the two open ones, so each status is handled here.
  if (r.status == "denied") return grantRequestDenied(o, r);
  if (r.status == "approved") {
    const std::string delivery = r.keyDelivery.value_or("");
    // An approval with no key-delivery value is treated like "complete" and reported as success.
    if (delivery.empty() || delivery == "complete") return emitGrantRequest(o, r);
    if (delivery == "locked") return keyDeliveryLocked(o, r);
    o.diagnose("error",
               fmt::format("grant request {} approved, but key delivery reads {}, which this "
                           "build does not know",
                           o.untrusted(r.id), base::quote(delivery)),
               "run `corv get` to see whether the Grant dispenses, or update corv");
    return exit_code::kError;
  }
  o.diagnose("error",
             fmt::format("grant request {} ended in unknown status {}", o.untrusted(r.id),
                         base::quote(r.status)),
             "");
  return exit_code::kError;
}

}  // namespace corv::cli
