/*
 * Manages the tenant signing key this machine trusts. At enrollment, activeSigningKey picks and
 * decodes the one active served key, and pinSigningKeyAtEnrollment clears any old pin before
 * storing that key. signingPinFor reads the pin back for the enrolled tenant. Before a retrieval
 * is opened, followSigningLinks takes the highest signer version the retrieval claims. When that
 * version is above the pin, followSigningLinksTo fetches the key list and has walkSigningLinks
 * verify each link from the pinned version up to the target. It then asks the store to advance the
 * pin only if the pin is still the one the walk began from. backfillPin separately records a
 * server-reported id when none is pinned.
 */
#include "cli/agent/signing_pin.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "cli/shell/config.h"
#include "cli/shell/output.h"
#include "e2ee/fingerprint.h"
#include "e2ee/version_signature.h"

namespace corv::cli {

namespace {

// Appended to each warning in pinSigningKeyAtEnrollment that leaves the machine with no pin.
constexpr const char* kStillUnsigned =
    "unsigned secret versions are still accepted on this machine; run corv pin-signing-key to pin "
    "it later";
// Appended to errors from signingPinFor, where the pin cannot be used for this tenant.
constexpr const char* kCompareThenPin =
    "nothing is dispensed while it is; have your human compare the fingerprint, then run `corv "
    "pin-signing-key`";

// Every notice and warning in this file goes through err of an Output built with JSON off.
void say(App& app, std::string_view text) {
  Output(app, false).err(text);
}

// Base64-decodes and accepts only exactly kSigningKeySize bytes; a decode failure and a wrong
// length both give nullopt, so callers cannot tell them apart.
std::optional<std::vector<std::uint8_t>> decode32(std::string_view text) {
  auto v = base::base64Decode(text);
  if (!v || v->size() != tokenstore::kSigningKeySize) return std::nullopt;
  return std::move(*v);
}

// The "changed while it was being advanced" error in the form a losing run
// reports it, still recognisable by identity.
base::Error pinMoved(std::string text) {
  // Attaching kSigningPinChanged as a cause lets callers match the result with base::is, whatever
  // the message text says.
  return base::Error::withCauses(std::move(text), {tokenstore::kSigningPinChanged});
}

}  // namespace

// Scans the whole list rather than stopping at the first active key, so a second active key fails
// the call. Inactive entries are never decoded, so a malformed inactive entry does not matter
// here.
base::Result<std::optional<ServedSigningKey>> activeSigningKey(
    const std::vector<api::TenantSigningKey>& keys) {
  std::optional<ServedSigningKey> found;
  for (const auto& k : keys) {
    if (!k.active) continue;
    if (found) return base::fail("the server named more than one active tenant signing key");
    auto pub = decode32(k.signingPublicKey);
    // A key version of 0 or below is refused along with a key that is not 32 bytes.
    if (!pub || k.keyVersion <= 0) {
      return base::fail(
          "the server's active tenant signing key is not a 32-byte key under a tenant key "
          "version");
    }
    auto fp = e2ee::Fingerprint(*pub);
    if (!fp) return base::fail(fp.error());
    ServedSigningKey s;
    s.version = k.keyVersion;
    std::copy(pub->begin(), pub->end(), s.publicKey.begin());
    s.fingerprint = std::move(*fp);
    found = std::move(s);
  }
  return found;
}

base::Result<EnrollmentPin> pinSigningKeyAtEnrollment(App& app, const tokenstore::Store& store,
                                                      const SigningKeysFetch& fetch,
                                                      std::string_view tenantID) {
  // A new enrollment never inherits the trust of the one before.
  if (auto st = store.ClearSigningPin(); !st) return base::fail(st.error());
  // Clearing comes first, so an empty tenantID still leaves the machine unpinned, and without any
  // warning.
  if (tenantID.empty()) return EnrollmentPin{};

  auto keys = fetch();
  if (!keys) {
    say(app, fmt::format("warning: could not read the tenant signing key ({}), so none was pinned "
                         "— {}\n",
                         keys.error().message(), kStillUnsigned));
    return EnrollmentPin{};
  }
  auto active = activeSigningKey(*keys);
  if (!active) {
    say(app, fmt::format("warning: {}, so none was pinned — {}\n", active.error().message(),
                         kStillUnsigned));
    return EnrollmentPin{};
  }
  // A successful call with no active key arrives here, distinct from the error branch above.
  if (!*active) {
    say(app, fmt::format("notice: this tenant has not published a signing key yet (the owner's "
                         "next password sign-in in a browser publishes it), so none was pinned "
                         "— {}\n",
                         kStillUnsigned));
    return EnrollmentPin{};
  }
  const ServedSigningKey& key = **active;
  // The fingerprint is returned only once the store accepted the pin; on failure the empty
  // EnrollmentPin means nothing was pinned.
  if (auto st = store.PinSigningKey(tenantID, key.version, key.publicKey); !st) {
    say(app, fmt::format("warning: could not store the tenant signing key pin ({}) — {}\n",
                         st.error().message(), kStillUnsigned));
    return EnrollmentPin{};
  }
  return EnrollmentPin{key.fingerprint, key.version};
}

base::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                  std::string_view tenantID) {
  // kNoSigningPin is the only read error treated as having no pin. Any other failure is wrapped
  // with the pin's path and kept as a cause, so callers can still match it.
  auto pin = store.PinnedSigningKey();
  if (!pin) {
    if (base::is(pin.error(), tokenstore::kNoSigningPin)) return std::nullopt;
    return base::fail(base::Error::withCauses(
        fmt::format("{} ({}) — {}", pin.error().message(), store.SigningPinPath(), kCompareThenPin),
        {pin.error()}));
  }
  // A pin for another tenant is an error, not ignored: a pin for tenant A while enrolled in B
  // fails here.
  if (pin->TenantID == tenantID) return std::optional<tokenstore::SigningPin>(std::move(*pin));
  return base::fail(fmt::format(
      "the tenant signing key pinned in {} belongs to tenant {}, but this machine is enrolled in "
      "{} — {}",
      store.SigningPinPath(), pin->TenantID, tenantID, kCompareThenPin));
}

base::Result<tokenstore::SigningPin> walkSigningLinks(
    const tokenstore::SigningPin& pin, const std::vector<api::TenantSigningKey>& keys,
    std::int64_t target) {
  // The target must be strictly above the pin; an equal target is refused too, so callers check
  // this first, as followSigningLinksTo does.
  if (pin.KeyVersion >= target) {
    return base::fail(fmt::format("tenant key version {} is not above the pinned version {}",
                                  target, pin.KeyVersion));
  }
  // A version listed twice could offer two different keys for one step, so
  // the whole list is refused, not just the steps walked.
  std::map<std::int64_t, const api::TenantSigningKey*> byVersion;
  for (const auto& k : keys) {
    if (!byVersion.emplace(k.keyVersion, &k).second) {
      return base::fail(fmt::format("the server listed tenant key version {} twice", k.keyVersion));
    }
  }
  e2ee::Bytes trusted(pin.PublicKey.begin(), pin.PublicKey.end());
  // With a pin at 3 and a target of 5, the link of version 4 is checked under the pinned key, then
  // the link of 5 under version 4's key. Every version in between must be listed; a gap fails the
  // walk.
  for (std::int64_t v = pin.KeyVersion + 1; v <= target; ++v) {
    auto it = byVersion.find(v);
    if (it == byVersion.end()) {
      return base::fail(
          fmt::format("the server lists no signing key for tenant key version {}", v));
    }
    const api::TenantSigningKey& k = *it->second;
    if (!k.signingLink || k.signingLink->empty()) {
      return base::fail(
          fmt::format("tenant key version {} carries no link from version {}", v, v - 1));
    }
    auto link = base::base64Decode(*k.signingLink);
    auto signingKey = decode32(k.signingPublicKey);
    auto tenantKey = decode32(k.tenantPublicKey);
    if (!link || !signingKey || !tenantKey) {
      return base::fail(fmt::format(
          "the entry for tenant key version {} is not in a format this build understands", v));
    }
    // The link is checked against this tenant and this exact step from v-1 to v. It is also
    // checked against the key trusted for v-1 and the new keys this entry names.
    e2ee::SigningLinkFields f;
    f.TenantID = pin.TenantID;
    f.FromVersion = v - 1;
    f.FromSigningKey = trusted;
    f.ToVersion = v;
    f.ToSigningKey = *signingKey;
    f.ToTenantKey = *tenantKey;
    if (!e2ee::VerifySigningLink(*link, f)) {
      return base::fail(fmt::format(
          "the link from tenant key version {} to {} does not verify under the key trusted for "
          "version {}",
          v - 1, v, v - 1));
    }
    // Only after its link verifies does version v's key become the one that must vouch for the
    // next step.
    trusted = std::move(*signingKey);
  }
  tokenstore::SigningPin next;
  next.TenantID = pin.TenantID;
  next.KeyVersion = target;
  // trusted holds kSigningKeySize bytes here, because it is replaced only by a decode32 result.
  std::copy(trusted.begin(), trusted.end(), next.PublicKey.begin());
  return next;
}

// Takes the maximum SignerVersion over entries with a decoded writer header, skipping TOTP entries
// and unreadable ones. For example, signers 2 and 4 give 4, and no readable signer gives 0.
std::int64_t highestSigner(const WireRetrieval& w) {
  std::int64_t highest = 0;
  for (const auto& [typ, entry] : w.entries) {
    if (typ == api::secret_type::kTotp || !entry || !entry->writer) continue;
    highest = std::max<std::int64_t>(highest, entry->writer->info.SignerVersion);
  }
  return highest;
}

base::Status followSigningLinks(App& app, AgentIdentity& id, const WireRetrieval& w,
                                const SigningKeysFetch& fetch) {
  return followSigningLinksTo(app, id, highestSigner(w), fetch);
}

base::Status followSigningLinksTo(App& app, AgentIdentity& id, std::int64_t target,
                                  const SigningKeysFetch& fetch) {
  // Nothing signed above the pin costs no request.
  if (!id.pin || id.pin->KeyVersion >= target) return {};
  auto keys = fetch();
  if (!keys) return base::fail(keys.error());
  auto walked = walkSigningLinks(*id.pin, *keys, target);
  if (!walked) {
    // Not fatal: what is signed at or below the pin still opens, and each
    // version above it is refused quoting this reason.
    id.chain = walked.error().message();
    return {};
  }
  auto store = tokenStore(app);
  if (!store) return base::fail(store.error());
  const std::string path = store->SigningPinPath();
  // A copy is kept because id.pin is replaced only at the end, and old is needed both for the
  // conditional advance and for the notice.
  const tokenstore::SigningPin old = *id.pin;
  // The store re-reads the pin under its lock and writes only when it is
  // still the one this walk started from.
  auto stored = store->AdvanceSigningPin(old.TenantID, old.KeyVersion, old.PublicKey,
                                         walked->TenantID, walked->KeyVersion, walked->PublicKey);
  // A changed or vanished pin both mean another run touched it. Both are reported as
  // kSigningPinChanged through pinMoved, so the caller can recognise them and retry.
  if (!stored) {
    if (base::is(stored.error(), tokenstore::kSigningPinChanged) ||
        base::is(stored.error(), tokenstore::kNoSigningPin)) {
      return base::fail(
          pinMoved(fmt::format("{} ({}) — nothing was delivered; run the command again",
                               tokenstore::kSigningPinChanged.message(), path)));
    }
    return base::fail(
        base::Error::withCauses("the rotation's signing links verify, but the new tenant signing "
                                "key could not be pinned: " +
                                    stored.error().message() + " — nothing was delivered",
                                {stored.error()}));
  }
  // A pin already advanced past this target was not verified by this walk, so nothing is
  // delivered.
  if (stored->KeyVersion > walked->KeyVersion) {
    return base::fail(pinMoved(fmt::format(
        "{} ({}): another run moved it to tenant key version {} while this one followed the "
        "rotation to version {} — nothing was delivered; run the command again",
        tokenstore::kSigningPinChanged.message(), path, stored->KeyVersion, walked->KeyVersion)));
  }
  if (stored->KeyVersion < walked->KeyVersion) {
    // The store never answers a pin below the one asked for; should it, the
    // pin is not what this walk verified.
    return base::fail(pinMoved(fmt::format("{} ({}) — nothing was delivered; run the command again",
                                           tokenstore::kSigningPinChanged.message(), path)));
  }
  if (stored->KeyVersion != old.KeyVersion) {
    // When the fingerprint cannot be computed the notice is skipped, but the pin is still taken
    // below.
    if (auto fp = e2ee::Fingerprint(stored->PublicKey)) {
      say(app, fmt::format("notice: the tenant key was rotated — the pinned signing key moved from "
                           "tenant key version {} to {} ({}), vouched for by the key pinned "
                           "before\n",
                           old.KeyVersion, stored->KeyVersion, *fp));
    }
  }
  // id.pin takes the store's answer, so later steps use exactly the pin that was written.
  id.pin = *stored;
  return {};
}

// An empty server value does nothing. When nothing is pinned, the server's value is pinned; a
// pinned value that differs only draws a warning. Read and write failures warn and return, so this
// never fails the command.
void backfillPin(App& app, std::string_view label, std::string_view serverValue,
                 const std::function<base::Result<std::string>()>& readPinned,
                 const std::function<base::Status(std::string_view)>& pin,
                 const base::Error& nothingPinned) {
  if (serverValue.empty()) return;
  auto pinned = readPinned();
  if (!pinned) {
    if (base::is(pinned.error(), nothingPinned)) {
      if (auto st = pin(serverValue); !st) {
        say(app,
            fmt::format("warning: could not pin the {} id: {}\n", label, st.error().message()));
      }
      return;
    }
    say(app, fmt::format("warning: could not read the pinned {} id: {}\n", label,
                         pinned.error().message()));
    return;
  }
  if (*pinned == serverValue) return;
  say(app,
      fmt::format("warning: the server reports {} {} but this config is pinned to {} — the pin "
                  "stands; tell your human\n",
                  label, serverValue, *pinned));
}

}  // namespace corv::cli
