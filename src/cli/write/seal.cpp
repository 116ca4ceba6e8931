/*
 * Seals one Secret version for an Agent writer. It first checks the write identity against the
 * pinned Tenant key and the Coverage. It then opens a writer delegation, a grant's signing seed,
 * from the Coverage's writer grants, or failing that through an optional opener for created
 * grants. With it, the value is encrypted under a fresh data key, that key is wrapped for each
 * accepted recipient, and the version fields are signed with the seed. The resulting SealedVersion
 * is copied into one of three request bodies, while writerSigningTarget and the follow functions
 * raise the pinned signing key to the highest version that writer grants name.
 */
#include "cli/write/seal.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "e2ee/aead.h"
#include "e2ee/created_chain.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"

namespace corv::cli {

// Almost every rejected check while sealing returns this one error, so the caller sees the same
// cause whichever check failed.
const base::Error kSealUnverified = base::Error::sentinel(
    "The coverage or writer delegation does not verify under this machine's pinned Tenant key");

// Returned when the opened delegation is supervised but the write identity is marked as a free
// write.
const base::Error kSupervisedFreeWrite =
    base::Error::sentinel("invalid free-write preflight response");

namespace {

// The version is later cast to uint32 for the signed fields, so this bound keeps that cast exact.
constexpr std::int64_t kMaxVersion = 2147483647;

std::unexpected<base::Error> unverified() {
  return base::fail(kSealUnverified);
}

// Overwrites the working material in place on every way out, so a caller's
// scratch shows zeros rather than a freed buffer.
struct WipeOnExit {
  SealScratch& s;
  ~WipeOnExit() {
    base::wipe(s.dataKey.data(), s.dataKey.size());
    base::wipe(s.seed.data(), s.seed.size());
  }
};

// Floors rather than truncates, so a time 1.5 ms before the epoch gives -2, not -1.
std::int64_t unixMillis(base::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first writer grant whose seed opens for this Agent in this context.
std::optional<WriterDelegation> openWriterGrant(const api::WriterCoverage& cov,
                                                const WriteIdentity& w,
                                                const e2ee::AgentWriteContext& ctx,
                                                std::int64_t nowMillis) {
  // Only reached after sealAgentSecretVersion has checked that the pin exists and its KeyVersion
  // is in range.
  const auto pinVersion = static_cast<std::uint32_t>(w.pin->KeyVersion);
  // Grants that fail to decode, open or parse are skipped without error, so the order of
  // writerGrants decides which grant signs.
  for (const auto& g : cov.writerGrants) {
    auto cert = base::base64Decode(g.attestation);
    if (!cert) continue;
    auto seedWrap = base::base64Decode(g.signingSeedWrap);
    if (!seedWrap) continue;
    auto seed = e2ee::OpenAgentSigningSeed(w.key, w.pin->PublicKey, *cert, *seedWrap, w.tenantID,
                                           pinVersion, g.grantId, w.agentID, ctx, nowMillis);
    if (!seed) continue;
    auto a = e2ee::ParseGrantAttestation(*cert);
    if (!a) continue;  // the opened seed is wiped as it goes out of scope
    WriterDelegation d;
    d.seed = std::move(*seed);
    d.tenantPublicKey = a->TenantPublicKey;
    d.tenantKeyVersion = a->TenantKeyVersion;
    d.supervised = a->Access == e2ee::kAccessSupervisedWrite;
    // The certificate moves into the closure, so the delegation owns it and every signature is
    // bound to this grant's attestation.
    d.sign = [cert = std::move(*cert)](e2ee::ByteView s, const e2ee::AgentVersionFields& f) {
      return e2ee::SignAgentVersion(s, cert, f);
    };
    return d;
  }
  return std::nullopt;
}

// Whether a Grant of the Coverage, attested under the pinned key, entitles
// the co-recipient (keyID, keyVersion, publicKey) to read what is written here.
bool coRecipientProved(const api::WriterCoverage& cov, const WriteIdentity& w,
                       const WriterDelegation& d, std::string_view keyID, std::int64_t keyVersion,
                       e2ee::ByteView publicKey, std::int64_t nowMillis) {
  const auto pinVersion = static_cast<std::uint32_t>(w.pin->KeyVersion);
  for (const auto& g : cov.grants) {
    auto cert = base::base64Decode(g.attestation);
    if (!cert) continue;
    auto a = e2ee::VerifyGrantAttestation(w.pin->PublicKey, *cert, w.tenantID, pinVersion);
    if (!a) continue;
    // A grant with no expiry compares as 0, which matches an attestation's "no expiry" value.
    const std::int64_t expires = g.expiresAt ? unixMillis(*g.expiresAt) : 0;
    // Every attested field must agree with both the Grant record and the recipient being proved.
    // An attestation with an empty IdentityID passes whatever the Coverage's identity is. Expiry
    // is strict: an attestation expiring at 1000 fails when nowMillis is 1000.
    if (a->GrantID == g.id && a->AgentID == g.agentId && a->AgentID == keyID &&
        a->TargetID == cov.targetId && a->TargetID == g.targetId && a->IdentityID == g.identityId &&
        (a->IdentityID.empty() || a->IdentityID == cov.identityId) && a->Access == g.access &&
        a->ExpiresAtMillis == expires && a->AgentKeyVersion == keyVersion &&
        e2ee::equalBytes(a->AgentPublicKey, publicKey) &&
        e2ee::equalBytes(a->TenantPublicKey, d.tenantPublicKey) &&
        (a->ExpiresAtMillis == 0 || a->ExpiresAtMillis > nowMillis)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// w.key is taken as id.key.span(), so the AgentIdentity's key must stay alive while the
// WriteIdentity is used.
WriteIdentity writeIdentityOf(const AgentIdentity& id, std::string secretID, std::int64_t version) {
  WriteIdentity w;
  w.tenantID = id.tenantID;
  w.agentID = id.agentID;
  w.key = id.key.span();
  w.pin = id.pin;
  w.secretID = std::move(secretID);
  w.version = version;
  return w;
}

// Any decode, verification or opening failure yields nullopt with no reason. The verified grant
// must carry the same grant id as the record and the Coverage's Target.
std::optional<WriterDelegation> openCreatedWriterGrant(const api::CreatedWriterGrant& g,
                                                       const api::WriterCoverage& cov,
                                                       const WriteIdentity& w,
                                                       std::int64_t nowMillis) {
  if (!w.pin) return std::nullopt;
  auto cert = base::base64Decode(g.certificate);
  auto assignment = base::base64Decode(g.assignment);
  auto seedWrap = base::base64Decode(g.targetSeedWrap);
  if (!cert || !assignment || !seedWrap) return std::nullopt;
  const auto pinVersion = static_cast<std::uint32_t>(w.pin->KeyVersion);
  auto verified =
      e2ee::VerifyCreatedGrant(w.pin->PublicKey, *cert, *assignment, w.tenantID, pinVersion);
  if (!verified || verified->Grant.GrantID != g.grantId ||
      verified->Grant.TargetID != cov.targetId) {
    return std::nullopt;
  }
  auto seed = e2ee::OpenCreatedTargetSeed(w.key, w.pin->PublicKey, *cert, *assignment, *seedWrap,
                                          w.tenantID, pinVersion, g.grantId, w.agentID, nowMillis);
  if (!seed) return std::nullopt;
  WriterDelegation d;
  d.seed = std::move(*seed);
  d.tenantPublicKey = verified->Capability.TenantPublicKey;
  d.tenantKeyVersion = verified->Capability.TenantKeyVersion;
  d.supervised = verified->Grant.Access == e2ee::kAccessSupervisedWrite;
  // The closure owns both the certificate and the assignment, because SignCreatedVersion needs the
  // two together.
  d.sign = [cert = std::move(*cert), assignment = std::move(*assignment)](
               e2ee::ByteView s, const e2ee::AgentVersionFields& f) {
    return e2ee::SignCreatedVersion(s, cert, assignment, f);
  };
  return d;
}

base::Result<SealedVersion> sealAgentSecretVersion(const api::WriterCoverage& cov,
                                                   std::string_view authMethodID,
                                                   std::string_view secretType,
                                                   std::span<const std::uint8_t> value,
                                                   std::int64_t nowMillis, const WriteIdentity& w,
                                                   const SealOptions& opts) {
  SealScratch local;
  // With a caller's scratch, the seed and data key land in its buffers and are wiped there when
  // this function returns.
  SealScratch& scratch = opts.scratch ? *opts.scratch : local;
  const WipeOnExit wipeOnExit{scratch};

  // Everything about the pin and the tenant is settled before any random
  // value is drawn.
  if (w.version < 1 || w.version > kMaxVersion) return unverified();
  if (!w.secretID.empty() && !e2ee::canonicalID(w.secretID, "sec")) return unverified();
  if (!w.pin || w.pin->KeyVersion < 1 || w.pin->KeyVersion > kMaxTenantKeyVersion) {
    return unverified();
  }
  if (cov.tenantId != w.tenantID) return unverified();

  // This context is used both to open the seed and in the signed fields, binding the signature to
  // this Target, Identity and Method.
  const e2ee::AgentWriteContext ctx{cov.targetId, cov.identityId, std::string(authMethodID)};

  std::optional<WriterDelegation> delegation = openWriterGrant(cov, w, ctx, nowMillis);
  // Created grants are tried only when the caller supplies an opener and no writer grant opened.
  if (!delegation && opts.openCreatedGrant) {
    for (const auto& g : cov.createdWriterGrants) {
      delegation = opts.openCreatedGrant(g, cov, w, nowMillis);
      if (delegation) break;
    }
  }
  if (!delegation) return unverified();
  // Moved into the scratch so WipeOnExit wipes the seed on every return below.
  scratch.seed = std::move(delegation->seed);
  if (w.freeWrite && delegation->supervised) return base::fail(kSupervisedFreeWrite);

  SealedVersion out;
  out.type = std::string(secretType);
  // A totp version is returned before any id is minted or any wrap or signature is made. secretID
  // stays empty when w.secretID was empty.
  if (secretType == kTotpType) {
    // The service computes the codes, so it holds the seed itself.
    out.secretID = w.secretID;
    out.value = base::SecretString(value);
    return out;
  }

  std::string secretID = w.secretID;
  if (secretID.empty()) {
    // opts.mintSecretID, when set, replaces the minting from opts.random.
    auto minted = opts.mintSecretID ? opts.mintSecretID() : mintWriteSecretID(opts.random);
    if (!minted) return base::fail(minted.error());
    secretID = std::move(*minted);
  }
  // A minted id is checked too, so a bad minter fails as unverified rather than producing a
  // malformed request.
  if (!e2ee::canonicalID(secretID, "sec")) return unverified();

  scratch.dataKey.resize(kDataKeySize);
  if (auto st = opts.random(std::span(scratch.dataKey.data(), scratch.dataKey.size())); !st) {
    return base::fail(st.error());
  }
  const e2ee::ByteView dataKey = scratch.dataKey.span();

  // The AAD binds tenant, Secret id and version, so the ciphertext cannot be replayed under
  // another Secret or version.
  auto ciphertext =
      e2ee::SealAEAD(dataKey, e2ee::PayloadAAD(w.tenantID, secretID, w.version), value);
  if (!ciphertext) return base::fail(ciphertext.error());

  auto ownPublic = e2ee::PublicKeyFor(w.key);
  if (!ownPublic) return base::fail(ownPublic.error());

  std::vector<api::Wrap> wraps;
  std::set<std::string> seen;
  // Recipient rules: each kind:keyId pair may appear once. Exactly one tenant wrap must match the
  // delegation's Tenant key, and exactly one principal wrap must be this Agent's own key. Other
  // principals are wrapped only when proved, and any unknown kind rejects the whole seal. For
  // example, tenant, self and an unproved peer give two wraps.
  int tenantWraps = 0;
  int ownWraps = 0;
  for (const auto& r : cov.recipients) {
    if (!seen.insert(r.kind + ":" + r.keyId).second) return unverified();
    auto publicKey = base::base64Decode(r.publicKey);
    if (!publicKey) return unverified();
    if (r.kind == e2ee::kRecipientTenantKey) {
      if (tenantWraps > 0 || r.keyId != w.tenantID ||
          r.keyVersion != std::int64_t{delegation->tenantKeyVersion} ||
          !e2ee::equalBytes(*publicKey, delegation->tenantPublicKey)) {
        return unverified();
      }
      ++tenantWraps;
    } else if (r.kind == e2ee::kRecipientPrincipal) {
      // Principal recipients are accepted only at key version 1.
      if (r.keyVersion != 1) return unverified();
      if (r.keyId == w.agentID) {
        if (!e2ee::equalBytes(*publicKey, *ownPublic)) return unverified();
        ++ownWraps;
      } else if (!coRecipientProved(cov, w, *delegation, r.keyId, r.keyVersion, *publicKey,
                                    nowMillis)) {
        // Not an error: the owner's side wraps for it once it is proved.
        continue;
      }
    } else {
      return unverified();
    }
    // Each wrap is bound to the Secret version and to the recipient it is for.
    const e2ee::DekWrapBinding binding{w.tenantID, secretID, w.version,
                                       r.kind,     r.keyId,  r.keyVersion};
    auto blob = e2ee::Wrap(*publicKey, binding.bytes(), dataKey);
    if (!blob) return base::fail(blob.error());
    wraps.push_back(api::Wrap{base::base64Encode(*blob), r.keyId, r.keyVersion, r.kind});
  }
  // Checked after the loop because a Coverage with no tenant or no own recipient would otherwise
  // pass with fewer wraps.
  if (tenantWraps != 1 || ownWraps != 1) return unverified();

  e2ee::AgentVersionFields fields;
  fields.TenantID = w.tenantID;
  fields.SecretID = secretID;
  fields.Type = std::string(secretType);
  fields.Version = static_cast<std::uint32_t>(w.version);
  // The signature covers a digest of the ciphertext, never the plaintext.
  const e2ee::Digest digest = e2ee::sha256(*ciphertext);
  fields.CiphertextDigest.assign(digest.begin(), digest.end());
  fields.Context = ctx;
  auto signature = delegation->sign(scratch.seed.span(), fields);
  if (!signature) return base::fail(signature.error());

  out.secretID = std::move(secretID);
  out.ciphertext = base::base64Encode(*ciphertext);
  out.signature = base::base64Encode(*signature);
  out.wraps = std::move(wraps);
  return out;
}

api::PostAuthMethodsAmSecretsJSONRequestBody secretCreateBody(const SealedVersion& s) {
  api::PostAuthMethodsAmSecretsJSONRequestBody b;
  // secretId is left out when empty, as for a totp set where no id was given.
  if (!s.secretID.empty()) b.secretId = s.secretID;
  b.type = s.type;
  b.ciphertext = s.ciphertext;
  b.signature = s.signature;
  b.wraps = s.wraps;
  if (s.value) b.value = std::string(s.value->view());
  return b;
}

// The stage body carries no Secret id or type; the version comes from the caller rather than from
// the SealedVersion.
api::StageSecretRequest stageSecretRequest(const SealedVersion& s, std::int64_t version) {
  api::StageSecretRequest b;
  b.ciphertext = s.ciphertext;
  b.signature = s.signature;
  b.wraps = s.wraps;
  if (s.value) b.value = std::string(s.value->view());
  b.version = version;
  return b;
}

api::GraphSecret graphSecret(const SealedVersion& s, std::int64_t version) {
  api::GraphSecret g;
  g.secretId = s.secretID;
  g.type = s.type;
  g.version = version;
  g.ciphertext = s.ciphertext;
  g.signature = s.signature;
  g.wraps = s.wraps;
  if (s.value) g.value = std::string(s.value->view());
  return g;
}

// Starts from the pin's version, or 0 without a pin, and takes the maximum over the attestations
// that parse. These are parsed, not verified. For example, a pin at 3 and grants naming 2 and 5
// give 5.
std::int64_t writerSigningTarget(const AgentIdentity& id, const api::WriterCoverage& coverage) {
  std::int64_t target = id.pin ? id.pin->KeyVersion : 0;
  for (const auto& g : coverage.writerGrants) {
    auto cert = base::base64Decode(g.attestation);
    if (!cert) continue;
    auto a = e2ee::ParseGrantAttestation(*cert);
    if (!a) continue;
    target = std::max(target, std::int64_t{a->TenantKeyVersion});
  }
  return target;
}

base::Status followWriterSigningLinks(App& app, AgentIdentity& id,
                                      const api::WriterCoverage& coverage,
                                      const SigningKeysFetch& fetch) {
  return followSigningLinksTo(app, id, writerSigningTarget(id, coverage), fetch);
}

// Adapts a client into the fetch used by the overload above, calling SigningKeys with an empty
// context.
base::Status followWriterSigningLinks(App& app, AgentIdentity& id,
                                      const api::WriterCoverage& coverage, client::Client& c) {
  return followWriterSigningLinks(app, id, coverage,
                                  [&c] { return c.SigningKeys(api::Context{}); });
}

}  // namespace corv::cli
