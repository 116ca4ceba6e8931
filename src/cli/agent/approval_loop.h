// The dispense loop: one call for the commands that take a secret from the
// service (get, run, totp). When the owner must approve the retrieval first,
// it files or resumes the Retrieval Approval, says what it waits for, polls
// it every 5 seconds until the owner decides, repeats the dispense with the
// approval's id, and turns every refusal into a diagnosis with a stable exit
// code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/problem.h"
#include "api/records.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"
#include "client/client.h"

namespace corv::cli {

// How often an open approval is asked about.
inline constexpr base::Duration kApprovalPollInterval = std::chrono::seconds(5);

inline constexpr const char* kNothingDispensed = "dispense answered nothing";

// One dispense attempt with the type of the value erased (the value itself
// stays with the caller): nothing when the value was handed over, the
// Retrieval Approval the owner must decide first, or the error.
using DispenseAttempt = base::Result<std::optional<api::RetrievalApprovalPending>>;

// What every approval wait tells the user, shared by the dispense loop and
// the Write Approval handshake: the announcement, the --no-wait answer, the
// refusals and the resume hint, and the pause between polls.
struct ApprovalReporter {
  App& app;
  Output out;
  bool noWait = false;
  std::string approvalID;                 // trimmed --approval; empty when none
  std::string resumeSuffix;               // added to the resume hint ("before the --" for run)
  std::optional<base::Time> requestedAt;  // set when this run filed an approval

  ApprovalReporter(App& a, Output o, bool nw, std::string_view approval, std::string suffix = "");

  // The wait before each poll, through the App's sleep hook.
  void pause() const;
  void announcePending(const std::string& id, std::optional<base::Time> expiry,
                       std::string_view word) const;
  int emitPending(const std::string& id, std::optional<base::Time> expiry) const;
  int refuse(const base::Error& err, const std::string& id, std::optional<base::Time> expiry) const;
  int denied(const std::string& id, std::string_view requestID) const;
  int timedOut(const std::string& id, std::optional<base::Time> expiry,
               std::string_view requestID) const;
  int consumedAgain(const std::string& id) const;
  int unreachableResumable(const base::Error& err, const std::string& id,
                           std::string_view phrase) const;
  // Local "15:04" (or layout), with " on 2006-01-02" when t is not today.
  std::string clock(base::Time t, std::string_view layout = "15:04") const;
};

// A wait for a Write Approval says its pending line once, and again only
// when the approval it names or the owner's deadline changes: a long wait
// polled every few seconds is not a log.
class PendingAnnouncement {
 public:
  // Whether id and expiry differ from what was last said; remembers them.
  bool changed(const std::string& id, std::optional<base::Time> expiry);

 private:
  std::optional<std::pair<std::string, std::optional<base::Time>>> said_;
};

// The dispense loop over Retrieval Approvals.
struct ApprovalLoop : ApprovalReporter {
  client::Client& client;
  bool askedAgain = false;

  ApprovalLoop(App& a, Output o, client::Client& c, bool nw, std::string_view approval,
               std::string suffix = "");

  // Drives the dispense to its end: passes when the call handed over its
  // value; otherwise the exit code of what was reported, which is 0 for a
  // pending approval printed under --no-wait.
  ExitOr<void> drive(const std::function<DispenseAttempt(const std::string& approvalID)>& call);

  // Sleeps and fetches until the approval is no longer pending (or an error).
  base::Result<api::RetrievalApproval> poll(const std::string& id);
};

// Formats t in the local time zone with a layout made of "15", "04", "2006",
// "01", "02" and "MST"; other characters are copied.
std::string formatLocal(base::Time t, std::string_view layout);

// Runs the loop over a typed dispense operation: the value, or the exit
// code of what was reported (0 only for a pending approval under --no-wait).
template <typename T>
ExitOr<T> dispense(
    ApprovalLoop& loop,
    const std::function<base::Result<client::OrPending<T>>(const std::string&)>& call) {
  std::optional<T> value;
  auto done = loop.drive([&](const std::string& id) -> DispenseAttempt {
    auto r = call(id);
    if (!r) return std::unexpected(r.error());
    if (r->pending) return std::move(r->pending);
    if (!r->record) return base::fail(kNothingDispensed);
    value = std::move(r->record);
    return std::nullopt;
  });
  if (!done) return std::unexpected(done.error());
  return std::move(*value);
}

}  // namespace corv::cli
