#include "e2ee/version_signature.h"

#include "e2ee/builder.h"
#include "e2ee/created_chain.h"
#include "e2ee/cursor.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"

namespace corv::e2ee {

namespace {

constexpr std::uint8_t kTenantSignedFormat = 0x01;
constexpr std::uint8_t kCreatedChainFormat = 0x03;
constexpr std::uint8_t kSigningLinkFormat = 0x01;

}  // namespace

Bytes SignedVersion::Transcript(std::uint32_t signerKeyVersion, std::string_view kind) const {
  const std::string version = decimal(Version);
  const std::string signer = decimal(signerKeyVersion);
  const auto digest = sha256(Ciphertext);
  return bind(label::kSecretVersionSignature,
              {TenantID, SecretID, version, Type, signer, kind, chars(view(digest))});
}

std::optional<WriterSignatureInfo> ReadSecretVersionSignature(ByteView signature) {
  if (signature.size() != kSecretVersionSignatureSize || signature[0] != kTenantSignedFormat ||
      signature[1] > 1) {
    return std::nullopt;
  }
  LpCursor c(signature.subspan(2, 4));
  return WriterSignatureInfo{std::string(signature[1] == 0 ? kKindWrite : kKindMigration), c.u32()};
}

bool VerifySecretVersionSignature(ByteView signingPublicKey, ByteView signature,
                                  const SignedVersion& v) {
  auto info = ReadSecretVersionSignature(signature);
  if (!info || signingPublicKey.size() != kKeySize) return false;
  return ed25519Verify(signingPublicKey, v.Transcript(info->SignerVersion, info->Kind),
                       signature.subspan(6));
}

base::Result<Bytes> SignSecretVersion(ByteView tenantSigningSeed, std::string_view kind,
                                      std::uint32_t signerKeyVersion, const SignedVersion& v) {
  if (kind != kKindWrite && kind != kKindMigration) {
    return base::fail("e2ee: unknown signature kind");
  }
  auto sig = ed25519Sign(tenantSigningSeed, v.Transcript(signerKeyVersion, kind));
  if (!sig) return base::fail(base::wrap("e2ee: signing version", sig.error()));
  LpBuilder b;
  b.u8(kTenantSignedFormat).u8(kind == kKindWrite ? 0 : 1).u32(signerKeyVersion).bytes(*sig);
  return b.finish().value();
}

Bytes SigningLinkFields::Transcript() const {
  const std::string from = decimal(FromVersion);
  const std::string to = decimal(ToVersion);
  return bind(label::kTenantSigningLink,
              {TenantID, from, chars(FromSigningKey), to, chars(ToSigningKey), chars(ToTenantKey)});
}

bool VerifySigningLink(ByteView link, const SigningLinkFields& f) {
  if (link.size() != kSigningLinkSize || link[0] != kSigningLinkFormat ||
      f.FromSigningKey.size() != kKeySize) {
    return false;
  }
  return ed25519Verify(f.FromSigningKey, f.Transcript(), link.subspan(1));
}

base::Result<Bytes> SignSigningLink(ByteView fromSigningSeed, const SigningLinkFields& f) {
  auto sig = ed25519Sign(fromSigningSeed, f.Transcript());
  if (!sig) return base::fail(base::wrap("e2ee: signing link", sig.error()));
  return LpBuilder().u8(kSigningLinkFormat).bytes(*sig).finish().value();
}

std::optional<WriterSignatureInfo> ReadWriterSignature(ByteView signature) {
  if (auto info = ReadSecretVersionSignature(signature)) return info;
  if (!signature.empty() && signature[0] == kCreatedChainFormat) {
    auto created = ParseCreatedSignature(signature);
    if (!created) return std::nullopt;
    return WriterSignatureInfo{std::string(kKindWrite), created->IssuerVersion};
  }
  auto agent = ParseAgentSignature(signature);
  if (!agent) return std::nullopt;
  return WriterSignatureInfo{std::string(kKindWrite), agent->IssuerVersion};
}

bool VerifyWriterVersion(ByteView signingPublicKey, ByteView signature,
                         std::uint32_t expectedSignerVersion, const SignedVersion& v,
                         const AgentWriteContext& ctx) {
  auto info = ReadWriterSignature(signature);
  if (!info || info->SignerVersion != expectedSignerVersion) return false;
  if (signature[0] == kTenantSignedFormat) {
    return VerifySecretVersionSignature(signingPublicKey, signature, v);
  }
  if (v.Version < 1 || v.Version > 0xffffffffLL) return false;
  const auto digest = sha256(v.Ciphertext);
  AgentVersionFields fields{v.TenantID,
                            v.SecretID,
                            v.Type,
                            static_cast<std::uint32_t>(v.Version),
                            Bytes(digest.begin(), digest.end()),
                            ctx};
  if (signature[0] == kCreatedChainFormat) {
    return VerifyCreatedVersion(signingPublicKey, signature, expectedSignerVersion, fields);
  }
  return VerifyAgentVersion(signingPublicKey, signature, expectedSignerVersion, fields);
}

}  // namespace corv::e2ee
