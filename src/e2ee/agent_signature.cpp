/*
 * Builds, parses and checks two signed formats. A Grant attestation (format byte 1) carries the
 * Tenant signing key's signature over a transcript of the grant's fields, and a write grant names
 * a delegated signing key. An Agent version signature (format byte 2) embeds that attestation and
 * is made with the delegated seed over a transcript of one secret version. The flow is:
 * IssueGrantAttestation, then OpenAgentSigningSeed on the Agent side to unwrap and check the seed,
 * then SignAgentVersion; VerifyAgentVersion re-parses the signature, re-verifies the attestation
 * against the Tenant key, and checks the version signature with the attested key. The Parse
 * functions check structure and field rules only, and the Verify functions add the signature
 * checks.
 */
#include "e2ee/agent_signature.h"

#include "e2ee/builder.h"
#include "e2ee/cursor.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"

namespace corv::e2ee {

namespace {

constexpr std::uint8_t kAttestationFormat = 0x01;
constexpr std::uint8_t kAgentSignatureFormat = 0x02;
// The label, the eleven consent fields and the delegated key.
constexpr std::size_t kAttestationElements = 13;

bool agentWritableType(std::string_view t) {
  // "totp" is absent on purpose: its seed is only ever written by the owner.
  return t == "api-key" || t == "pgp-key" || t == "ssh-key" || t == "password" || t == "passphrase";
}

// Every rejection returns the same error, so a caller cannot tell which check failed.
std::unexpected<base::Error> invalidAttestation() {
  return base::fail(ErrInvalidAttestation);
}
std::unexpected<base::Error> invalidWriterSignature() {
  return base::fail(ErrInvalidWriterSignature);
}

}  // namespace

// Unlike a grant, a write context must name its Identity: an empty IdentityID fails canonicalID
// here.
bool AgentWriteContext::valid() const {
  return canonicalID(TargetID, "tgt") && canonicalID(IdentityID, "idn") &&
         canonicalID(AuthMethodID, "am");
}

bool GrantAttestation::writeAccess() const {
  return Access == kAccessWrite || Access == kAccessSupervisedWrite;
}

// AgentKeyVersion must be exactly 1, and the expiry must be in 0..kMaxExpiresAtMillis, where 0
// means none. A read grant must carry no delegated key. A write grant needs one only when
// requireDelegatedKey is set, but any key it carries must be well formed.
bool GrantAttestation::valid(bool requireDelegatedKey) const {
  if (!canonicalID(TenantID, "tnt") || TenantKeyVersion == 0 || !isKey(TenantPublicKey) ||
      !canonicalID(GrantID, "grant") || !canonicalID(AgentID, "agt") || AgentKeyVersion != 1 ||
      !isKey(AgentPublicKey) || !canonicalID(TargetID, "tgt") ||
      !(IdentityID.empty() || canonicalID(IdentityID, "idn"))) {
    return false;
  }
  if (ExpiresAtMillis < 0 || ExpiresAtMillis > kMaxExpiresAtMillis) return false;
  if (Access == kAccessRead) return DelegatedSigningPublicKey.empty();
  if (!writeAccess()) return false;
  if (requireDelegatedKey) return isKey(DelegatedSigningPublicKey);
  return DelegatedSigningPublicKey.empty() || isKey(DelegatedSigningPublicKey);
}

// An expiry of 0 is written as an empty string, and ParseGrantAttestation reads an empty element
// back as 0, so the two forms map onto each other.
std::vector<std::string> GrantAttestation::consentFields() const {
  return {TenantID,
          decimal(TenantKeyVersion),
          std::string(chars(TenantPublicKey)),
          GrantID,
          AgentID,
          decimal(AgentKeyVersion),
          std::string(chars(AgentPublicKey)),
          TargetID,
          IdentityID,
          Access,
          ExpiresAtMillis == 0 ? std::string() : decimal(ExpiresAtMillis)};
}

// The delegated key is appended after the eleven consent fields, so the transcript holds twelve
// elements under the label.
Bytes GrantAttestation::Transcript() const {
  const auto fields = consentFields();
  std::vector<std::string_view> elements(fields.begin(), fields.end());
  elements.push_back(chars(DelegatedSigningPublicKey));
  return e2ee::bind(label::kGrantAttestation, elements);
}

// A grant with an empty IdentityID covers every Identity of its Target.
bool GrantAttestation::covers(const AgentWriteContext& ctx) const {
  return ctx.valid() && ctx.TargetID == TargetID &&
         (IdentityID.empty() || IdentityID == ctx.IdentityID);
}

// Layout: format byte, a u32 Tenant key version, the transcript elements, then a signature of
// kSignatureSize bytes at the very end.
base::Result<GrantAttestation> ParseGrantAttestation(ByteView cert) {
  if (cert.size() < kMinAttestationSize || cert.size() > kMaxAttestationSize ||
      cert[0] != kAttestationFormat) {
    return invalidAttestation();
  }
  // The header's key version is read on its own and has to match the version written inside the
  // transcript.
  LpCursor header(cert.subspan(1, 4));
  const std::uint32_t headerVersion = header.u32();
  // The elements may not reach into the trailing signature.
  LpCursor c(cert.subspan(5, cert.size() - 5 - kSignatureSize));
  std::array<ByteView, kAttestationElements> e;
  // Each element is capped at kMaxAttestationElement bytes; anything left over before the
  // signature fails the done check.
  for (auto& el : e) el = c.element(kMaxAttestationElement);
  if (!c.done() || chars(e[0]) != label::kGrantAttestation) return invalidAttestation();

  // The Tenant key version may be any 32-bit value, while the Agent key version is capped at 1,
  // the only value valid accepts.
  auto tenantKeyVersion = canonicalUint(chars(e[2]), 0xffffffffu);
  auto agentKeyVersion = canonicalUint(chars(e[6]), 1);
  if (!tenantKeyVersion || *tenantKeyVersion != headerVersion || !agentKeyVersion) {
    return invalidAttestation();
  }
  std::int64_t expires = 0;
  if (!e[11].empty()) {
    auto v = canonicalUint(chars(e[11]), static_cast<std::uint64_t>(kMaxExpiresAtMillis));
    if (!v) return invalidAttestation();
    expires = static_cast<std::int64_t>(*v);
  }
  GrantAttestation a;
  a.TenantID = chars(e[1]);
  a.TenantKeyVersion = headerVersion;
  a.TenantPublicKey.assign(e[3].begin(), e[3].end());
  a.GrantID = chars(e[4]);
  a.AgentID = chars(e[5]);
  a.AgentKeyVersion = static_cast<std::uint32_t>(*agentKeyVersion);
  a.AgentPublicKey.assign(e[7].begin(), e[7].end());
  a.TargetID = chars(e[8]);
  a.IdentityID = chars(e[9]);
  a.Access = chars(e[10]);
  a.ExpiresAtMillis = expires;
  a.DelegatedSigningPublicKey.assign(e[12].begin(), e[12].end());
  // Passing true refuses a write grant that has no delegated key, while a read grant must still
  // have none.
  if (!a.valid(true)) return invalidAttestation();
  return a;
}

// The signature is checked over the transcript rebuilt from the parsed fields, against the
// certificate's last kSignatureSize bytes, and only after the tenant and version have matched.
base::Result<GrantAttestation> VerifyGrantAttestation(ByteView signingPublicKey,
                                                      ByteView certificate,
                                                      std::string_view tenantID,
                                                      std::uint32_t tenantKeyVersion) {
  auto a = ParseGrantAttestation(certificate);
  if (!a) return invalidAttestation();
  if (a->TenantID != tenantID || tenantKeyVersion == 0 || tenantKeyVersion != a->TenantKeyVersion ||
      signingPublicKey.size() != kKeySize) {
    return invalidAttestation();
  }
  if (!ed25519Verify(signingPublicKey, a->Transcript(), certificate.last(kSignatureSize))) {
    return invalidAttestation();
  }
  return a;
}

// Adds to VerifyGrantAttestation the checks on write access, grant and agent identity, the agent's
// key, the context's coverage and the expiry.
base::Result<GrantAttestation> VerifyGrantForWrite(
    ByteView signingPublicKey, ByteView certificate, std::string_view tenantID,
    std::uint32_t tenantKeyVersion, std::string_view grantID, std::string_view agentID,
    ByteView agentPublicKey, const AgentWriteContext& ctx, std::int64_t nowMillis) {
  auto a = VerifyGrantAttestation(signingPublicKey, certificate, tenantID, tenantKeyVersion);
  if (!a) return a;
  if (!a->writeAccess() || a->GrantID != grantID || a->AgentID != agentID ||
      !equalBytes(a->AgentPublicKey, agentPublicKey) || !a->covers(ctx)) {
    return invalidAttestation();
  }
  // nowMillis has to fall in 1..kMaxExpiresAtMillis. Example: with an expiry of 1000, a write at
  // 999 passes and a write at 1000 is rejected.
  if (nowMillis < 1 || nowMillis > kMaxExpiresAtMillis) return invalidAttestation();
  // The Grant ends at its expiry millisecond: a write at that instant is late.
  if (a->ExpiresAtMillis != 0 && a->ExpiresAtMillis <= nowMillis) return invalidAttestation();
  return a;
}

// Frames the certificate as format byte, key version, transcript, signature, which is the layout
// ParseGrantAttestation reads back.
base::Result<Bytes> IssueGrantAttestation(ByteView tenantSigningSeed, const GrantAttestation& a) {
  if (!a.valid(true)) return invalidAttestation();
  const Bytes transcript = a.Transcript();
  auto sig = ed25519Sign(tenantSigningSeed, transcript);
  if (!sig) return invalidAttestation();
  LpBuilder b;
  b.u8(kAttestationFormat).u32(a.TenantKeyVersion).bytes(transcript).bytes(*sig);
  auto cert = b.finish();
  // Re-reading what was written enforces the element and total size bounds.
  if (!cert || !ParseGrantAttestation(*cert)) return invalidAttestation();
  return std::move(*cert);
}

// The HPKE info is the label plus the SHA-256 of the exact certificate bytes, so a seed wrapped
// for one certificate fails to unwrap under any other.
Bytes seedWrapInfo(ByteView certificate) {
  const auto digest = sha256(certificate);
  return bind(label::kAgentWriterSeedWrap, {chars(view(digest))});
}

// The match is made by deriving the public key from the seed and comparing it with the attested
// delegated key; for a read grant this is always false.
bool signingSeedMatches(ByteView seed, const GrantAttestation& a) {
  if (seed.size() != kKeySize || !a.writeAccess()) return false;
  // libcrypto expands the seed on a stack buffer it cleanses itself.
  auto pub = ed25519PublicKey(seed);
  return pub && a.DelegatedSigningPublicKey.size() == kKeySize &&
         equalBytes(*pub, a.DelegatedSigningPublicKey);
}

// Order: derive the Agent's public key, run the full write verification, unwrap the seed under the
// certificate-bound info, then require the seed to match the attested key, so a seed is returned
// only for a live, covering write grant.
base::Result<base::SecretBytes> OpenAgentSigningSeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView seedWrap,
    std::string_view tenantID, std::uint32_t tenantKeyVersion, std::string_view grantID,
    std::string_view agentID, const AgentWriteContext& ctx, std::int64_t nowMillis) {
  auto agentPublicKey = PublicKeyFor(agentPrivateKey);
  if (!agentPublicKey) return invalidAttestation();
  auto a = VerifyGrantForWrite(signingPublicKey, certificate, tenantID, tenantKeyVersion, grantID,
                               agentID, *agentPublicKey, ctx, nowMillis);
  if (!a) return base::fail(a.error());
  auto seed = Unwrap(agentPrivateKey, seedWrapInfo(certificate), seedWrap);
  if (!seed) return invalidAttestation();
  if (!signingSeedMatches(seed->span(), *a)) return invalidAttestation();  // seed wipes itself
  return std::move(*seed);
}

// The type must be agent-writable, which excludes totp; the version must be non-zero and the
// digest exactly 32 bytes.
bool AgentVersionFields::valid() const {
  return canonicalID(TenantID, "tnt") && canonicalID(SecretID, "sec") && agentWritableType(Type) &&
         Version != 0 && CiphertextDigest.size() == 32 && Context.valid();
}

// The access element is always the literal "write", even for supervised-write grants. The
// certificate digest ties the signature to the exact attestation bytes.
Bytes AgentVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                             const AgentVersionFields& f) {
  const std::string version = decimal(f.Version);
  const std::string issuer = decimal(issuerVersion);
  const auto certDigest = sha256(certificate);
  return bind(label::kAgentSecretVersionSignature,
              {f.TenantID, f.SecretID, version, f.Type, issuer, "write", f.Context.TargetID,
               f.Context.IdentityID, f.Context.AuthMethodID, chars(view(certDigest)),
               chars(f.CiphertextDigest)});
}

// Every check runs before signing. Output: format 2, a zero byte, the u32 issuer version, three
// context elements, the certificate behind a 16-bit length capped at kMaxAttestationSize, then the
// raw signature.
base::Result<Bytes> SignAgentVersion(ByteView writerSeed, ByteView certificate,
                                     const AgentVersionFields& f) {
  auto a = ParseGrantAttestation(certificate);
  if (!a || !f.valid() || f.TenantID != a->TenantID || !a->covers(f.Context) ||
      !signingSeedMatches(writerSeed, *a)) {
    return invalidWriterSignature();
  }
  auto sig = ed25519Sign(writerSeed, AgentVersionTranscript(a->TenantKeyVersion, certificate, f));
  if (!sig) return invalidWriterSignature();
  LpBuilder b;
  b.u8(kAgentSignatureFormat).u8(0x00).u32(a->TenantKeyVersion);
  b.element(f.Context.TargetID).element(f.Context.IdentityID).element(f.Context.AuthMethodID);
  b.u16Prefixed(kMaxAttestationSize, [&](LpBuilder& c) { c.bytes(certificate); });
  b.bytes(*sig);
  auto out = b.finish();
  if (!out || out->size() > kMaxAgentSignatureSize) return invalidWriterSignature();
  return std::move(*out);
}

// Mirrors SignAgentVersion's layout and rejects an embedded attestation that is not write access,
// has another key version or does not cover the context; no signature is checked here.
base::Result<AgentSignature> ParseAgentSignature(ByteView signature) {
  if (signature.size() < kMinAgentSignatureSize || signature.size() > kMaxAgentSignatureSize ||
      signature[0] != kAgentSignatureFormat || signature[1] != 0x00) {
    return invalidWriterSignature();
  }
  LpCursor c(signature.subspan(2));
  AgentSignature s;
  s.IssuerVersion = c.u32();
  s.Context.TargetID = c.text(kMaxAttestationElement);
  s.Context.IdentityID = c.text(kMaxAttestationElement);
  s.Context.AuthMethodID = c.text(kMaxAttestationElement);
  auto cert = c.u16Prefixed(kMaxAttestationSize);
  auto sig = c.raw(kSignatureSize);
  if (!c.done() || !s.Context.valid()) return invalidWriterSignature();
  auto a = ParseGrantAttestation(cert);
  if (!a || !a->writeAccess() || a->TenantKeyVersion != s.IssuerVersion || !a->covers(s.Context)) {
    return invalidWriterSignature();
  }
  s.Certificate.assign(cert.begin(), cert.end());
  s.Signature.assign(sig.begin(), sig.end());
  return s;
}

// The caller supplies the expected issuer version, which must match both the embedded one and the
// attestation; the final check uses the attested delegated key, not any key the caller supplies.
bool VerifyAgentVersion(ByteView signingPublicKey, ByteView signature,
                        std::uint32_t expectedIssuerVersion, const AgentVersionFields& f) {
  if (!f.valid()) return false;
  auto s = ParseAgentSignature(signature);
  // The contexts are compared in full, so a signature made for one auth method does not verify for
  // another.
  if (!s || !(s->Context == f.Context) || s->IssuerVersion != expectedIssuerVersion) return false;
  auto a =
      VerifyGrantAttestation(signingPublicKey, s->Certificate, f.TenantID, expectedIssuerVersion);
  if (!a || !a->writeAccess() || !a->covers(f.Context)) return false;
  return ed25519Verify(a->DelegatedSigningPublicKey,
                       AgentVersionTranscript(expectedIssuerVersion, s->Certificate, f),
                       s->Signature);
}

}  // namespace corv::e2ee
