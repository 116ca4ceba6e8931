/*
 * Keeps the tenant signing-key pin and the tenant and agent id pins in step with what the server
 * reports. Enrollment fetches the served keys, picks the single active one with activeSigningKey
 * and stores it. Later commands read it back through signingPinFor, which refuses a pin recorded
 * for another tenant. backfillPin records an id the first time it is seen and only warns on a
 * mismatch, while pinError turns a missing id pin into advice to run whoami.
 */
#include "cli/interim_trust.h"

#include <algorithm>

#include "base/encoding.h"
#include "cli/output.h"
#include "e2ee/fingerprint.h"

namespace corv::cli {

namespace {
constexpr const char* kUnpinnedTail =
    "unsigned secret versions are still accepted on this machine; run corv pin-signing-key to "
    "pin it later";
}

// Inactive entries are skipped without any check. No active entry gives an empty optional. A
// second active entry, or an active one that is not valid base64 of kSigningKeySize bytes, gives
// an error.
base::Result<std::optional<ServedSigningKey>> activeSigningKey(
    const std::vector<api::TenantSigningKey>& keys) {
  std::optional<ServedSigningKey> found;
  for (const auto& k : keys) {
    if (!k.active) continue;
    if (found) return base::fail("the server named more than one active tenant signing key");
    auto raw = base::base64Decode(k.signingPublicKey);
    // A key version of zero or below also counts as malformed.
    if (!raw || raw->size() != tokenstore::kSigningKeySize || k.keyVersion <= 0) {
      return base::fail(
          "the server's active tenant signing key is not a 32-byte key under a tenant key "
          "version");
    }
    ServedSigningKey s;
    s.version = k.keyVersion;
    std::copy(raw->begin(), raw->end(), s.publicKey.begin());
    auto fp = e2ee::Fingerprint(s.publicKey);
    if (!fp) return base::fail(fp.error());
    s.fingerprint = *fp;
    found = s;
  }
  return found;
}

base::Result<EnrollmentSigningPin> pinSigningKeyAtEnrollment(App& app,
                                                             const tokenstore::Store& store,
                                                             const SigningKeysFetch& fetch,
                                                             std::string_view tenantID) {
  const Output o(app, false);
  // The old pin is cleared first. Every later path that returns without pinning therefore leaves
  // no pin at all, rather than a stale one from an earlier enrollment.
  if (auto st = store.ClearSigningPin(); !st) return base::fail(st.error());
  // An empty tenant id stops right after the clear and fetches nothing.
  if (tenantID.empty()) return EnrollmentSigningPin{};
  auto keys = fetch();
  // Every failure after the clear is only a warning. Enrollment still succeeds, and the empty
  // fingerprint in the result means nothing was pinned.
  if (!keys) {
    o.err("warning: could not read the tenant signing key (" + keys.error().message() +
          "), so none was pinned — " + kUnpinnedTail + "\n");
    return EnrollmentSigningPin{};
  }
  auto active = activeSigningKey(*keys);
  if (!active) {
    o.err("warning: " + active.error().message() + ", so none was pinned — " + kUnpinnedTail +
          "\n");
    return EnrollmentSigningPin{};
  }
  if (!*active) {
    o.err(std::string("notice: this tenant has not published a signing key yet (the owner's next "
                      "password sign-in in a browser publishes it), so none was pinned — ") +
          kUnpinnedTail + "\n");
    return EnrollmentSigningPin{};
  }
  const ServedSigningKey& k = **active;
  if (auto st = store.PinSigningKey(tenantID, k.version, k.publicKey); !st) {
    o.err("warning: could not store the tenant signing key pin (" + st.error().message() + ") — " +
          kUnpinnedTail + "\n");
    return EnrollmentSigningPin{};
  }
  return EnrollmentSigningPin{k.fingerprint, k.version};
}

// There are three outcomes. A missing pin gives an empty optional. An unreadable pin, or one for
// another tenant, is an error that blocks dispensing. A matching pin is returned.
base::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                 std::string_view tenantID) {
  auto pin = store.PinnedSigningKey();
  if (!pin) {
    if (base::is(pin.error(), tokenstore::kNoSigningPin)) {
      return std::optional<tokenstore::SigningPin>{};
    }
    return base::fail(base::Error::withCauses(
        pin.error().message() + " (" + store.SigningPinPath() +
            ") — nothing is dispensed while it is; have your human compare the fingerprint, then "
            "run `corv pin-signing-key`",
        {pin.error()}));
  }
  if (pin->TenantID != tenantID) {
    return base::fail("the tenant signing key pinned in " + store.SigningPinPath() +
                      " belongs to tenant " + pin->TenantID + ", but this machine is enrolled in " +
                      std::string(tenantID) +
                      " — nothing is dispensed while it is; have your human compare the "
                      "fingerprint, then run `corv pin-signing-key`");
  }
  return std::optional<tokenstore::SigningPin>(*pin);
}

// Writes serverValue only when read reports nothingPinned. An existing pin always stands, and a
// differing server value only produces a warning. An empty serverValue does nothing at all.
void backfillPin(App& app, std::string_view label, std::string_view serverValue,
                 const std::function<base::Result<std::string>()>& read,
                 const std::function<base::Status(std::string_view)>& pin,
                 const base::Error& nothingPinned) {
  const Output o(app, false);
  if (serverValue.empty()) return;
  const std::string l(label);
  auto pinned = read();
  if (!pinned) {
    if (base::is(pinned.error(), nothingPinned)) {
      if (auto st = pin(serverValue); !st) {
        o.err("warning: could not pin the " + l + " id: " + st.error().message() + "\n");
      }
      return;
    }
    o.err("warning: could not read the pinned " + l + " id: " + pinned.error().message() + "\n");
    return;
  }
  if (*pinned == serverValue) return;
  o.err("warning: the server reports " + l + " " + std::string(serverValue) +
        " but this config is pinned to " + *pinned + " — the pin stands; tell your human\n");
}

// Both missing-pin errors get the same advice, because whoami backfills both pins. Any other error
// is wrapped with the label.
base::Error pinError(std::string_view label, const base::Error& err) {
  const std::string l(label);
  if (base::is(err, tokenstore::kNoTenantPin) || base::is(err, tokenstore::kNoAgentPin)) {
    return base::Error("no " + l + " id pinned in the config dir — run `corv whoami` once to "
                       "record it, then retry");
  }
  return base::wrap("reading the pinned " + l + " id", err);
}

}  // namespace corv::cli
