/*
 * Builds the retrying API client for agent commands. The token comes either from an override or
 * from the token store. The result is either a client, or a null client with the exit code the
 * command should end with.
 */
#include "cli/interim_agent_client.h"

#include "cli/config.h"
#include "cli/version.h"

namespace corv::cli {

AgentClient newAgentClient(App& app, const Output& out, const base::SecretString& tokenFlag,
                           std::int64_t timeoutSeconds) {
  auto base = apiBase(app);
  if (!base) return {nullptr, out.fail(base.error())};
  client::Options opts;
  opts.BaseURL = *base;
  opts.Retry = true;
  // These lambdas capture app and out by reference, so both must outlive the returned client.
  opts.Sleep = [&app](base::Duration d) { app.sleep(d); };
  opts.PerRequestTimeout = std::chrono::seconds(timeoutSeconds);
  opts.Version = std::string(buildVersion());
  opts.Getenv = [&app](std::string_view n) { return app.getenv(n); };
  opts.Logf = [&out](const std::string& line) { out.err(line + "\n"); };
  if (auto over = tokenOverride(app, tokenFlag); !over.empty()) {
    opts.Token = std::string(over.view());
    // Rotation is suppressed for an override token; only a stored token supplies a Generation.
    opts.SuppressRotation = true;
  } else {
    auto store = tokenStore(app);
    if (!store) return {nullptr, out.fail(store.error())};
    auto loaded = store->Load();
    if (!loaded) {
      // Having no stored token is a diagnosis rather than a failure: the command exits
      // not-authenticated with "corv enroll" as the hint.
      if (base::is(loaded.error(), tokenstore::kNoAgentToken)) {
        out.diagnose("not_authenticated", "not enrolled — no agent token stored", "corv enroll");
        return {nullptr, exit_code::kNotAuthenticated};
      }
      return {nullptr, out.fail(loaded.error())};
    }
    for (const auto& w : loaded->Warnings) out.err("warning: " + w + "\n");
    opts.Token = std::string(loaded->Token.view());
    opts.Generation = loaded->Generation;
  }
  auto c = client::Client::New(std::move(opts));
  if (!c) return {nullptr, out.fail(c.error())};
  return {std::move(*c), 0};
}

}  // namespace corv::cli
