// corv server set: moves the API-origin pin after the new origin has shown
// that it knows this Agent.
#include <fmt/format.h>

#include <optional>

#include "api/record.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

// Runs "server set <url>": checks the arguments, derives the API origin from the URL, opens a
// session against the new URL, asks it which Agent and Tenant it sees, and compares those ids with
// the pinned ones. PinServer is reached only after all of these succeed; every earlier return
// leaves the stored origin pin unwritten.
int cmdServer(App& app, const Command&, Args args) {
  FlagSet fs("server");
  const ServerFlags f = defineServerFlags(fs);
  auto p = parseCommandFlags(app, fs, serverUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  // A missing subcommand and any word other than "set" both give the same usage error.
  if (p.args.empty() || p.args[0] != "set") {
    return o.usage("server: the only subcommand is set — corv server set <url>");
  }
  if (p.args.size() != 2) {
    return o.usage("server set: give exactly one URL — corv server set <url>");
  }
  if (*f.timeout < 0) return o.usage("server set: --timeout must be a positive number of seconds");
  // An override token is not the stored one whose pin this command moves.
  if (!tokenOverride(app, base::SecretString()).empty()) {
    return o.usage(
        "server set: CORVANE_TOKEN is set — this command moves the stored token's pin, so unset "
        "it first");
  }
  // The URL is validated first, and only its origin is then pinned, compared and printed; the full
  // URL is used for the connection and for the closing notice.
  auto url = validateEndpoint(p.args[1], "give");
  if (!url) return o.usage(url.error().message());
  auto origin = apiOrigin(*url);
  if (!origin) return o.usage(origin.error().message());

  auto store = tokenStore(app);
  if (!store) return o.fail(store.error());
  // previous stays empty both when no pin exists yet and when reading it failed; the JSON output
  // then shows it as null.
  std::optional<std::string> previous;
  if (auto pin = store->PinnedServer()) {
    previous = *pin;
  } else if (!base::is(pin.error(), tokenstore::kNoServerPin)) {
    o.err(
        fmt::format("warning: could not read the pinned API origin: {}\n", pin.error().message()));
  }

  auto session = AgentSession::openMovingPin(app, o, *url, *f.timeout);
  if (!session) return session.error().code();
  // AgentSelf asks the new origin to identify the caller; its answer supplies the agent and tenant
  // ids that are compared below.
  auto self = session->client().AgentSelf({});
  if (!self) {
    if (const auto* st = base::as<client::UnexpectedStatusError>(self.error())) {
      o.diagnose("error", st->describe("the URL given to corv server set"), "");
      // Maps the returned HTTP status to an exit code: 401 gives kNotAuthenticated, 403 and 404
      // give kUnreachable, and any other status gives kError. Failures without a status go through
      // o.fail.
      switch (st->statusCode()) {
        case 401:
          return exit_code::kNotAuthenticated;
        case 403:
        case 404:
          return exit_code::kUnreachable;
        default:
          return exit_code::kError;
      }
    }
    return o.fail(self.error());
  }

  // The new origin must answer as the Agent and Tenant this machine was
  // enrolled as; a pin that cannot be read has nothing to compare.
  struct Check {
    const char* word;
    base::Result<std::string> pinned;
    // A reference into self, which outlives the loop below, so no id is copied.
    const std::string& answered;
  };
  const Check checks[] = {{"agent", store->PinnedAgent(), self->agent.id},
                          {"tenant", store->PinnedTenant(), self->tenant.id}};
  for (const auto& c : checks) {
    // An unreadable pin skips its comparison, and so does a match; only a readable pin that
    // differs from the answer refuses the move.
    if (!c.pinned || *c.pinned == c.answered) continue;
    o.diagnoseWithFields(
        "server_mismatch",
        fmt::format("{} answers as {} {}, but this machine is pinned to {} {} — the API-origin pin "
                    "was not moved",
                    *origin, c.word, c.answered, c.word, *c.pinned),
        "check the URL; this Agent is not enrolled there", {{"server", *origin}});
    return exit_code::kError;
  }

  // Reached only after both checks passed.
  if (auto st = store->PinServer(*origin); !st) {
    return o.fail(base::wrap("storing the API-origin pin", st.error()));
  }
  if (*f.json) {
    base::JSON doc = base::JSON::object();
    doc["server"] = *origin;
    doc["previous"] = previous ? base::JSON(*previous) : base::JSON(nullptr);
    doc["agent"] = api::toJSON(self->agent);
    return o.emitJSON(doc);
  }
  o.out(fmt::format("API origin pinned: {} (agent {})\n", *origin, self->agent.id));
  // The notice appears when the configured server URL yields no origin or a different one; it
  // compares origins but suggests the full URL as given.
  if (auto configured = apiOrigin(serverURL(app)); !configured || *configured != *origin) {
    o.err(fmt::format("notice: later runs must connect there too — set CORVANE_SERVER={}\n", *url));
  }
  return exit_code::kOK;
}

}  // namespace corv::cli
