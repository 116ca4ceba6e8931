// corv totp <target>: the current TOTP code of a Target's totp Secret. The
// service computes it (the seed never leaves the vault), so nothing is
// opened here; one run is one dispense.
#include <fmt/format.h>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/approval_loop.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {
inline constexpr std::int64_t kMaxMinValidity = 30;
}  // namespace

int cmdTotp(App& app, const Command&, Args args) {
  FlagSet fs("totp");
  const TotpFlags f = defineTotpFlags(fs);
  auto p = parseCommandFlags(app, fs, totpUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || base::trimSpace(p.args[0]).empty()) {
    return o.usage("totp: exactly one non-empty <target> argument required");
  }
  if (*f.minValidity < 0 || *f.minValidity > kMaxMinValidity) {
    return o.usage("totp: --min-validity must be between 0 and 30 seconds");
  }
  if (*f.timeout < 0) return o.usage("totp: --timeout must be a positive number of seconds");
  const std::string& target = p.args[0];

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();
  client::Client& c = session->client();
  // The service waits out a window that would leave less than the minimum,
  // so each request may take that much longer.
  if (*f.minValidity > 0) c.AllowServerHold(std::chrono::seconds(*f.minValidity));

  ApprovalLoop loop(app, o, c, *f.noWait, *f.approval);
  auto code = dispense<api::TotpCodeResult>(loop, [&](const std::string& approvalID) {
    return c.TotpCode(api::Context{}, target, *f.identity, approvalID, *f.minValidity);
  });
  if (!code) return code.error().code();

  // The code is short-lived, but still a credential: no copy outlives this.
  if (o.json()) {
    base::JSON j = api::toJSON(*code);
    base::wipe(code->code.data(), code->code.size());
    return o.emitSecretJSON(j);
  }
  // A code is digits; whatever else the server sent must not reach the
  // terminal as control sequences.
  std::string shown = base::escapeControls(code->code);
  base::SecretString line(shown);
  base::wipe(shown.data(), shown.size());
  base::wipe(code->code.data(), code->code.size());
  line.push_back('\n');
  o.out(line.view());
  return exit_code::kOK;
}

}  // namespace corv::cli
