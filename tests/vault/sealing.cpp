#include "sealing.h"

#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"

namespace corv::testvault {

base::Result<SealedPayload> sealPayload(std::string_view tenantID, std::string_view secretID,
                                        std::int64_t version, std::span<const std::uint8_t> value) {
  SealedPayload out;
  out.dek.resize(32);
  if (auto r = e2ee::randomBytes(out.dek.data(), out.dek.size()); !r)
    return std::unexpected(r.error());
  auto ct = e2ee::SealAEAD(out.dek.span(), e2ee::PayloadAAD(tenantID, secretID, version), value);
  if (!ct) return std::unexpected(ct.error());
  out.ciphertext = std::move(*ct);
  return out;
}

base::Result<Bytes> wrapDataKey(const Bytes& recipientPublicKey, std::string_view tenantID,
                                std::string_view secretID, std::int64_t version,
                                std::string_view agentID, std::span<const std::uint8_t> dek) {
  e2ee::DekWrapBinding binding{std::string(tenantID),
                               std::string(secretID),
                               version,
                               std::string(e2ee::kRecipientPrincipal),
                               std::string(agentID),
                               1};
  return e2ee::Wrap(recipientPublicKey, binding.bytes(), dek);
}

base::Result<Bytes> strangerPublicKey() {
  auto kp = e2ee::GenerateKeyPair();
  if (!kp) return std::unexpected(kp.error());
  return kp->publicKey;
}

base::Result<Bytes> signTenantVersion(std::span<const std::uint8_t> signingSeed,
                                      std::string_view kind, std::uint32_t signerVersion,
                                      const VersionFacts& v) {
  e2ee::SignedVersion sv{v.tenantID, v.secretID, v.version, v.type, v.ciphertext};
  return e2ee::SignSecretVersion(signingSeed, kind, signerVersion, sv);
}

base::Result<Bytes> signAgentWrittenVersion(std::span<const std::uint8_t> writerSeed,
                                            const Bytes& attestation, const VersionFacts& v,
                                            const WriteContext& ctx) {
  if (v.version < 1 || v.version > 0xffffffffLL) return base::fail("version out of range");
  auto digest = e2ee::sha256(v.ciphertext);
  e2ee::AgentVersionFields f;
  f.TenantID = v.tenantID;
  f.SecretID = v.secretID;
  f.Type = v.type;
  f.Version = static_cast<std::uint32_t>(v.version);
  f.CiphertextDigest.assign(digest.begin(), digest.end());
  f.Context = e2ee::AgentWriteContext{ctx.targetID, ctx.identityID, ctx.authMethodID};
  return e2ee::SignAgentVersion(writerSeed, attestation, f);
}

}  // namespace corv::testvault
