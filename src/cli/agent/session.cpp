/*
 * Sets up one agent command. open resolves the presented token and builds a client with it, while
 * openMovingPin builds one at a given base URL with an empty token; both record whether
 * tokenOverride finds an override. identity() loads the Agent key and pins from the token store
 * only on its first call and keeps the outcome, value or reported failure. A missing key gets a
 * re-enroll hint, prefixed by a split hint in one keychain case.
 */
#include "cli/agent/session.h"

#include <fmt/format.h>

#include "cli/agent/agent_client.h"
#include "cli/agent/signing_pin.h"
#include "tokenstore/keyring.h"

namespace corv::cli {

namespace {

constexpr const char* kNoKeyMessage =
    "no agent key stored — this machine cannot open dispensed secrets";
constexpr const char* kReenrollHint =
    "corv enroll — this re-enrolls as a NEW Agent; then have the owner revoke this one and grant "
    "the new one";
constexpr const char* kSplitHint =
    "if this machine was enrolled from a desktop session, run corv there once; it heals a split. "
    "Otherwise: ";

}  // namespace

ExitOr<AgentSession> AgentSession::open(App& app, const Output& out, std::string_view tokenFlag,
                                        std::int64_t timeoutSeconds, std::string_view refusal) {
  auto token = agentTokenRefusing(app, out, tokenFlag, refusal);
  if (!token) return std::unexpected(token.error());
  auto c = newAgentClient(app, out, *token, timeoutSeconds);
  if (!c) return std::unexpected(c.error());
  return AgentSession(app, out, std::move(*c), !tokenOverride(app, *token).empty());
}

ExitOr<AgentSession> AgentSession::openMovingPin(App& app, const Output& out,
                                                 const std::string& baseURL,
                                                 std::int64_t timeoutSeconds) {
  auto c = agentClientAt(app, out, baseURL, base::SecretString(), timeoutSeconds, true);
  if (!c) return std::unexpected(c.error());
  return AgentSession(app, out, std::move(*c), !tokenOverride(app, {}).empty());
}

ExitOr<AgentIdentity*> AgentSession::identity() {
  if (!identity_) identity_ = agentIdentityFor(app_, out_);
  // The pointer refers into the session's own cached optional, so it stays valid only as long as
  // this session.
  if (!*identity_) return std::unexpected(identity_->error());
  return &**identity_;
}

ExitOr<AgentIdentity> agentIdentityFor(App& app, const Output& out) {
  auto store = tokenStore(app);
  if (!store) return reported(out.fail(store.error()));
  auto key = store->LoadKey();
  if (!key) {
    // Only the no-key sentinel gets the enrollment hint; any other load error is reported
    // unchanged.
    if (!base::is(key.error(), tokenstore::kNoAgentKey)) return reported(out.fail(key.error()));
    std::string hint = kReenrollHint;
    if (store->TokenOnFileRung()) {
      // A token on the file rung with nothing in the keychain usually means
      // the enrollment happened in a desktop session whose keychain holds
      // the key.
      auto entry = store->keychainGet(tokenstore::kTokenUser);
      // A failed keychain read leaves the plain hint; only an entry that reads back empty adds the
      // split hint.
      if (entry && entry->empty()) hint = std::string(kSplitHint) + hint;
    }
    out.diagnose("not_authenticated", kNoKeyMessage, hint);
    return reported(exit_code::kNotAuthenticated);
  }
  // Warnings are printed before the pins are read, so they show even when a pin read then fails.
  for (const auto& w : key->Warnings) out.err("warning: " + w + "\n");

  auto tenant = store->PinnedTenant();
  if (!tenant) return reported(out.fail(pinError("tenant", tenant.error())));
  auto agent = store->PinnedAgent();
  if (!agent) return reported(out.fail(pinError("agent", agent.error())));
  // The signing pin is looked up for the tenant, so the tenant pin must be read first.
  auto pin = signingPinFor(*store, *tenant);
  if (!pin) return reported(out.fail(pin.error()));
  AgentIdentity id;
  id.tenantID = *tenant;
  id.agentID = *agent;
  id.key = std::move(key->Key);
  id.pin = *pin;
  id.configDir = store->ConfigDir;
  return id;
}

base::Error pinError(std::string_view label, const base::Error& err) {
  // With label "tenant" a missing pin gives "no tenant id pinned in the config dir — run `corv
  // whoami` …", keeping the original error as its cause.
  if (base::is(err, tokenstore::kNoTenantPin) || base::is(err, tokenstore::kNoAgentPin)) {
    return base::Error::withCauses(
        fmt::format("no {} id pinned in the config dir — run `corv whoami` once to record it, "
                    "then retry",
                    label),
        {err});
  }
  return base::wrap(fmt::format("reading the pinned {} id", label), err);
}

}  // namespace corv::cli
