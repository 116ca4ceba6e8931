/*
 * Carries a secret dispense through the owner's Retrieval Approval and reports how it ends. drive
 * alternates between calling the caller's dispense function with the current approval id and,
 * while that approval is pending, polling it through poll, which waits kApprovalPollInterval via
 * pause before every fetch. The approval id, its expiry and its last known state are locals of
 * drive, while requestedAt and askedAgain live on the object, so one ApprovalLoop serves one run.
 * Most refusals go through the ApprovalReporter helpers, which write the diagnosis and return the
 * exit code that drive wraps in reported; formatLocal and clock render the times those messages
 * show in the local zone.
 */
#include "cli/agent/approval_loop.h"

#include <fmt/format.h>
#include <time.h>

#include "base/text.h"
#include "cli/shell/next_steps.h"
#include "client/errors.h"

namespace corv::cli {

namespace {

// The hint shared by the denied, timed-out and consumed refusals: each of them ends this run, and
// only a new run files a new approval.
inline constexpr const char* kRunAgainHint = "run again to ask once more";

// The returned pointer points into err, so it is valid only while err lives; any error that is not
// an APIError gives nullptr.
const api::Problem* problemOf(const base::Error& err) {
  const auto* api = base::as<client::APIError>(err);
  return api == nullptr ? nullptr : &api->problem();
}

// A zero time is how an absent expiry arrives, so it becomes nullopt and the messages say "its
// expiry" instead of printing the epoch.
std::optional<base::Time> known(base::Time t) {
  if (t == base::Time{}) return std::nullopt;
  return t;
}

// Flooring to whole seconds rounds times before the epoch down rather than toward zero.
// localtime_r fills a struct owned by this call instead of shared static storage.
struct tm localParts(base::Time t) {
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm parts {};
  localtime_r(&secs, &parts);
  return parts;
}

}  // namespace

// Scans left to right and takes the first token that matches at the current position; anything
// else is copied one character at a time. Example: "15:04 MST" for 09:30 in a zone named CET gives
// "09:30 CET"; " on 2006-01-02" for 7 March 2024 gives " on 2024-03-07".
std::string formatLocal(base::Time t, std::string_view layout) {
  const struct tm p = localParts(t);
  std::string out;
  for (std::size_t i = 0; i < layout.size();) {
    const std::string_view rest = layout.substr(i);
    if (rest.starts_with("2006")) {
      out += fmt::format("{:04d}", p.tm_year + 1900);
      i += 4;
    } else if (rest.starts_with("MST")) {
      // tm_zone can be null, in which case "UTC" is written.
      out += p.tm_zone != nullptr ? p.tm_zone : "UTC";
      i += 3;
    } else if (rest.starts_with("15")) {
      out += fmt::format("{:02d}", p.tm_hour);
      i += 2;
    } else if (rest.starts_with("04")) {
      out += fmt::format("{:02d}", p.tm_min);
      i += 2;
    } else if (rest.starts_with("01")) {
      out += fmt::format("{:02d}", p.tm_mon + 1);
      i += 2;
    } else if (rest.starts_with("02")) {
      out += fmt::format("{:02d}", p.tm_mday);
      i += 2;
    } else {
      out += layout[i];
      ++i;
    }
  }
  return out;
}

// The --approval text is trimmed here, so an argument of only spaces counts as no approval at all.
ApprovalReporter::ApprovalReporter(App& a, Output o, bool nw, std::string_view approval,
                                   std::string suffix)
    : app(a),
      out(o),
      noWait(nw),
      approvalID(base::trimSpace(approval)),
      resumeSuffix(std::move(suffix)) {}

ApprovalLoop::ApprovalLoop(App& a, Output o, client::Client& c, bool nw, std::string_view approval,
                           std::string suffix)
    : ApprovalReporter(a, o, nw, approval, std::move(suffix)), client(c) {}

void ApprovalReporter::pause() const {
  app.sleep(kApprovalPollInterval);
}

// "Today" means the same local year and day of the year as app.now(). Example: at 23:50, an expiry
// at 00:20 the next day renders as "00:20 on <that date>".
std::string ApprovalReporter::clock(base::Time t, std::string_view layout) const {
  const struct tm then = localParts(t);
  const struct tm now = localParts(app.now());
  std::string text = formatLocal(t, layout);
  if (then.tm_year != now.tm_year || then.tm_yday != now.tm_yday) {
    text += formatLocal(t, " on 2006-01-02");
  }
  return text;
}

// pause comes before the first fetch as well, so the first answer arrives one interval after the
// approval was announced.
base::Result<api::RetrievalApproval> ApprovalLoop::poll(const std::string& id) {
  // No count limit: the service ends the wait by moving the approval to
  // "timed_out" at its expiry.
  for (;;) {
    pause();
    auto approval = client.RetrievalApproval(api::Context{}, id);
    // Any error, and any state other than "pending", is handed back unexamined; drive decides what
    // it means.
    if (!approval || approval->state != "pending") return approval;
  }
}

void ApprovalReporter::announcePending(const std::string& id, std::optional<base::Time> expiry,
                                       std::string_view word) const {
  const std::string until = expiry ? clock(*expiry) : "its expiry";
  // The id comes from the server, so control characters are escaped before it reaches the
  // terminal.
  const std::string shown = base::escapeControls(id);  // the server's id
  if (noWait) {
    out.err(fmt::format(
        "approval {} {} — not waiting; the owner has until {}, resume with --approval {}\n", shown,
        word, until, shown));
  } else {
    out.err(fmt::format("approval {} {} — waiting for the owner, until {}\n", shown, word, until));
  }
}

// The first call always returns true. Both the id and the expiry must match the last call for it
// to return false, so a moved deadline is announced again.
bool PendingAnnouncement::changed(const std::string& id, std::optional<base::Time> expiry) {
  if (said_ && said_->first == id && said_->second == expiry) return false;
  said_.emplace(id, expiry);
  return true;
}

// Under --no-wait the pending approval is the command's result: JSON with a null expires_at when
// the expiry is unknown, otherwise the bare id on stdout, and exit 0 in both cases.
int ApprovalReporter::emitPending(const std::string& id, std::optional<base::Time> expiry) const {
  if (out.json()) {
    base::JSON obj = base::JSON::object();
    obj["approval_id"] = id;
    obj["expires_at"] = expiry ? base::JSON(base::formatRFC3339(*expiry)) : base::JSON(nullptr);
    obj["state"] = "pending";
    return out.emitJSON(obj);
  }
  out.out(base::escapeControls(id) + "\n");
  return exit_code::kOK;
}

// Maps a refusal from the dispense call to its diagnosis. An error that carries no Problem is
// treated as a transport or status failure on an approval the owner already granted.
int ApprovalReporter::refuse(const base::Error& err, const std::string& id,
                             std::optional<base::Time> expiry) const {
  const api::Problem* p = problemOf(err);
  if (p == nullptr) return unreachableResumable(err, id, "was approved");
  const std::string requestID = out.untrusted(p->requestId.value_or(""));  // the server's
  if (p->code == api::problem_code::kQuietHours) {
    // A quiet-hours Problem without resumesAt has no time to name, so it falls back to the generic
    // failure.
    if (!p->resumesAt) return out.fail(err);
    out.diagnoseWithFields(
        "quiet_hours",
        fmt::format("Quiet Hours until {} — the owner is not asked during Quiet Hours",
                    clock(*p->resumesAt, "15:04 MST")),
        "retry after that",
        {{"resumes_at", base::formatRFC3339(*p->resumesAt)}, {"request_id", requestID}});
    return exit_code::kRefused;
  }
  if (p->code == api::problem_code::kApprovalDenied) return denied(id, requestID);
  if (p->code == api::problem_code::kApprovalTimeout) return timedOut(id, expiry, requestID);
  if (p->code == api::problem_code::kApprovalConsumed) return consumedAgain(id);
  return out.fail(err);
}

int ApprovalReporter::denied(const std::string& id, std::string_view requestID) const {
  out.diagnoseWithFields(
      "approval_denied", fmt::format("approval {} denied by the owner", out.untrusted(id)),
      kRunAgainHint, {{"approval_id", id}, {"request_id", std::string(requestID)}});
  return exit_code::kRefused;
}

// requestID is empty when the timeout was learned by polling instead of from a refused dispense.
int ApprovalReporter::timedOut(const std::string& id, std::optional<base::Time> expiry,
                               std::string_view requestID) const {
  std::string detail;
  // A duration is shown only when this run filed the approval itself; a resumed approval has no
  // requestedAt, so it names the expiry time instead.
  if (requestedAt && expiry && *expiry > *requestedAt) {
    // Rounded to the nearest minute, halves up.
    const auto wait =
        base::addSaturating(base::subSaturating(*expiry, *requestedAt), std::chrono::seconds(30));
    detail = fmt::format(" within {} min",
                         std::chrono::duration_cast<std::chrono::minutes>(wait).count());
  } else if (expiry) {
    detail = " by " + clock(*expiry);
  }
  out.diagnoseWithFields(
      "approval_timeout",
      fmt::format("no decision{} — approval {} timed out", detail, out.untrusted(id)),
      kRunAgainHint, {{"approval_id", id}, {"request_id", std::string(requestID)}});
  return exit_code::kRefused;
}

int ApprovalReporter::consumedAgain(const std::string& id) const {
  out.diagnoseWithFields(
      "approval_consumed",
      fmt::format("approval {} was already used, and so was the one asked for in its place — "
                  "not asking again",
                  out.untrusted(id)),
      kRunAgainHint, {{"approval_id", id}});
  return exit_code::kRefused;
}

// Failures that leave the approval usable end with a hint to resume with --approval plus
// resumeSuffix. 403 and 404 are described against CORVANE_SERVER, since they point at the wrong
// server rather than a refusal; both cases exit as unreachable.
int ApprovalReporter::unreachableResumable(const base::Error& err, const std::string& id,
                                           std::string_view phrase) const {
  const std::string shown = out.untrusted(id);
  std::string resume = fmt::format("run the same command again with --approval {}", shown);
  if (!resumeSuffix.empty()) resume += " " + resumeSuffix;
  if (const auto* un = base::as<client::UnreachableError>(err)) {
    out.diagnoseWithFields("server_unreachable", un->text(),
                           fmt::format("retry later — approval {} {}; {}", shown, phrase, resume),
                           {{"approval_id", id}});
    return exit_code::kUnreachable;
  }
  if (const auto* st = base::as<client::UnexpectedStatusError>(err);
      st != nullptr && (st->statusCode() == 403 || st->statusCode() == 404)) {
    out.diagnoseWithFields(
        "error", st->describe("CORVANE_SERVER"),
        fmt::format("approval {} {}; once CORVANE_SERVER is right, {}", shown, phrase, resume),
        {{"approval_id", id}});
    return exit_code::kUnreachable;
  }
  return out.fail(err);
}

// Returns {} only when a call handed over its value; every other end is reported(code), with 0
// only for a pending approval under --no-wait.
ExitOr<void> ApprovalLoop::drive(const std::function<DispenseAttempt(const std::string&)>& call) {
  std::string current;
  std::optional<base::Time> expiry;
  std::string state;
  // Counts approval_pending answers across the whole run and is never reset.
  int pendingAnswers = 0;
  bool dispenseNext = true;

  // Resuming: the approval is fetched first and the first pass skips the dispense, going straight
  // to waiting or to acting on the fetched state.
  if (!approvalID.empty()) {
    auto approval = client.RetrievalApproval(api::Context{}, approvalID);
    if (!approval) return reported(out.fail(approval.error()));
    current = approvalID;
    expiry = known(approval->expiresAt);
    state = approval->state;
    if (state == "pending") announcePending(current, expiry, "pending");
    dispenseNext = false;
  }

  // An approval that was already used is replaced by a fresh request once per
  // run; the second time the run ends.
  const auto askAgain = [&]() -> bool {
    if (askedAgain) return false;
    askedAgain = true;
    out.err(fmt::format("approval {} was already used — asking again\n",
                        base::escapeControls(current)));
    current.clear();
    expiry.reset();
    return true;
  };

  for (;;) {
    if (dispenseNext) {
      DispenseAttempt attempt = call(current);
      // A successful attempt without a pending approval means the value was handed over.
      if (attempt && !*attempt) return {};
      if (attempt) {
        current = (*attempt)->approvalId;
        expiry = known((*attempt)->expiresAt);
        // Set only here, so timedOut can state the wait in minutes only for an approval this run
        // filed.
        requestedAt = app.now();
        announcePending(current, expiry, "requested");
        state = "pending";
      } else {
        const base::Error& err = attempt.error();
        const api::Problem* p = problemOf(err);
        const std::string code = p != nullptr ? p->code : "";
        // With no approval yet, an error is a refusal of the request itself. Quiet hours is let
        // through so that refuse reports it as quiet_hours with its resume time.
        if (current.empty() && code != api::problem_code::kQuietHours) {
          return reported(out.fail(err, selectionRefusalHint(err)));
        }
        if (code == api::problem_code::kApprovalConsumed) {
          if (!askAgain()) return reported(refuse(err, current, expiry));
          continue;
        }
        // The server says the approval is still pending although it read approved; the loop waits
        // once more, and the second such answer across the run ends it.
        if (code == api::problem_code::kApprovalPending) {
          if (++pendingAnswers == 2) {
            out.diagnoseWithFields(
                "error",
                fmt::format("approval {} reads approved but the server keeps answering "
                            "approval_pending — giving up",
                            out.untrusted(current)),
                "", {{"approval_id", current}});
            return reported(exit_code::kError);
          }
          state = "pending";
        } else {
          return reported(refuse(err, current, expiry));
        }
      }
    }
    // Only a resumed approval skips the dispense, and only on the first pass.
    dispenseNext = true;

    if (state == "pending") {
      if (noWait) return reported(emitPending(current, expiry));
      auto polled = poll(current);
      // The approval may still be decided later, so the failure hint offers resuming it with "is
      // still open".
      if (!polled) return reported(unreachableResumable(polled.error(), current, "is still open"));
      state = polled->state;
      expiry = known(polled->expiresAt);
    }

    // Approved: the next pass repeats the dispense with the same id.
    if (state == "approved") continue;
    if (state == "denied") return reported(denied(current, ""));
    if (state == "timed_out") return reported(timedOut(current, expiry, ""));
    // Used up before this run could redeem it: asked for once more, then refused.
    if (state == "consumed") {
      if (!askAgain()) return reported(consumedAgain(current));
      continue;
    }
    // Any state not handled above ends with a diagnosis naming the quoted state.
    out.diagnoseWithFields("error",
                           fmt::format("approval {} is in unknown state {}", out.untrusted(current),
                                       base::quote(state)),
                           "", {{"approval_id", current}});
    return reported(exit_code::kError);
  }
}

}  // namespace corv::cli
