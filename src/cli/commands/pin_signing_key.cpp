// corv pin-signing-key: pins the Tenant signing key the server names as
// active, but only after a human has compared its fingerprint — the server
// alone never decides what this machine trusts.
#include "cli/commands/pin_signing_key.h"

#include "base/text.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "e2ee/bytes.h"
#include "e2ee/fingerprint.h"

namespace corv::cli {

namespace {

// Longer answers are cut: the answer is a word, never a document.
constexpr std::size_t kMaxAnswerBytes = 64;

}  // namespace

// All conditions must hold: a stdin stream exists, a terminal check is set and reports true, and
// CORVANE_NO_INPUT is empty. The check is tested for being set before it is called.
bool canPrompt(const App& app) {
  return app.Stdin != nullptr && app.StdinIsTerminal && app.StdinIsTerminal() &&
         app.getenv("CORVANE_NO_INPUT").empty();
}

// The prompt goes to stderr, so stdout stays free for the result. The answer is read byte by byte
// until a newline, end of input or kMaxAnswerBytes, then trimmed and lowercased. For example, "
// YES\n" becomes "yes" and returns true, while "yess" returns false. A missing stdin or a read
// error counts as no.
bool confirmSigningKey(App& app, const ServedSigningKey& key) {
  const Output o(app, false);
  o.err("The server names this as the tenant's signing key (tenant key version " +
        std::to_string(key.version) + "):\n\n  " + key.fingerprint +
        "\n\nYour browser shows the same fingerprint under Settings → Security → Tenant Key while "
        "the vault is unlocked.\nPin this key? Answer y only after comparing the two. [y/N] ");
  if (app.Stdin == nullptr) return false;
  std::string answer;
  // Once 64 bytes are read, the loop stops, and anything after them stays unread on stdin.
  while (answer.size() < kMaxAnswerBytes) {
    const int c = app.Stdin->get();
    if (c == std::char_traits<char>::eof()) {
      // get() can return eof without the stream's eof flag set; that means the read failed, and
      // the answer is refused rather than judged on a partial word.
      if (!app.Stdin->eof()) return false;  // a read error, not the end of input
      break;
    }
    if (c == '\n') break;
    answer.push_back(static_cast<char>(c));
  }
  const std::string word = base::asciiLower(base::trimSpace(answer));
  return word == "y" || word == "yes";
}

int cmdPinSigningKey(App& app, const Command&, Args args) {
  FlagSet fs("pin-signing-key");
  const PinSigningKeyFlags f = definePinSigningKeyFlags(fs);
  auto p = parseCommandFlags(app, fs, pinSigningKeyUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage("pin-signing-key: unexpected argument " + base::quote(p.args[0]));
  }
  if (*f.timeout < 0) {
    return o.usage("pin-signing-key: --timeout must be a positive number of seconds");
  }
  // A non-empty override means a token other than the stored enrollment would be in play. The pin
  // is written to the stored token store, so the command refuses instead of mixing the two.
  if (!tokenOverride(app, base::SecretString()).empty()) {
    return o.usage(
        "pin-signing-key: CORVANE_TOKEN is set — this command pins for the stored enrollment, so "
        "unset it first");
  }
  const std::string given(base::trimSpace(*f.fingerprint));
  // Without --fingerprint, the only way to confirm is the interactive prompt. That needs text mode
  // and a usable terminal, and this is checked before any network call.
  if (given.empty() && (o.json() || !canPrompt(app))) {
    return o.usage(
        "pin-signing-key: no terminal to confirm on (or --json or CORVANE_NO_INPUT is set) — pass "
        "--fingerprint <the Signing Key fingerprint your human reads in the web UI under Settings "
        "→ Security → Tenant Key>");
  }

  // No token value is passed, since any override was refused above.
  auto session = AgentSession::open(app, o, "", *f.timeout);
  if (!session) return session.error().code();
  auto store = tokenStore(app);
  if (!store) return o.fail(store.error());
  auto tenant = store->PinnedTenant();
  if (!tenant) return o.fail(pinError("tenant", tenant.error()));
  auto keys = session->client().SigningKeys(api::Context{});
  if (!keys) return o.fail(keys.error());
  auto active = activeSigningKey(*keys);
  if (!active) return o.fail(active.error());
  // Two failures are told apart: an error reading the keys fails the command, while an empty
  // result means the tenant has published nothing to pin.
  if (!*active) {
    o.diagnose("signing_key_unpublished",
               "this tenant has not published a signing key yet — nothing was pinned",
               "the owner signs in to corvane in a browser with their password once, which "
               "publishes the key and signs the existing secret versions; then run corv "
               "pin-signing-key again");
    return exit_code::kError;
  }
  const ServedSigningKey& served = **active;

  // Stays JSON null unless a pin for this same tenant exists and its fingerprint can be computed.
  base::JSON previous(nullptr);
  bool alreadyPinned = false;
  // A missing pin is the silent first-time case. Any other read error is shown as a warning, and
  // that pin is overwritten if the human confirms.
  if (auto pin = store->PinnedSigningKey(); !pin) {
    if (!base::is(pin.error(), tokenstore::kNoSigningPin)) {
      o.err("warning: " + pin.error().message() + " — it is replaced if you confirm\n");
    }
  } else if (pin->TenantID != *tenant) {
    o.err("warning: the signing key pinned here belongs to another tenant (" + pin->TenantID +
          ") — it is replaced if you confirm\n");
  } else {
    if (auto fp = e2ee::Fingerprint(pin->PublicKey)) {
      previous = base::JSON::object();
      previous["signing_key_fingerprint"] = *fp;
      previous["tenant_key_version"] = pin->KeyVersion;
    }
    // Refused before anyone is asked: a human never confirms a key that
    // could not be pinned.
    if (served.version < pin->KeyVersion) {
      o.diagnose("signing_pin_refused",
                 "the server names the signing key of tenant key version " +
                     std::to_string(served.version) + " as active, but this machine has version " +
                     std::to_string(pin->KeyVersion) +
                     " pinned — a pin never moves back to an older key; nothing was changed",
                 "never retry: tell the human — a server that offers an older key than one it "
                 "offered before may be compromised");
      return exit_code::kError;
    }
    // A served version above the pinned one passes both checks and is confirmed as a new key. For
    // example, pinned version 3 and served version 4 lead to the prompt and then a new pin. An
    // equal version must carry the same key bytes. It then needs no write, though it is still
    // confirmed.
    if (served.version == pin->KeyVersion) {
      if (!e2ee::equalBytes(served.publicKey, pin->PublicKey)) {
        o.diagnose("signing_pin_refused",
                   "the server names a different signing key for tenant key version " +
                       std::to_string(served.version) +
                       " than the one pinned here — a version's signing key never changes; "
                       "nothing was changed",
                   "never retry: tell the human — one of the two keys did not come from their "
                   "browser. If the key pinned here was never compared, they compare the "
                   "browser's fingerprint and enroll this machine again (corv enroll)");
        return exit_code::kError;
      }
      alreadyPinned = true;
    }
  }

  // A given fingerprint takes the place of the prompt. It is compared with SameFingerprint, not
  // plain string equality.
  if (!given.empty()) {
    if (!e2ee::SameFingerprint(given, served.fingerprint)) {
      // The served fingerprint stays unsaid: printing it would invite
      // copying it back in.
      o.diagnose("signing_key_mismatch",
                 "the signing key the server names does not have the fingerprint given — nothing "
                 "was pinned",
                 "never retry with another value: tell the human — the fingerprint to give is the "
                 "one their browser shows under Settings → Security → Tenant Key with the vault "
                 "unlocked; if that is the one given, the server may be compromised");
      return exit_code::kError;
    }
  } else if (!confirmSigningKey(app, served)) {
    o.diagnose("not_confirmed", "not confirmed — nothing was pinned", "");
    return exit_code::kError;
  }

  // An already-pinned key is not written again, but success is still reported so a rerun is
  // harmless.
  if (!alreadyPinned) {
    if (auto st = store->PinSigningKey(*tenant, served.version, served.publicKey); !st) {
      return o.fail(base::wrap("storing the signing key pin", st.error()));
    }
  }

  // previous is null for a first pin, or when the old pin belonged to another tenant.
  if (o.json()) {
    base::JSON doc;
    doc["pinned"] = true;
    doc["previous"] = previous;
    doc["signing_key_fingerprint"] = served.fingerprint;
    doc["tenant_key_version"] = served.version;
    return o.emitJSON(doc);
  }
  o.out(std::string(alreadyPinned ? "signing key already pinned: " : "signing key pinned: ") +
        served.fingerprint + " (tenant key version " + std::to_string(served.version) + ")\n");
  return exit_code::kOK;
}

}  // namespace corv::cli
