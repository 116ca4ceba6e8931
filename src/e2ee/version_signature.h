// Writer signatures of Secret versions: the Tenant-signed format 1, the
// signing links that carry trust from one Tenant key version to the next,
// and the single verifier applied to every dispensed version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/agent_signature.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::size_t kSecretVersionSignatureSize = 70;
inline constexpr std::size_t kSigningLinkSize = 65;
inline constexpr std::string_view kKindWrite = "write";
inline constexpr std::string_view kKindMigration = "migration";

// The signed facts of one Secret version.
struct SignedVersion {
  std::string TenantID;
  std::string SecretID;
  std::int64_t Version = 0;
  std::string Type;
  Bytes Ciphertext;  // the sealed payload exactly as stored

  Bytes Transcript(std::uint32_t signerKeyVersion, std::string_view kind) const;
};

// What a writer signature says about its signer before anything is verified.
struct WriterSignatureInfo {
  std::string Kind;  // "write" or "migration"
  std::uint32_t SignerVersion = 0;
};

std::optional<WriterSignatureInfo> ReadSecretVersionSignature(ByteView signature);
bool VerifySecretVersionSignature(ByteView signingPublicKey, ByteView signature,
                                  const SignedVersion& v);
// Format 1 from the Tenant signing seed (the owner's side, and the test vault).
base::Result<Bytes> SignSecretVersion(ByteView tenantSigningSeed, std::string_view kind,
                                      std::uint32_t signerKeyVersion, const SignedVersion& v);

struct SigningLinkFields {
  std::string TenantID;
  std::int64_t FromVersion = 0;
  Bytes FromSigningKey;
  std::int64_t ToVersion = 0;
  Bytes ToSigningKey;
  Bytes ToTenantKey;

  Bytes Transcript() const;
};

bool VerifySigningLink(ByteView link, const SigningLinkFields& f);
// A link signed by the seed of FromSigningKey.
base::Result<Bytes> SignSigningLink(ByteView fromSigningSeed, const SigningLinkFields& f);

std::optional<WriterSignatureInfo> ReadWriterSignature(ByteView signature);
bool VerifyWriterVersion(ByteView signingPublicKey, ByteView signature,
                         std::uint32_t expectedSignerVersion, const SignedVersion& v,
                         const AgentWriteContext& ctx);

}  // namespace corv::e2ee
