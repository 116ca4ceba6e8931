// corv whoami: who the Agent Token belongs to, where this machine keeps its
// enrollment, and the health check of authentication. Local problems are
// warnings; only the service call decides a failure.
#include "cli/commands/whoami.h"

#include "base/text.h"
#include "cli/agent/session.h"
#include "cli/agent/signing_pin.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "e2ee/fingerprint.h"
#include "e2ee/wrap.h"

namespace corv::cli {

namespace {

// Text output shows this in place of the storage mode when the keychain could not be reached. It
// also replaces the key when the key lookup is the part that could not reach the keychain.
constexpr const char* kUnreachableText = "keychain (not reachable in this session)";

// Prints the keychain warning at most once per command. Both the token load and the key load can
// hit the same error, and warned carries that state between the two calls.
void warnKeychainUnreachable(const Output& o, const base::Error& err, bool& warned) {
  if (warned) return;
  o.err("warning: " + err.message() + kKeychainUnreachableSuffix + "\n");
  warned = true;
}

}  // namespace

// Each step passes its error through unchanged, so callers can still test it with base::is, for
// example for kNoAgentKey or kKeychainUnreachable. The load's storage mode and warnings travel
// with the fingerprint.
base::Result<AgentKeyFingerprint> agentKeyFingerprint(const tokenstore::Store& store) {
  auto key = store.LoadKey();
  if (!key) return base::fail(key.error());
  auto pub = e2ee::PublicKeyFor(key->Key.span());
  if (!pub) return base::fail(pub.error());
  auto fp = e2ee::Fingerprint(*pub);
  if (!fp) return base::fail(fp.error());
  return AgentKeyFingerprint{*fp, key->Mode, std::move(key->Warnings)};
}

// Returns advice only when the token sits on the file rung and the keychain lookup succeeded with
// an empty entry. A failed lookup or a non-empty entry gives an empty string, so callers can
// always prepend the result.
std::string splitHealPrefix(const tokenstore::Store& store) {
  if (!store.TokenOnFileRung()) return "";
  auto entry = store.keychainGet(tokenstore::kTokenUser);
  if (!entry || !entry->empty()) return "";
  return "if this machine was enrolled from a desktop session, run corv there once; it heals a "
         "split. Otherwise: ";
}

// Contacts the service first. Only a session that fails to open or a failed AgentSelf call ends
// the command with an error. Every local store problem after that becomes a stderr warning, and
// the report still prints with exit 0.
int cmdWhoami(App& app, const Command&, Args args) {
  FlagSet fs("whoami");
  const WhoamiFlags f = defineWhoamiFlags(fs);
  auto p = parseCommandFlags(app, fs, whoamiUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage("whoami: unexpected argument " + base::quote(p.args[0]));
  }
  // Zero passes this check; only negative values are refused.
  if (*f.timeout < 0) {
    return o.usage("whoami: --timeout must be a positive number of seconds");
  }
  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  // The error already carries the exit code the command ends with.
  if (!session) return session.error().code();
  auto self = session->client().AgentSelf(api::Context{});
  if (!self) return o.fail(self.error());
  // Recorded so that the pins below are not backfilled when the token came from an override.
  const bool overridden = session->overridden();

  std::string storage = "none";
  bool keychainUnreachable = false;
  bool keychainWarned = false;
  bool tokenStored = false;
  std::optional<std::string> keyFingerprint;
  // Missing is the default, so if tokenStore(app) fails, the key is reported as MISSING and
  // storage as "none".
  enum class KeyState { Missing, Unreadable, Unreachable, Present } keyState = KeyState::Missing;
  std::string signing = "not pinned";
  std::optional<std::string> signingFingerprint;

  // If the store cannot be opened, this whole block is skipped without a warning and the defaults
  // above are reported.
  if (auto store = tokenStore(app)) {
    if (auto loaded = store->Load()) {
      storage = tokenstore::modeName(loaded->Mode);
      tokenStored = true;
    } else if (base::is(loaded.error(), tokenstore::kKeychainUnreachable)) {
      warnKeychainUnreachable(o, loaded.error(), keychainWarned);
      storage = "keychain_unreachable";
      keychainUnreachable = true;
    } else if (!base::is(loaded.error(), tokenstore::kNoAgentToken)) {
      o.err("warning: could not read the stored agent token: " + loaded.error().message() + "\n");
    }

    // An override token belongs to whoever set it, so it never fills in pins.
    if (!overridden) {
      backfillPin(
          app, "tenant", self->tenant.id, [&] { return store->PinnedTenant(); },
          [&](std::string_view v) { return store->PinTenant(v); }, tokenstore::kNoTenantPin);
      backfillPin(
          app, "agent", self->agent.id, [&] { return store->PinnedAgent(); },
          [&](std::string_view v) { return store->PinAgent(v); }, tokenstore::kNoAgentPin);
    }

    if (auto fp = agentKeyFingerprint(*store)) {
      keyFingerprint = fp->fingerprint;
      keyState = KeyState::Present;
    } else if (base::is(fp.error(), tokenstore::kNoAgentKey)) {
      keyState = KeyState::Missing;
    } else if (base::is(fp.error(), tokenstore::kKeychainUnreachable)) {
      warnKeychainUnreachable(o, fp.error(), keychainWarned);
      keychainUnreachable = true;
      keyState = KeyState::Unreachable;
    } else {
      o.err("warning: agent key: " + fp.error().message() + "\n");
      keyState = KeyState::Unreadable;
    }

    // The signing pin is looked up only when a tenant is pinned. An absent pin keeps "not pinned",
    // and so does a pin whose fingerprint cannot be computed.
    if (auto tenant = store->PinnedTenant()) {
      auto pin = signingPinFor(*store, *tenant);
      if (!pin) {
        o.err("warning: " + pin.error().message() + "\n");
        signing = "UNREADABLE";
      } else if (*pin) {
        if (auto fp = e2ee::Fingerprint((*pin)->PublicKey)) {
          signingFingerprint = *fp;
          signing = *fp + " (tenant key version " + std::to_string((*pin)->KeyVersion) + ")";
        }
      }
    }

    // This warning appears only when a token is stored and the key was cleanly reported absent. An
    // unreachable or unreadable key was already warned about above.
    if (tokenStored && keyState == KeyState::Missing) {
      o.err(
          "warning: agent key: MISSING — this machine holds an Agent Token but no key, so it "
          "cannot open dispensed secrets; " +
          splitHealPrefix(*store) +
          "re-enroll it as a new Agent (corv enroll), then have the owner revoke this one\n");
    }
  }

  const std::string server = serverURL(app);
  // JSON gives null for any fingerprint it lacks. Storage is a mode name, "none" or
  // "keychain_unreachable", and the key state itself does not appear.
  if (o.json()) {
    base::JSON tenant;
    tenant["display_name"] = self->tenant.displayName;
    tenant["id"] = self->tenant.id;
    base::JSON doc;
    doc["agent"] = api::toJSON(self->agent);
    doc["key_fingerprint"] = keyFingerprint ? base::JSON(*keyFingerprint) : base::JSON(nullptr);
    doc["server"] = server;
    doc["signing_key_fingerprint"] =
        signingFingerprint ? base::JSON(*signingFingerprint) : base::JSON(nullptr);
    doc["storage"] = storage;
    doc["tenant"] = tenant;
    return o.emitJSON(doc);
  }
  std::string key;
  switch (keyState) {
    case KeyState::Present:
      key = *keyFingerprint;
      break;
    case KeyState::Unreachable:
      key = kUnreachableText;
      break;
    case KeyState::Unreadable:
      key = "UNREADABLE";
      break;
    case KeyState::Missing:
      key = "MISSING";
      break;
  }
  // Names and ids come from the server, so control characters are escaped before they reach the
  // terminal.
  o.out("agent:   " + base::escapeControls(self->agent.displayName) + " (" +
        base::escapeControls(self->agent.id) + ")\n" +
        "tenant:  " + base::escapeControls(self->tenant.displayName) + "\n" +
        "storage: " + (keychainUnreachable ? std::string(kUnreachableText) : storage) + "\n" +
        "key:     " + key + "\n" + "signing: " + signing + "\n" + "server:  " + server + "\n");
  return exit_code::kOK;
}

// Works from the local store alone, with no service call. A missing key ends as a
// not-authenticated diagnosis rather than a generic failure, and its wording depends on whether a
// token sits on the file rung.
int cmdFingerprint(App& app, const Command&, Args args) {
  FlagSet fs("fingerprint");
  const FingerprintFlags f = defineFingerprintFlags(fs);
  auto p = parseCommandFlags(app, fs, fingerprintUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage("fingerprint: unexpected argument " + base::quote(p.args[0]));
  }
  auto store = tokenStore(app);
  if (!store) return o.fail(store.error());
  auto key = store->LoadKey();
  if (!key) {
    if (!base::is(key.error(), tokenstore::kNoAgentKey)) return o.fail(key.error());
    o.diagnose("not_authenticated",
               store->TokenOnFileRung() ? "this machine holds an Agent Token but no agent key"
                                        : "no agent key stored — this machine is not enrolled",
               splitHealPrefix(*store) + "corv enroll");
    return exit_code::kNotAuthenticated;
  }
  // Store warnings go to stderr, so stdout holds only the fingerprint or the JSON.
  for (const auto& w : key->Warnings) o.err("warning: " + w + "\n");
  auto pub = e2ee::PublicKeyFor(key->Key.span());
  if (!pub) return o.fail(pub.error());
  auto fp = e2ee::Fingerprint(*pub);
  if (!fp) return o.fail(fp.error());
  if (o.json()) {
    base::JSON doc;
    doc["fingerprint"] = *fp;
    doc["storage"] = tokenstore::modeName(key->Mode);
    return o.emitJSON(doc);
  }
  o.out(*fp + "\n");
  return exit_code::kOK;
}

}  // namespace corv::cli
