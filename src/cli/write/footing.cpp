/*
 * Checks the flags every write command shares and opens what a write stands on: the Agent token,
 * this machine's write identity and a client, in that order. The first step that fails ends the
 * call, and its error is passed up unchanged.
 */
#include "cli/write/footing.h"

#include "cli/agent/agent_client.h"
#include "cli/agent/session.h"
#include "cli/shell/config.h"
#include "e2ee/transcript.h"

namespace corv::cli {

std::string_view badTimeoutOrApproval(std::int64_t timeoutSeconds, const std::string& approval) {
  if (timeoutSeconds < 0) return kTimeoutNegative;
  // An empty approval means none was given and passes. A given one must be a canonical id with the
  // "wap" prefix.
  if (!approval.empty() && !e2ee::canonicalID(approval, "wap")) return kApprovalNotCanonical;
  return {};
}

ExitOr<WriteFooting> openWriteFooting(App& app, const Output& out, const std::string& tokenFlag,
                                      std::int64_t timeoutSeconds, std::string_view noPinMessage,
                                      bool stdinTaken) {
  auto token = agentTokenRefusing(app, out, tokenFlag,
                                  stdinTaken ? kLiteralTokenRefusalRun : kLiteralTokenRefusal);
  if (!token) return std::unexpected(token.error());
  auto id = agentIdentityFor(app, out);
  if (!id) return std::unexpected(id.error());
  // The pin check runs before the client is built, so a machine that cannot sign never builds one.
  // An empty noPinMessage skips the check.
  if (!noPinMessage.empty() && !id->pin) {
    out.diagnose("signing_pin_required", noPinMessage, kSigningPinHint);
    return reported(exit_code::kDecrypt);
  }
  auto c = newAgentClient(app, out, *token, timeoutSeconds);
  if (!c) return std::unexpected(c.error());
  return WriteFooting{std::move(*id), std::move(*c)};
}

}  // namespace corv::cli
