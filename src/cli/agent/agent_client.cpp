#include "cli/agent/agent_client.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "cli/shell/build_stamp.h"
#include "cli/shell/config.h"
#include "tokenstore/keyring.h"

namespace corv::cli {

namespace {

// The hint for a machine with nothing stored. A key file beside a keychain
// that cannot be read means the token most likely sits in a keychain this
// session does not reach: enrolling again would only split the enrollment
// further.
std::string notEnrolledHint(const tokenstore::Store& store) {
  if (store.KeyOnFileRung() && !store.keychainGet(tokenstore::kTokenUser)) {
    return kSplitEnrollmentHint;
  }
  return kEnrollHint;
}

}  // namespace

void persistSuccessor(App& app, const tokenstore::Store& store, tokenstore::Mode loadedFrom,
                      const base::SecretString& presented, const base::SecretString& successor,
                      std::int64_t generation) {
  auto saved = generation > 0 ? store.SaveIfNewer(presented, successor, generation)
                              : store.SaveIfCurrent(presented, successor);
  const Output o(app, false);
  if (!saved) {
    // Another run already stored a newer token, or the store changed under
    // this one: the stored token is the one to keep.
    if (base::is(saved.error(), tokenstore::kTokenNotNewer)) return;
    o.err(fmt::format(
        "warning: could not persist rotated agent token to {}: {} — if this keeps failing the "
        "Agent will auto-lock on retired-token reuse\n",
        store.FilePath(), saved.error().message()));
    return;
  }
  if (*saved == tokenstore::Mode::File && loadedFrom == tokenstore::Mode::Keychain) {
    const std::string reason = store.KeyOnFileRung()
                                   ? "kept beside the agent key file " + store.KeyFilePath()
                                   : std::string("keychain write failed");
    o.err(fmt::format("notice: agent token now stored in file {} (0600) — {}\n", store.FilePath(),
                      reason));
  }
}

ExitOr<std::unique_ptr<client::Client>> newAgentClient(App& app, const Output& out,
                                                       const base::SecretString& tokenFlag,
                                                       std::int64_t timeoutSeconds) {
  auto base = apiBase(app);
  if (!base) return reported(out.fail(base.error()));
  return agentClientAt(app, out, *base, tokenFlag, timeoutSeconds, false);
}

ExitOr<std::unique_ptr<client::Client>> agentClientAt(App& app, const Output& out,
                                                      const std::string& baseURL,
                                                      const base::SecretString& tokenFlag,
                                                      std::int64_t timeoutSeconds, bool movingPin) {
  client::Options opts;
  opts.BaseURL = baseURL;
  opts.Retry = true;
  opts.Sleep = app.Sleep;
  opts.Now = app.Now;
  opts.Getenv = app.Getenv;
  opts.Version = std::string(buildVersion());
  if (timeoutSeconds > 0) opts.PerRequestTimeout = base::secondsSaturating(timeoutSeconds);
  opts.Logf = [&app](const std::string& line) { Output(app, false).err(line + "\n"); };

  if (base::SecretString override = tokenOverride(app, tokenFlag); !override.empty()) {
    // The --token forms refuse control characters when read, so this is the
    // environment's token; trimming leaves any inside it in place.
    if (base::hasControl(override.view())) {
      out.diagnose("usage", kTokenEnvControlCharacter, "");
      return reported(exit_code::kUsage);
    }
    // Whoever set an override token (CI) owns it: it is never stored, never
    // rotated, and not bound to the pinned origin.
    opts.Token = std::move(override);
    opts.SuppressRotation = true;
  } else {
    auto store = tokenStore(app);
    if (!store) return reported(out.fail(store.error()));
    auto loaded = store->Load();
    if (!loaded) {
      if (base::is(loaded.error(), tokenstore::kNoAgentToken)) {
        out.diagnose("not_authenticated", kNotEnrolledMessage, notEnrolledHint(*store));
        return reported(exit_code::kNotAuthenticated);
      }
      return reported(out.fail(loaded.error()));
    }
    for (const auto& w : loaded->Warnings) out.err("warning: " + w + "\n");
    if (!movingPin) {
      if (auto pinned = checkServerPin(app, out, *store, baseURL); !pinned) {
        return std::unexpected(pinned.error());
      }
    }
    opts.Token = std::move(loaded->Token);
    opts.Generation = loaded->Generation;
    if (movingPin) {
      // The stored token goes to a new origin once, to prove it knows this
      // Agent; a rotation there must not replace the token.
      opts.SuppressRotation = true;
    } else {
      // Every request presents the newest stored token under a shared claim,
      // and a successor is stored under the exclusive one: no corv process
      // presents a token older than one another has already presented.
      opts.LeaseToken = [s = *store]() -> base::Result<client::TokenLease> {
        auto presented = s.ClaimForRequest();
        if (!presented) return base::fail(presented.error());
        return client::TokenLease{
            std::move(presented->Token.Token), presented->Token.Generation,
            std::make_shared<tokenstore::TokenClaim>(std::move(presented->Claim))};
      };
      opts.OnSuccessor = [&app, s = *store, mode = loaded->Mode](
                             const base::SecretString& presented,
                             const base::SecretString& successor, std::int64_t generation) {
        persistSuccessor(app, s, mode, presented, successor, generation);
      };
    }
  }

  auto c = client::Client::New(std::move(opts));
  if (!c) return reported(out.fail(c.error()));
  return std::move(*c);
}

ExitOr<void> checkServerPin(App& app, const Output& out, const tokenstore::Store& store,
                            const std::string& baseURL) {
  auto origin = apiOrigin(baseURL);
  if (!origin) return reported(out.fail(origin.error()));

  auto pin = store.PinnedServer();
  if (!pin) {
    if (!base::is(pin.error(), tokenstore::kNoServerPin)) {
      return reported(out.fail(base::wrap(
          fmt::format("reading the pinned API origin {}", store.ServerPinPath()), pin.error())));
    }
    // Enrolled before the pin existed. The default origin is adopted; one
    // taken from CORVANE_SERVER is not, or the variable would decide whom
    // the token is trusted to.
    if (const std::string env = app.getenv("CORVANE_SERVER"); !env.empty()) {
      out.diagnoseWithFields(
          "server_mismatch",
          fmt::format("refusing to send this machine's stored agent token to {}: this enrollment "
                      "predates the API-origin pin, and corv will not take the origin to trust "
                      "from CORVANE_SERVER",
                      *origin),
          fmt::format("if this Agent really is enrolled at {}, run corv server set {} once; "
                      "otherwise unset CORVANE_SERVER",
                      *origin, base::shellWord(env)),
          {{"server", *origin}});
      return reported(exit_code::kError);
    }
    if (auto st = store.PinServer(*origin); !st) {
      out.err(fmt::format("warning: could not pin the API origin {}: {}\n", *origin,
                          st.error().message()));
    }
    return {};
  }

  auto pinned = apiOrigin(*pin);
  if (!pinned) {
    out.diagnose("server_mismatch",
                 fmt::format("the pinned API origin in {} is unreadable: {}", store.ServerPinPath(),
                             pinned.error().message()),
                 "run corv server set <url> with this Agent's API URL to pin it again");
    return reported(exit_code::kError);
  }
  if (*pinned == *origin) return {};

  const std::string defaultURL =
      app.DefaultServer.empty() ? std::string(kBuiltinServer) : app.DefaultServer;
  const auto defaultOrigin = apiOrigin(defaultURL);
  std::string hint = defaultOrigin && *defaultOrigin == *pinned
                         ? fmt::format("unset CORVANE_SERVER (the default is {})", *pinned)
                         : fmt::format("set CORVANE_SERVER to this Agent's API URL on {}", *pinned);
  hint += " — or, if this Agent has really moved, run corv server set <url> once";
  out.diagnoseWithFields("server_mismatch",
                         fmt::format("refusing to send this machine's stored agent token to {}: "
                                     "it was enrolled against {}",
                                     *origin, *pinned),
                         hint, {{"server", *origin}, {"pinned_server", *pinned}});
  return reported(exit_code::kError);
}

}  // namespace corv::cli
