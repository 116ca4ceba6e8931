/*
 * Turns a retrieval answered by the service into opened values, or into a DecryptFailure that
 * names the stage and reason it stopped at. openRetrieval first checks that the Auth Method is the
 * one asked for, then handles each entry by type: sealed entries go through openEncrypted (writer
 * signature against the pinned tenant key when one is pinned, key unwrap with the Agent's X25519
 * key, then the AEAD payload), computed totp codes are checked only for shape. A passphrase is
 * then used to unlock the one pgp or ssh key beside it and is removed from the result.
 * DecryptFailure::message and hint turn the failure into text, and Output::decryptFailed reports
 * it with the decrypt exit code. maskForms gives the texts of a value that are to be hidden.
 */
#include "cli/agent/open_retrieval.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "cli/shell/output.h"
#include "e2ee/aead.h"
#include "e2ee/errors.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "keymaterial/pgp.h"
#include "keymaterial/sshkey/sshkey.h"
#include "tokenstore/keyring.h"

namespace corv::cli {

namespace {

// These three texts go into DecryptFailure::mismatch, which message prefers over every stage and
// which hint answers with the fingerprint comparison.
constexpr const char* kComputedMismatch =
    "the server answered it with a computed code, which only a totp secret carries";
constexpr const char* kSealedMismatch =
    "the server answered it with sealed material, which a totp secret never carries";
constexpr const char* kMalformedCode =
    "the server answered it with a computed code that is not 6 to 8 digits";

// Views of the secret type names, compared against the keys of the entries and of the opened map.
constexpr std::string_view kPassphrase = api::secret_type::kPassphrase;
constexpr std::string_view kTotp = api::secret_type::kTotp;
constexpr std::string_view kPGPKey = api::secret_type::kPGPKey;
constexpr std::string_view kSSHKey = api::secret_type::kSSHKey;

// The Secret id to show for a type: what the retrieval's metadata says, or
// "unknown".
std::string shownSecretID(const api::Retrieval& r, std::string_view typ) {
  // The fallback also covers metadata present with an empty id.
  auto it = r.secretMeta.find(std::string(typ));
  if (it == r.secretMeta.end() || it->second.secretId.empty()) return kUnknownSecretID;
  return it->second.secretId;
}

// The Target and Identity names are the server's own; they reach the terminal only through
// untrusted in decryptFailed.
DecryptFailure failure(const api::Retrieval& r, std::string_view stage, std::string_view typ,
                       std::string secretID) {
  DecryptFailure f;
  f.stage = stage;
  f.typ = typ;
  f.secretID = std::move(secretID);
  f.target = r.target.name;
  f.identity = r.identity.name;
  return f;
}

// Why a computed code cannot be taken: it is unsigned, so only its shape and
// the Auth Method it came in vouch for it. Anything but a short run of digits
// in a Method that holds a totp Secret would let the server choose what a
// child's variable or a line of output says. Empty when it is fine.
std::string_view computedCodeRefusal(const api::Retrieval& r, std::string_view code) {
  // The method type is lowercased first, so a type written in another case still counts. Example:
  // "123456" and "12345678" pass; "12345", "123456789" and "12a456" are refused as malformed; any
  // code under a non-totp method is refused before its shape is looked at.
  const std::string method = base::asciiLower(r.authMethod.type);
  if (method != api::auth_method_type::kTotp && method != api::auth_method_type::kPasswordTotp) {
    return kComputedMismatch;
  }
  const bool digits = code.size() >= 6 && code.size() <= 8 &&
                      std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::string_view() : std::string_view(kMalformedCode);
}

}  // namespace

// ---- failures ----

std::string DecryptFailure::message() const {
  // "target/identity", or the target alone when no Identity is known.
  const std::string place = identity.empty() ? target : fmt::format("{}/{}", target, identity);
  // s names the type, the place and the Secret id; with an empty Identity the place is the Target
  // alone.
  const std::string s = fmt::format("the {} secret of {} ({})", base::quote(typ), place, secretID);
  // A mismatch is reported ahead of any stage. An empty typ comes from methodMismatch, where no
  // single Secret is at fault, so the subject becomes all secrets of the place.
  if (!mismatch.empty()) {
    const std::string subject = typ.empty() ? fmt::format("the secrets of {}", place) : s;
    return fmt::format("refusing {}: {} (stage: payload)", subject, mismatch);
  }
  // The reasons are checked in turn; kBad and any reason not listed fall through to the "does not
  // verify" text.
  if (stage == decrypt_stage::kSignature) {
    if (reason == signature_reason::kUnreadable) {
      return fmt::format(
          "refusing {}: its writer signature is not in a format this build understands (stage: "
          "signature)",
          s);
    }
    if (reason == signature_reason::kSignerNewer) {
      // Only the newer-signer case includes chain, why following the signing links did not reach
      // that version, or a note that none were followed.
      return fmt::format(
          "refusing {}: it is signed under tenant key version {}, and this machine has version {} "
          "pinned — the pinned key does not vouch for that version: {} (stage: signature)",
          s, signer, pinned, chain.empty() ? "no chain of signing links was followed" : chain);
    }
    if (reason == signature_reason::kSignerOlder) {
      return fmt::format(
          "refusing {}: it is signed under tenant key version {}, older than the version {} this "
          "machine has pinned — a superseded signing key is never accepted again (stage: "
          "signature)",
          s, signer, pinned);
    }
    if (reason == signature_reason::kUnsigned) {
      return fmt::format(
          "refusing {}: it carries no writer signature, and this machine has the tenant signing "
          "key pinned (stage: signature)",
          s);
    }
    // Also used when verifyWriter had no pin to verify with.
    return fmt::format(
        "refusing {}: its writer signature does not verify under the pinned tenant signing key "
        "(stage: signature)",
        s);
  }
  if (stage == decrypt_stage::kUnlock) {
    return fmt::format("could not open the private key for {} (stage: unlock)", s);
  }
  if (stage == decrypt_stage::kUnwrap) {
    return fmt::format(
        "could not unwrap the key for {}: this agent's key does not open it (stage: unwrap)", s);
  }
  if (stage == decrypt_stage::kFraming) {
    return fmt::format(
        "could not read the key material for {}: the wrap framing is not one this build "
        "understands (stage: framing)",
        s);
  }
  // Every stage not matched above, which is the payload stage, reads as a failed authentication
  // check.
  return fmt::format(
      "could not decrypt {}: the payload failed its authentication check (stage: payload)", s);
}

// Checked in the same order as message, so each message gets the hint for the same case; a
// mismatch and a payload failure share the fingerprint comparison.
std::string DecryptFailure::hint() const {
  constexpr const char* kCompare =
      "never retry: run corv fingerprint, compare it against the Agents page and tell the human";
  if (!mismatch.empty()) return kCompare;
  if (stage == decrypt_stage::kUnlock) {
    return "never retry: tell your human to re-save the key and its matching passphrase in the "
           "browser";
  }
  if (stage == decrypt_stage::kSignature) {
    if (reason == signature_reason::kUnsigned) {
      return "never retry: tell the human — either this version was written before signing "
             "existed and their browser has not signed it yet (signing in to corvane with their "
             "password does), or the server wrote it";
    }
    if (reason == signature_reason::kUnreadable) {
      return "upgrade corv (this may be a newer signature format); if the newest build still "
             "fails, tell the human";
    }
    if (reason == signature_reason::kSignerNewer) {
      return "never retry: tell the human — corv follows a Tenant Key rotation by itself, so this "
             "is a password reset without a Backup Code, a rotation that replaced a signing key "
             "this machine had pinned wrongly, or a server not to be trusted. If the human did "
             "one of the first two, they read the signing key fingerprint in the web UI "
             "(Settings → Security → Tenant Key) and this machine pins it with corv "
             "pin-signing-key";
    }
    if (reason == signature_reason::kSignerOlder) {
      return "never retry: tell the human — the secret needs a new version written in the web UI "
             "(rotate it) before this machine reads it again. Signing it again by recovering a key "
             "lost to a password reset is not offered in this release";
    }
    return "never retry: tell the human — the version was not written by a browser holding the "
           "pinned key, or was altered since";
  }
  if (stage == decrypt_stage::kFraming) {
    return "upgrade corv (this may be a newer wrap format); if the newest build still fails, run "
           "corv fingerprint, compare it against the Agents page and tell the human";
  }
  return kCompare;
}

// The whole message is passed through untrusted, since it embeds names the server wrote; the
// structured fields carry the same values as they are.
int Output::decryptFailed(const DecryptFailure& f) const {
  // The message names the Target and Identity as the server wrote them.
  diagnoseWithFields("decrypt_failed", untrusted(f.message()), f.hint(),
                     {{"stage", f.stage},
                      {"type", f.typ},
                      {"secret_id", f.secretID},
                      {"target", f.target},
                      {"identity", f.identity},
                      {"reason", f.reason}});
  return exit_code::kDecrypt;
}

// ---- opened values ----

base::JSON OpenedSecret::json() const {
  // The value is copied once, into its place in the document, so that
  // base::wipeStrings reaches every copy.
  base::JSON text(base::JSON::value_t::string);
  // The JSON string is filled in place from the view, so no temporary std::string holds another
  // copy of the value.
  text.get_ref<base::JSON::string_t&>().assign(value.view());
  // Only computed codes set totpExpiresIn, so those become {"code", "expires_in"} and every other
  // value stays a bare string.
  if (!totpExpiresIn) return text;
  base::JSON j = base::JSON::object();
  j["code"] = std::move(text);
  j["expires_in"] = *totpExpiresIn;
  return j;
}

// Example: "abc\n  longerline1  \n-----END X-----" gives the whole value and "longerline1"; "abc"
// is shorter than 8 characters and the dashed line is skipped. A value without a newline gives
// only itself.
std::vector<base::SecretString> maskForms(std::string_view value) {
  std::vector<base::SecretString> forms;
  // An empty text would match everywhere; there is nothing to hide.
  if (value.empty()) return forms;
  forms.emplace_back(value);
  if (value.find('\n') == std::string_view::npos) return forms;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find('\n', start);
    // For the last line end is npos, and substr with npos as length takes the rest of the value.
    const std::string_view line =
        base::trimSpace(value.substr(start, end == std::string_view::npos ? end : end - start));
    // Short lines and lines opening with five dashes, such as armor delimiters, are not masked on
    // their own; the whole value still is.
    if (line.size() >= 8 && !line.starts_with("-----")) forms.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return forms;
}

// ---- opening ----

std::optional<DecryptFailure> methodMismatch(const api::Retrieval& r, std::string_view requested) {
  // An Auth Method picked by its id must be that very Method.
  if (const std::string_view id = base::trimSpace(requested); id.starts_with("am_")) {
    // The id is compared exactly after trimming, with no change of case.
    if (r.authMethod.id == id) return std::nullopt;
    DecryptFailure f = failure(r, decrypt_stage::kPayload, "", kUnknownSecretID);
    f.mismatch = fmt::format("asked for the Auth Method {}, the server answered with {}",
                             base::quote(id), base::quote(r.authMethod.id));
    return f;
  }
  // Example: a request of " SSH-Key " becomes "ssh-key" and is compared with the lowercased type
  // of the Method the server answered with.
  const std::string want = base::asciiLower(base::trimSpace(requested));
  // Only the types that name exactly one kind of Auth Method are checked:
  // "totp" and "pgp-key" may legitimately be served from a combined method.
  if (want != api::auth_method_type::kAPIKey && want != api::auth_method_type::kSSHKey &&
      want != api::auth_method_type::kPassword && want != api::auth_method_type::kPasswordTotp) {
    return std::nullopt;
  }
  if (want == base::asciiLower(r.authMethod.type)) return std::nullopt;
  DecryptFailure f = failure(r, decrypt_stage::kPayload, "", kUnknownSecretID);
  f.mismatch = fmt::format("asked for the {} Auth Method, the server answered with a {} one",
                           base::quote(want), base::quote(r.authMethod.type));
  return f;
}

// Checks run from cheapest to costliest, and the first that fails sets the reason: no pin, no
// signature, an unreadable signature, a signer version above or below the pin, and only then the
// signature itself.
std::optional<DecryptFailure> verifyWriter(std::string_view typ, const WireEntry& entry,
                                           std::string_view secretID, const OpeningContext& ctx) {
  DecryptFailure f;
  f.stage = decrypt_stage::kSignature;
  f.typ = typ;
  // The shown id falls back to unknown, but the signed data below uses secretID exactly as given.
  f.secretID = secretID.empty() ? kUnknownSecretID : std::string(secretID);
  if (ctx.identity == nullptr || !ctx.identity->pin) {
    // Only called with a pin; without one there is nothing to vouch for the
    // version, so it is not accepted here.
    f.reason = signature_reason::kBad;
    return f;
  }
  const auto& pin = *ctx.identity->pin;
  f.pinned = pin.KeyVersion;
  if (!entry.Signature || entry.Signature->empty()) {
    f.reason = signature_reason::kUnsigned;
    return f;
  }
  if (!entry.writer) {
    f.reason = signature_reason::kUnreadable;
    return f;
  }
  const std::int64_t signer = entry.writer->info.SignerVersion;
  f.signer = signer;
  // A newer signer carries the chain text, so the message can say why the pinned key does not
  // vouch for that version.
  if (signer > pin.KeyVersion) {
    f.reason = signature_reason::kSignerNewer;
    f.chain = ctx.identity->chain;
    return f;
  }
  if (signer < pin.KeyVersion) {
    f.reason = signature_reason::kSignerOlder;
    return f;
  }
  // The signature covers the tenant, Secret id, version, type and ciphertext, and ctx.write
  // carries the Target, Identity and Auth Method ids, so a version moved to another Secret or
  // another place fails here.
  e2ee::SignedVersion v;
  v.TenantID = ctx.identity->tenantID;
  v.SecretID = secretID;
  v.Version = ctx.version;
  v.Type = typ;
  v.Ciphertext.assign(ctx.ciphertext.begin(), ctx.ciphertext.end());
  if (e2ee::VerifyWriterVersion(pin.PublicKey, entry.writer->bytes,
                                static_cast<std::uint32_t>(signer), v, ctx.write)) {
    return std::nullopt;
  }
  f.reason = signature_reason::kBad;
  return f;
}

std::expected<base::SecretString, DecryptFailure> openEncrypted(std::string_view typ,
                                                                const WireEntry& entry,
                                                                const api::Retrieval& r,
                                                                const AgentIdentity& id) {
  // Without metadata there is no Secret id or version to bind the key to, so the entry cannot be
  // read and counts as a framing failure.
  auto metaIt = r.secretMeta.find(std::string(typ));
  if (metaIt == r.secretMeta.end()) {
    return std::unexpected(failure(r, decrypt_stage::kFraming, typ, kUnknownSecretID));
  }
  const api::RetrievalSecretMeta& meta = metaIt->second;
  const std::string shown = shownSecretID(r, typ);
  auto fail = [&](std::string_view stage) {
    return std::unexpected(failure(r, stage, typ, shown));
  };

  // An absent ciphertext decodes as empty text rather than failing here.
  auto ciphertext = base::base64Decode(entry.Ciphertext.value_or(""));
  if (!ciphertext) return fail(decrypt_stage::kFraming);

  // With a pin, the writer is checked before the Agent's key is used on anything from this entry.
  if (id.pin) {
    OpeningContext ctx;
    ctx.version = meta.version;
    ctx.ciphertext = *ciphertext;
    ctx.identity = &id;
    ctx.write = {r.target.id, r.identity.id, r.authMethod.id};
    if (auto f = verifyWriter(typ, entry, meta.secretId, ctx)) {
      // verifyWriter has no names to put in, so the display names and the shown id are set on its
      // failure here.
      f->target = r.target.name;
      f->identity = r.identity.name;
      f->secretID = shown;
      return std::unexpected(std::move(*f));
    }
  }

  auto blob = base::base64Decode(entry.DekWrap.value_or(""));
  if (!blob) return fail(decrypt_stage::kFraming);

  // The unwrap is bound to this tenant, Secret id, version, the recipient principal and this
  // Agent's id, so a wrapped key copied from another Secret, version or Agent does not open.
  e2ee::DekWrapBinding binding{id.tenantID,  meta.secretId,
                               meta.version, std::string(e2ee::kRecipientPrincipal),
                               id.agentID,   1};
  auto dek = e2ee::Unwrap(id.key.span(), binding.bytes(), *blob);
  if (!dek) {
    // A wrap whose framing this build cannot read is told apart from a key that does not open,
    // because their hints differ: upgrade corv versus compare the fingerprint.
    return fail(base::is(dek.error(), e2ee::ErrWrapFraming) ? decrypt_stage::kFraming
                                                            : decrypt_stage::kUnwrap);
  }
  // The payload's associated data repeats tenant, Secret id and version, so the ciphertext itself
  // is tied to that version too.
  auto plaintext = e2ee::OpenAEAD(
      dek->span(), e2ee::PayloadAAD(id.tenantID, meta.secretId, meta.version), *ciphertext);
  if (!plaintext) return fail(decrypt_stage::kPayload);
  return std::move(*plaintext);
}

std::expected<OpenedSecrets, DecryptFailure> openRetrieval(const WireRetrieval& w,
                                                           std::string_view requested,
                                                           const AgentIdentity& id) {
  const api::Retrieval& r = w.retrieval;
  // A Method other than the one requested fails the whole retrieval before any entry is opened.
  if (auto f = methodMismatch(r, requested)) return std::unexpected(std::move(*f));

  // On every early return the values opened so far are wiped with the map.
  OpenedSecrets opened;
  for (const auto& [typ, entry] : w.entries) {
    // An entry that is present but empty is a framing failure.
    if (!entry) return std::unexpected(failure(r, decrypt_stage::kFraming, typ, kUnknownSecretID));
    // A computed code on any other type would put text of the server's choosing into that Secret
    // unsigned.
    if (entry->computed() && typ != kTotp) {
      DecryptFailure f = failure(r, decrypt_stage::kPayload, typ, shownSecretID(r, typ));
      f.mismatch = kComputedMismatch;
      return std::unexpected(std::move(f));
    }
    if (entry->sealed()) {
      if (typ == kTotp) {
        DecryptFailure f = failure(r, decrypt_stage::kPayload, typ, shownSecretID(r, typ));
        f.mismatch = kSealedMismatch;
        return std::unexpected(std::move(f));
      }
      auto plaintext = openEncrypted(typ, *entry, r, id);
      if (!plaintext) return std::unexpected(std::move(plaintext.error()));
      opened[typ].value = std::move(*plaintext);
      continue;
    }
    // An entry that is neither sealed nor computed has nothing to open.
    if (!entry->computed()) {
      return std::unexpected(failure(r, decrypt_stage::kFraming, typ, shownSecretID(r, typ)));
    }
    // Reaching here means the entry is computed, so Code can be dereferenced.
    if (const std::string_view why = computedCodeRefusal(r, *entry->Code); !why.empty()) {
      DecryptFailure f = failure(r, decrypt_stage::kPayload, typ, shownSecretID(r, typ));
      f.mismatch = why;
      return std::unexpected(std::move(f));
    }
    OpenedSecret& s = opened[typ];
    s.value = base::SecretString(*entry->Code);
    // An absent expiry becomes 0, so a code is always shown with an expires_in.
    s.totpExpiresIn = entry->ExpiresIn.value_or(0);
  }

  // A passphrase only ever unlocks the one key beside it, and the service's
  // word on whether it is empty must match what was opened.
  std::optional<base::SecretString> passphrase;
  if (auto pp = opened.find(std::string(kPassphrase)); pp != opened.end()) {
    const bool pgp = opened.contains(std::string(kPGPKey));
    const bool ssh = opened.contains(std::string(kSSHKey));
    auto meta = r.secretMeta.find(std::string(kPassphrase));
    // The passphrase is taken only when exactly one of the pgp and ssh keys was opened, and when
    // the metadata states whether it is empty and that agrees with the opened value. A passphrase
    // alone, one beside both keys, or missing metadata is an unlock failure.
    const bool ok = pgp != ssh && meta != r.secretMeta.end() && meta->second.empty.has_value() &&
                    *meta->second.empty == pp->second.value.empty();
    if (!ok) {
      return std::unexpected(
          failure(r, decrypt_stage::kUnlock, kPassphrase, shownSecretID(r, kPassphrase)));
    }
    passphrase = std::move(pp->second.value);
    // The passphrase leaves the result here, so it is used only to unlock and never handed out as
    // a value.
    opened.erase(pp);
  }

  if (auto it = opened.find(std::string(kPGPKey)); it != opened.end()) {
    // Without a passphrase the only candidate is empty bytes.
    std::array<base::SecretBytes, 1> candidates{passphrase ? *passphrase : base::SecretBytes()};
    auto key = keymaterial::parsePGP(it->second.value.view(), candidates);
    if (!key) {
      return std::unexpected(
          failure(r, decrypt_stage::kUnlock, kPGPKey, shownSecretID(r, kPGPKey)));
    }
    // The key is replaced by the armored text the parser returns, and the passphrase is added to
    // the texts to mask.
    it->second.value = std::move(key->armored);
    it->second.pgpFingerprint = std::move(key->fingerprint);
    if (passphrase) it->second.maskExtras = maskForms(passphrase->view());
  }

  if (auto it = opened.find(std::string(kSSHKey)); it != opened.end()) {
    namespace sshkey = keymaterial::sshkey;
    if (!passphrase) {
      // Without a passphrase, the key is only checked to parse with an empty one and is handed out
      // unchanged.
      if (!sshkey::fingerprint(it->second.value.view(), "")) {
        return std::unexpected(
            failure(r, decrypt_stage::kUnlock, kSSHKey, shownSecretID(r, kSSHKey)));
      }
    } else {
      auto key = sshkey::parse(it->second.value.view(), passphrase->view());
      if (!key) {
        return std::unexpected(
            failure(r, decrypt_stage::kUnlock, kSSHKey, shownSecretID(r, kSSHKey)));
      }
      // With a passphrase, the opened key replaces the stored text and the passphrase's forms are
      // masked too.
      it->second.value = std::move(key->opened);
      it->second.maskExtras = maskForms(passphrase->view());
    }
  }
  return opened;
}

}  // namespace corv::cli
