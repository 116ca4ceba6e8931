/*
 * Issues, parses and verifies the assignment that a Create capability's delegated key signs for a
 * created Target, and the version signatures made with that Target's writer key. IssueCreatedGrant
 * checks that the seed, certificate, plan and execution link together, builds a CreatedGrant from
 * them, derives the Target writer seed from the capability seed, and signs the grant's transcript
 * with the capability seed. Verification runs the other way: VerifyCreatedGrant verifies the
 * capability under the Tenant signing key, then parses the assignment, links it to the capability
 * and checks its signature under the delegated key. VerifyCreation, WrapCreatedTargetSeed,
 * OpenCreatedTargetSeed and VerifyCreatedVersion each call it. Each failure collapses to one of
 * three error codes, so a caller cannot tell which check failed.
 */
#include "e2ee/created_chain.h"

#include <array>
#include <optional>

#include "e2ee/builder.h"
#include "e2ee/cursor.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"

namespace corv::e2ee {

namespace {

// Leading byte of every assignment; ParseCreatedGrant rejects any other value at offset 0.
constexpr std::uint8_t kCreatedGrantFormat = 0x05;
// Leading byte that SignCreatedVersion writes and ParseCreatedSignature requires of a version
// signature.
constexpr std::uint8_t kCreatedSignatureFormat = 0x03;
// The label, the thirteen consent fields and the writer key, in Transcript's order: 1 + 13 + 1 =
// 15 elements.
constexpr std::size_t kCreatedGrantElements = 15;
// Upper bound passed to the cursor for each element of an assignment.
constexpr std::size_t kMaxGrantElement = 128;
// Upper bound for each of the three context texts read from a version signature.
constexpr std::size_t kMaxContextElement = 128;
// SHA-256 output length, which is also the only nonce length accepted.
constexpr std::size_t kChainDigestSize = 32;

// Each helper returns one fixed code, so every failed check of a kind reports the same error.
std::unexpected<base::Error> invalidGrant() {
  return base::fail(ErrInvalidCreatedGrant);
}
std::unexpected<base::Error> invalidChainManifest() {
  return base::fail(ErrInvalidManifest);
}
std::unexpected<base::Error> invalidSignature() {
  return base::fail(ErrInvalidCreatedSignature);
}

// Recomputes the expected ID from the grant's tenant, capability, certificate digest and nonce at
// index 0. A derivation that fails on malformed inputs counts as a mismatch.
bool derivedIs(std::string_view id, const CreatedGrant& g, std::string_view kind) {
  auto want = DeriveCreatedID(g.TenantID, g.CapabilityID, g.CapabilityDigest, kind, g.Nonce, 0);
  return want && *want == id;
}

// HKDF-SHA256 of the capability seed, empty salt, bound to every consent
// field of the assignment being issued.
base::Result<base::SecretBytes> deriveTargetWriterSeed(ByteView capabilitySeed,
                                                       const CreatedGrant& g) {
  // Only the consent fields go into the info, because the writer public key is itself computed
  // from the seed this returns. The same capability seed and the same fields always yield the same
  // writer seed.
  const auto fields = g.consentFields();
  std::vector<std::string_view> elements(fields.begin(), fields.end());
  const Bytes info = e2ee::bind(label::kCreateTargetWriterSeed, elements);
  // An extract failure keeps its own error here; IssueCreatedGrant turns any failure into an
  // invalid grant.
  auto prk = hkdfExtract({}, capabilitySeed);
  if (!prk) return base::fail(prk.error());
  // kKeySize bytes, the only seed length that targetSeedMatches accepts.
  return hkdfExpand(prk->span(), info, kKeySize);
}

}  // namespace

// Beyond shape checks, GrantID and TargetID must equal the IDs DeriveCreatedID gives for this
// grant's own inputs, so neither can be chosen freely. The nonce must be 32 bytes and not all
// zero, and an expiry of 0 means none.
bool CreatedGrant::valid(bool requireWriterKey) const {
  if (!canonicalID(TenantID, "tnt") || TenantKeyVersion == 0 || !canonicalID(CapabilityID, "cap") ||
      CapabilityDigest.size() != kChainDigestSize || ManifestDigest.size() != kChainDigestSize ||
      Nonce.size() != kChainDigestSize || allZero(Nonce) || !derivedIs(GrantID, *this, "grant") ||
      !derivedIs(TargetID, *this, "tgt") || !canonicalID(AgentID, "agt") || AgentKeyVersion != 1 ||
      !isKey(AgentPublicKey) || (Access != kAccessWrite && Access != kAccessSupervisedWrite) ||
      ExpiresAtMillis < 0 || ExpiresAtMillis > kMaxExpiresAtMillis) {
    return false;
  }
  // Issuance passes false, because the key is checked before it is derived and must still be empty
  // then. Parsing passes true.
  return requireWriterKey ? isKey(TargetWriterPublicKey) : TargetWriterPublicKey.empty();
}

// The position of each field is its element index 1 to 13 in an assignment, and ParseCreatedGrant
// reads by those positions, so reordering breaks every existing assignment. An expiry of 0 becomes
// an empty element, which the parser reads back as 0.
std::vector<std::string> CreatedGrant::consentFields() const {
  return {TenantID,
          decimal(TenantKeyVersion),
          CapabilityID,
          std::string(chars(CapabilityDigest)),
          std::string(chars(ManifestDigest)),
          std::string(chars(Nonce)),
          GrantID,
          TargetID,
          AgentID,
          decimal(AgentKeyVersion),
          std::string(chars(AgentPublicKey)),
          Access,
          ExpiresAtMillis == 0 ? std::string() : decimal(ExpiresAtMillis)};
}

// The signed message and the element area of an assignment are the same bytes: the label, the
// thirteen consent fields, then the writer key as element 14.
Bytes CreatedGrant::Transcript() const {
  const auto fields = consentFields();
  std::vector<std::string_view> elements(fields.begin(), fields.end());
  elements.push_back(chars(TargetWriterPublicKey));
  return e2ee::bind(label::kCreatedGrant, elements);
}

base::Result<IssuedGrant> IssueCreatedGrant(ByteView capabilitySeed, ByteView certificate,
                                            ByteView encodedPlan, ByteView encodedExecution) {
  // Each input must parse and link to the one before it. The seed must match the delegated key,
  // the plan must match the certificate, and the execution must match the plan bytes.
  auto cap = ParseCreateCapability(certificate);
  if (!cap || !capabilitySeedMatches(capabilitySeed, *cap)) return invalidGrant();
  auto plan = ParseCreatePlan(encodedPlan);
  if (!plan || !linkPlanToCapability(certificate, *cap, *plan)) return invalidGrant();
  auto exec = ParseCreateExecution(encodedExecution);
  if (!exec || !linkExecution(encodedPlan, *plan, *exec)) return invalidGrant();

  // Fields come only from the parsed capability and plan. The two digests bind the exact
  // certificate and execution bytes.
  CreatedGrant g;
  g.TenantID = cap->TenantID;
  g.TenantKeyVersion = cap->TenantKeyVersion;
  g.CapabilityID = cap->CapabilityID;
  const auto capDigest = sha256(certificate);
  g.CapabilityDigest.assign(capDigest.begin(), capDigest.end());
  const auto manifestDigest = sha256(encodedExecution);
  g.ManifestDigest.assign(manifestDigest.begin(), manifestDigest.end());
  g.Nonce = plan->Nonce;
  g.GrantID = plan->GrantID;
  g.TargetID = plan->TargetID;
  g.AgentID = cap->AgentID;
  g.AgentKeyVersion = cap->AgentKeyVersion;
  g.AgentPublicKey = cap->AgentPublicKey;
  g.Access = plan->GrantAccess;
  g.ExpiresAtMillis = plan->GrantExpiresAtMillis;
  // Checked before derivation, so a seed is only ever bound to a well-formed set of consent
  // fields.
  if (!g.valid(false)) return invalidGrant();

  // From here on a failure drops the seed, which wipes itself.
  auto seed = deriveTargetWriterSeed(capabilitySeed, g);
  if (!seed) return invalidGrant();
  auto writerKey = ed25519PublicKey(seed->span());
  // Were the Target's key the capability's, it could issue assignments itself.
  if (!writerKey || equalBytes(*writerKey, cap->DelegatedSigningPublicKey)) return invalidGrant();
  g.TargetWriterPublicKey = std::move(*writerKey);

  // Signed with the capability seed, which capabilitySeedMatches tied to
  // DelegatedSigningPublicKey, so VerifyCreatedGrant can check it under that key.
  const Bytes transcript = g.Transcript();
  auto sig = ed25519Sign(capabilitySeed, transcript);
  if (!sig) return invalidGrant();
  LpBuilder b;
  // Layout: the format byte, the 4-byte tenant key version, the transcript elements, then the raw
  // signature. ParseCreatedGrant reads offsets 1 to 4 and then from 5.
  b.u8(kCreatedGrantFormat).u32(g.TenantKeyVersion).bytes(transcript).bytes(*sig);
  auto assignment = b.finish();
  // Re-reading what was written enforces the element and total size bounds.
  if (!assignment || !ParseCreatedGrant(*assignment)) return invalidGrant();
  // The writer seed goes back to the caller beside the assignment and never appears inside it.
  return IssuedGrant{std::move(*assignment), std::move(*seed)};
}

base::Result<CreatedGrant> ParseCreatedGrant(ByteView assignment) {
  // Length and format byte are checked before any offset is read.
  if (assignment.size() < kMinCreatedGrantSize || assignment.size() > kMaxCreatedGrantSize ||
      assignment[0] != kCreatedGrantFormat) {
    return invalidGrant();
  }
  // The header copy of the tenant key version must equal the one inside the signed elements
  // (element 2). That is checked below.
  const std::uint32_t headerVersion = LpCursor(assignment.subspan(1, 4)).u32();
  // The elements end exactly where the signature begins.
  LpCursor c(assignment.subspan(5, assignment.size() - 5 - kSignatureSize));
  std::array<ByteView, kCreatedGrantElements> e;
  // All fifteen reads happen before done() is tested, so the element area must hold exactly
  // fifteen elements ending at the signature.
  for (auto& el : e) el = c.element(kMaxGrantElement);
  if (!c.done() || chars(e[0]) != label::kCreatedGrant || e[6].size() != kChainDigestSize) {
    return invalidGrant();
  }
  // canonicalUint rejects any non-canonical decimal. The agent key version is capped at 1, which
  // valid also demands.
  auto tenantKeyVersion = canonicalUint(chars(e[2]), 0xffffffffu);
  auto agentKeyVersion = canonicalUint(chars(e[10]), 1);
  if (!tenantKeyVersion || *tenantKeyVersion != headerVersion || !agentKeyVersion) {
    return invalidGrant();
  }
  // An empty element means no expiry and is stored as 0. Otherwise the element must be a canonical
  // decimal no greater than kMaxExpiresAtMillis.
  std::int64_t expires = 0;
  if (!e[13].empty()) {
    auto v = canonicalUint(chars(e[13]), static_cast<std::uint64_t>(kMaxExpiresAtMillis));
    if (!v) return invalidGrant();
    expires = static_cast<std::int64_t>(*v);
  }
  CreatedGrant g;
  g.TenantID = chars(e[1]);
  g.TenantKeyVersion = headerVersion;
  g.CapabilityID = chars(e[3]);
  g.CapabilityDigest.assign(e[4].begin(), e[4].end());
  g.ManifestDigest.assign(e[5].begin(), e[5].end());
  g.Nonce.assign(e[6].begin(), e[6].end());
  g.GrantID = chars(e[7]);
  g.TargetID = chars(e[8]);
  g.AgentID = chars(e[9]);
  g.AgentKeyVersion = static_cast<std::uint32_t>(*agentKeyVersion);
  g.AgentPublicKey.assign(e[11].begin(), e[11].end());
  g.Access = chars(e[12]);
  g.ExpiresAtMillis = expires;
  g.TargetWriterPublicKey.assign(e[14].begin(), e[14].end());
  // A parsed grant must carry a writer key of key size.
  if (!g.valid(true)) return invalidGrant();
  return g;
}

// Every field the grant copied from the capability must match it, and CapabilityDigest must be
// SHA-256 of these exact certificate bytes. The access must fit the capability's mode.
bool linkGrantToCapability(ByteView certificate, const CreateCapability& c, const CreatedGrant& g) {
  if (g.TenantID != c.TenantID || g.TenantKeyVersion != c.TenantKeyVersion ||
      g.CapabilityID != c.CapabilityID ||
      !equalBytes(g.CapabilityDigest, view(sha256(certificate))) || g.AgentID != c.AgentID ||
      g.AgentKeyVersion != c.AgentKeyVersion || !equalBytes(g.AgentPublicKey, c.AgentPublicKey) ||
      !accessMatchesMode(g.Access, c.Mode)) {
    return false;
  }
  // A capability with an expiry forces the grant to have one no later than it. For a capability
  // expiring at 1000, grants at 0 or 1001 fail and a grant at 1000 passes. A capability without an
  // expiry allows any grant expiry.
  if (c.ExpiresAtMillis != 0 && (g.ExpiresAtMillis == 0 || g.ExpiresAtMillis > c.ExpiresAtMillis)) {
    return false;
  }
  // Same rule as at issuance: the writer key must differ from the delegated key.
  return !equalBytes(g.TargetWriterPublicKey, c.DelegatedSigningPublicKey);
}

base::Result<VerifiedGrant> VerifyCreatedGrant(ByteView signingPublicKey, ByteView certificate,
                                               ByteView assignment, std::string_view tenantID,
                                               std::uint32_t tenantKeyVersion) {
  // The certificate is verified under the pinned Tenant key first; only then is its delegated key
  // trusted to check the assignment.
  auto cap = VerifyCreateCapability(signingPublicKey, certificate, tenantID, tenantKeyVersion);
  if (!cap) return invalidGrant();
  auto g = ParseCreatedGrant(assignment);
  if (!g || !linkGrantToCapability(certificate, *cap, *g)) return invalidGrant();
  // The transcript is rebuilt from the parsed fields rather than sliced from the assignment, and
  // the last kSignatureSize bytes are the raw signature.
  if (!ed25519Verify(cap->DelegatedSigningPublicKey, g->Transcript(),
                     assignment.last(kSignatureSize))) {
    return invalidGrant();
  }
  return VerifiedGrant{std::move(*cap), std::move(*g)};
}

base::Result<VerifiedCreation> VerifyCreation(ByteView signingPublicKey, ByteView certificate,
                                              ByteView assignment, ByteView encodedPlan,
                                              ByteView encodedExecution, std::string_view tenantID,
                                              std::uint32_t tenantKeyVersion) {
  auto v =
      VerifyCreatedGrant(signingPublicKey, certificate, assignment, tenantID, tenantKeyVersion);
  // Any failure of the grant chain is reported as an invalid manifest here.
  if (!v) return invalidChainManifest();
  // The plan and execution are linked again against the verified capability, not the caller's
  // inputs.
  auto plan = ParseCreatePlan(encodedPlan);
  if (!plan || !linkPlanToCapability(certificate, v->Capability, *plan))
    return invalidChainManifest();
  auto exec = ParseCreateExecution(encodedExecution);
  if (!exec || !linkExecution(encodedPlan, *plan, *exec)) return invalidChainManifest();
  const auto& g = v->Grant;
  // The grant must name this exact execution by digest and agree with the plan on nonce, both IDs,
  // access and expiry.
  if (!equalBytes(g.ManifestDigest, view(sha256(encodedExecution))) ||
      !equalBytes(g.Nonce, plan->Nonce) || g.GrantID != plan->GrantID ||
      g.TargetID != plan->TargetID || g.Access != plan->GrantAccess ||
      g.ExpiresAtMillis != plan->GrantExpiresAtMillis) {
    return invalidChainManifest();
  }
  return VerifiedCreation{std::move(*plan), std::move(*exec)};
}

Bytes createdTargetSeedWrapInfo(ByteView assignment) {
  // Binding the info to the assignment digest makes a wrap made for one assignment fail to open
  // under any other.
  const auto digest = sha256(assignment);
  return bind(label::kCreatedTargetWriterSeedWrap, {chars(view(digest))});
}

bool targetSeedMatches(ByteView seed, const CreatedGrant& g) {
  // Possession is shown by deriving the public key from the seed and comparing it with the grant's
  // writer key. Both lengths must equal kKeySize first.
  if (seed.size() != kKeySize || g.TargetWriterPublicKey.size() != kKeySize) return false;
  // libcrypto expands the seed on a stack buffer it cleanses itself.
  auto pub = ed25519PublicKey(seed);
  return pub && equalBytes(*pub, g.TargetWriterPublicKey);
}

base::Result<Bytes> WrapCreatedTargetSeed(ByteView targetWriterSeed, ByteView signingPublicKey,
                                          ByteView certificate, ByteView assignment,
                                          std::string_view tenantID,
                                          std::uint32_t tenantKeyVersion) {
  auto v =
      VerifyCreatedGrant(signingPublicKey, certificate, assignment, tenantID, tenantKeyVersion);
  // The seed is wrapped only to the verified grant's agent public key, and only if it is that
  // grant's writer seed.
  if (!v || !targetSeedMatches(targetWriterSeed, v->Grant)) return invalidGrant();
  return Wrap(v->Grant.AgentPublicKey, createdTargetSeedWrapInfo(assignment), targetWriterSeed);
}

base::Result<base::SecretBytes> OpenCreatedTargetSeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView assignment,
    ByteView seedWrap, std::string_view tenantID, std::uint32_t tenantKeyVersion,
    std::string_view grantID, std::string_view agentID, std::int64_t nowMillis) {
  // The public key is derived from the caller's private key so it can be compared with the key the
  // grant names.
  auto agentPublicKey = PublicKeyFor(agentPrivateKey);
  if (!agentPublicKey) return invalidGrant();
  auto v =
      VerifyCreatedGrant(signingPublicKey, certificate, assignment, tenantID, tenantKeyVersion);
  if (!v) return invalidGrant();
  const auto& g = v->Grant;
  if (g.GrantID != grantID || g.AgentID != agentID ||
      !equalBytes(g.AgentPublicKey, *agentPublicKey)) {
    return invalidGrant();
  }
  // nowMillis must lie in 1 to kMaxExpiresAtMillis, so a zero or negative time cannot slip under
  // the expiry check.
  if (nowMillis < 1 || nowMillis > kMaxExpiresAtMillis) return invalidGrant();
  // The Grant ends at its expiry millisecond.
  if (g.ExpiresAtMillis != 0 && g.ExpiresAtMillis <= nowMillis) return invalidGrant();
  auto seed = Unwrap(agentPrivateKey, createdTargetSeedWrapInfo(assignment), seedWrap);
  if (!seed) return invalidGrant();
  // Even a correctly unwrapped value is rejected unless it derives the grant's writer key.
  if (!targetSeedMatches(seed->span(), g)) return invalidGrant();  // seed wipes itself
  return std::move(*seed);
}

Bytes CreatedVersionTranscript(std::uint32_t issuerVersion, ByteView certificate,
                               ByteView assignment, const AgentVersionFields& f) {
  // The signed message covers the version fields, the issuer version and digests of the
  // certificate and assignment, so a signature stands for one chain only.
  const std::string version = decimal(f.Version);
  const std::string issuer = decimal(issuerVersion);
  const auto certDigest = sha256(certificate);
  const auto assignmentDigest = sha256(assignment);
  return bind(label::kCreatedSecretVersionSignature,
              {f.TenantID, f.SecretID, version, f.Type, issuer, f.Context.TargetID,
               f.Context.IdentityID, f.Context.AuthMethodID, chars(view(certDigest)),
               chars(view(assignmentDigest)), chars(f.CiphertextDigest)});
}

base::Result<Bytes> SignCreatedVersion(ByteView targetWriterSeed, ByteView certificate,
                                       ByteView assignment, const AgentVersionFields& f) {
  // Only parsing and linking happen here, and neither chain signature is checked.
  // VerifyCreatedVersion checks both when reading.
  auto cap = ParseCreateCapability(certificate);
  if (!cap) return invalidSignature();
  auto g = ParseCreatedGrant(assignment);
  // The version's tenant and target must be the chain's, and the seed must be the grant's writer
  // seed.
  if (!g || !linkGrantToCapability(certificate, *cap, *g) || !f.valid() ||
      f.TenantID != cap->TenantID || f.Context.TargetID != g->TargetID ||
      !targetSeedMatches(targetWriterSeed, *g)) {
    return invalidSignature();
  }
  auto sig = ed25519Sign(targetWriterSeed, CreatedVersionTranscript(cap->TenantKeyVersion,
                                                                    certificate, assignment, f));
  if (!sig) return invalidSignature();
  LpBuilder b;
  // Layout: the format byte, the u32 issuer version and three context elements, then the
  // certificate and the assignment, each with a 16-bit length prefix bounded by its maximum, then
  // the raw signature. ParseCreatedSignature reads the same order.
  b.u8(kCreatedSignatureFormat).u32(cap->TenantKeyVersion);
  b.element(f.Context.TargetID).element(f.Context.IdentityID).element(f.Context.AuthMethodID);
  b.u16Prefixed(kMaxCapabilitySize, [&](LpBuilder& c) { c.bytes(certificate); });
  b.u16Prefixed(kMaxCreatedGrantSize, [&](LpBuilder& c) { c.bytes(assignment); });
  b.bytes(*sig);
  auto out = b.finish();
  // The whole encoding must also fit kMaxCreatedSignatureSize.
  if (!out || out->size() > kMaxCreatedSignatureSize) return invalidSignature();
  return std::move(*out);
}

base::Result<CreatedSignature> ParseCreatedSignature(ByteView signature) {
  // Five bytes is the format byte plus the u32 issuer version.
  if (signature.size() < 5 || signature.size() > kMaxCreatedSignatureSize ||
      signature[0] != kCreatedSignatureFormat) {
    return invalidSignature();
  }
  LpCursor c(signature.subspan(1));
  CreatedSignature s;
  s.IssuerVersion = c.u32();
  s.Context.TargetID = c.text(kMaxContextElement);
  s.Context.IdentityID = c.text(kMaxContextElement);
  s.Context.AuthMethodID = c.text(kMaxContextElement);
  // The context is validated before the embedded certificate and assignment are parsed.
  if (!c.ok() || !s.Context.valid()) return invalidSignature();
  auto cert = c.u16Prefixed(kMaxCapabilitySize);
  auto assignment = c.u16Prefixed(kMaxCreatedGrantSize);
  auto sig = c.raw(kSignatureSize);
  // Nothing may follow the raw signature.
  if (!c.done()) return invalidSignature();
  auto cap = ParseCreateCapability(cert);
  if (!cap) return invalidSignature();
  auto g = ParseCreatedGrant(assignment);
  // The embedded chain must link and the grant's target must be the context's target. No signature
  // is checked yet.
  if (!g || s.IssuerVersion != cap->TenantKeyVersion || !linkGrantToCapability(cert, *cap, *g) ||
      g->TargetID != s.Context.TargetID) {
    return invalidSignature();
  }
  // Copies give the result its own bytes, independent of the input buffer.
  s.Certificate.assign(cert.begin(), cert.end());
  s.Assignment.assign(assignment.begin(), assignment.end());
  s.Signature.assign(sig.begin(), sig.end());
  s.Capability = std::move(*cap);
  s.Grant = std::move(*g);
  return s;
}

bool VerifyCreatedVersion(ByteView signingPublicKey, ByteView signature,
                          std::uint32_t expectedIssuerVersion, const AgentVersionFields& f) {
  // Order: field validity, the parsed context and issuer version against the expected ones, the
  // grant chain under the pinned key, and last the version signature under the grant's writer key.
  if (!f.valid()) return false;
  auto s = ParseCreatedSignature(signature);
  if (!s || !(s->Context == f.Context) || s->IssuerVersion != expectedIssuerVersion) return false;
  auto v = VerifyCreatedGrant(signingPublicKey, s->Certificate, s->Assignment, f.TenantID,
                              expectedIssuerVersion);
  // The target is compared again on the verified grant, not just on the parsed one.
  if (!v || v->Grant.TargetID != f.Context.TargetID) return false;
  // As for Agent signatures, the Grant's expiry does not bound reading.
  return ed25519Verify(
      v->Grant.TargetWriterPublicKey,
      CreatedVersionTranscript(expectedIssuerVersion, s->Certificate, s->Assignment, f),
      s->Signature);
}

}  // namespace corv::e2ee
