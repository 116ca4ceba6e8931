/*
 * Seals every Secret of a creation plan at version 1 and builds the proof the service checks.
 * sealCreation first encrypts each non-TOTP Secret under a fresh data key wrapped for the Tenant
 * key and this Agent, and records each ciphertext digest as an execution entry. It then issues the
 * created Grant from the capability seed, wraps the Target seed for the pin, verifies the whole
 * creation under the pin, and signs each version with the Target seed. The entries vector and
 * out.secrets stay index-aligned, which the signing loop relies on; targetCreationSecrets maps the
 * result into request entries.
 */
#include "cli/write/seal_creation.h"

#include <utility>

#include "base/encoding.h"
#include "e2ee/aead.h"
#include "e2ee/created_chain.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"

namespace corv::cli {

namespace {

// The same value goes into the AAD, both wrap bindings, the signed fields and the request body, so
// they all agree.
constexpr std::int64_t kCreatedVersion = 1;  // every created Secret starts here

// Zeroes the data key on every way out.
struct WipeKey {
  base::SecretBytes& k;
  ~WipeKey() { base::wipe(k.data(), k.size()); }
};

base::Result<api::Wrap> wrapFor(e2ee::ByteView publicKey, const e2ee::DekWrapBinding& b,
                                e2ee::ByteView dataKey) {
  // The blob is bound to the serialized binding, and the binding's recipient fields are reported
  // beside it so the service sees what the wrap was made for.
  auto blob = e2ee::Wrap(publicKey, b.bytes(), dataKey);
  if (!blob) return base::fail(blob.error());
  return api::Wrap{base::base64Encode(*blob), b.RecipientKeyID, b.RecipientKeyVersion,
                   b.RecipientKind};
}

}  // namespace

base::Result<SealedCreation> sealCreation(const CreationSeal& c, const WriteIdentity& w,
                                          const RandomSource& random) {
  // The range check makes the uint32 cast below lossless: a pin version of 4294967296 would
  // otherwise become 0.
  if (!c.capability || !c.input || !w.pin || w.pin->KeyVersion < 1 ||
      w.pin->KeyVersion > kMaxTenantKeyVersion) {
    return base::fail(kCreationProofInvalid);
  }
  const auto& cap = *c.capability;
  const auto pinVersion = static_cast<std::uint32_t>(w.pin->KeyVersion);
  auto plan = e2ee::ParseCreatePlan(c.plan);
  if (!plan) return base::fail(plan.error());
  auto ownPublic = e2ee::PublicKeyFor(w.key);
  if (!ownPublic) return base::fail(ownPublic.error());
  // The digest of the encoded plan goes into the execution record below.
  const auto planDigest = e2ee::sha256(c.plan);

  SealedCreation out;
  std::vector<e2ee::CreatedCiphertext> entries;
  base::SecretBytes dataKey(kDataKeySize);
  // Declared after dataKey, so it is destroyed first; it also zeroes the key on every early return
  // inside the loop.
  const WipeKey wipeKey{dataKey};
  for (const auto& s : plan->Secrets) {
    SealedVersion v;
    v.secretID = s.SecretID;
    v.type = s.Type;
    // A TOTP Secret gets no ciphertext, wraps or signature, but still gets an entry with an empty
    // digest so that entries[i] matches out.secrets[i].
    if (s.Type == kTotpType) {
      // The service computes the codes, so it holds the seed itself.
      v.value = base::SecretString(e2ee::chars(c.totpSeed));
      entries.push_back({s.SecretID, {}});
      out.secrets.push_back(std::move(v));
      continue;
    }
    // An unprotected key's empty passphrase is sealed too.
    const e2ee::ByteView plaintext =
        s.Type == "passphrase" ? (c.input->phrase ? c.input->phrase->span() : e2ee::ByteView{})
                               : c.input->value.span();
    // A fresh data key is drawn for each Secret into the one reused buffer.
    if (auto st = random(std::span(dataKey.data(), dataKey.size())); !st) {
      return base::fail(st.error());
    }
    auto ciphertext = e2ee::SealAEAD(
        dataKey.span(), e2ee::PayloadAAD(w.tenantID, s.SecretID, kCreatedVersion), plaintext);
    if (!ciphertext) return base::fail(ciphertext.error());
    // A created Target has no co-recipients yet: the Tenant key and this Agent.
    auto tenantWrap =
        wrapFor(cap.TenantPublicKey,
                {w.tenantID, s.SecretID, kCreatedVersion, std::string(e2ee::kRecipientTenantKey),
                 w.tenantID, std::int64_t{cap.TenantKeyVersion}},
                dataKey.span());
    if (!tenantWrap) return base::fail(tenantWrap.error());
    auto ownWrap = wrapFor(*ownPublic,
                           {w.tenantID, s.SecretID, kCreatedVersion,
                            std::string(e2ee::kRecipientPrincipal), w.agentID, 1},
                           dataKey.span());
    if (!ownWrap) return base::fail(ownWrap.error());
    // Zeroed as soon as both wraps exist, so no Secret's key lingers into the next iteration.
    base::wipe(dataKey.data(), dataKey.size());
    // The digest covers the raw ciphertext bytes, not their base64 form.
    const auto digest = e2ee::sha256(*ciphertext);
    entries.push_back({s.SecretID, e2ee::Bytes(digest.begin(), digest.end())});
    v.ciphertext = base::base64Encode(*ciphertext);
    v.wraps = std::vector<api::Wrap>{std::move(*tenantWrap), std::move(*ownWrap)};
    out.secrets.push_back(std::move(v));
  }

  // The execution binds the plan digest to every entry, in plan order.
  auto execution = e2ee::EncodeCreateExecution(e2ee::view(planDigest), entries);
  if (!execution) return base::fail(execution.error());
  // The Target seed wipes itself when this returns.
  auto issued = e2ee::IssueCreatedGrant(c.capabilitySeed, c.certificate, c.plan, *execution);
  if (!issued) return base::fail(issued.error());
  // A view into issued, valid until this function returns.
  const e2ee::ByteView targetSeed = issued->TargetWriterSeed.span();
  auto seedWrap = e2ee::WrapCreatedTargetSeed(targetSeed, w.pin->PublicKey, c.certificate,
                                              issued->Assignment, w.tenantID, pinVersion);
  // Wrapping checks the assignment under the pin first: a pin that does not
  // vouch for the capability fails here already.
  if (!seedWrap) {
    if (base::is(seedWrap.error(), e2ee::ErrInvalidCreatedGrant)) {
      return base::fail(kCreationProofInvalid);
    }
    return base::fail(seedWrap.error());
  }
  // Even after wrapping succeeds, the full chain of certificate, assignment, plan and execution is
  // verified under the pin.
  if (!e2ee::VerifyCreation(w.pin->PublicKey, c.certificate, issued->Assignment, c.plan, *execution,
                            w.tenantID, pinVersion)) {
    return base::fail(kCreationProofInvalid);
  }

  const e2ee::AgentWriteContext ctx{plan->TargetID, plan->IdentityID, plan->AuthMethodID};
  // Index i is valid in entries because both vectors got exactly one push per plan Secret.
  for (std::size_t i = 0; i < out.secrets.size(); ++i) {
    auto& v = out.secrets[i];
    if (v.type == kTotpType) continue;
    e2ee::AgentVersionFields f;
    f.TenantID = w.tenantID;
    f.SecretID = v.secretID;
    f.Type = v.type;
    f.Version = kCreatedVersion;
    f.CiphertextDigest = entries[i].CiphertextDigest;
    f.Context = ctx;
    auto sig = e2ee::SignCreatedVersion(targetSeed, c.certificate, issued->Assignment, f);
    // Each signature is checked under the pin before it is used; a signing failure and a failed
    // check both give the same error.
    if (!sig || !e2ee::VerifyCreatedVersion(w.pin->PublicKey, *sig, pinVersion, f)) {
      return base::fail(kCreatedSignatureInvalid);
    }
    v.signature = base::base64Encode(*sig);
  }

  out.proof.certificate = base::base64Encode(c.certificate);
  out.proof.plan = base::base64Encode(c.plan);
  out.proof.execution = base::base64Encode(*execution);
  out.proof.assignment = base::base64Encode(issued->Assignment);
  out.proof.targetSeedWrap = base::base64Encode(*seedWrap);
  // An empty approval id leaves the field unset.
  if (!c.approvalID.empty()) out.approvalID = c.approvalID;
  out.plan = std::move(*plan);
  out.generatedPublic = c.input->generatedPublic;
  return out;
}

// Every entry is at version 1; a TOTP entry carries its clear value and no ciphertext, while every
// other entry carries ciphertext, signature and wraps.
std::vector<api::TargetCreationSecret> targetCreationSecrets(const SealedCreation& s) {
  std::vector<api::TargetCreationSecret> out;
  for (const auto& v : s.secrets) {
    api::TargetCreationSecret e{.secretId = v.secretID,
                                .type = v.type,
                                .version = kCreatedVersion,
                                .value = std::nullopt,
                                .ciphertext = v.ciphertext,
                                .signature = v.signature,
                                .wraps = v.wraps};
    if (v.value) e.value.emplace(v.value->view());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corv::cli
