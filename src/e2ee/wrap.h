// Wraps of data keys (and writer seeds) to X25519 recipients, and the
// machine's own X25519 key pair.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::uint8_t kWrapFormat = 0x01;
inline constexpr std::size_t kWrapSize = 81;  // format, enc (32), DEK ciphertext + tag (48)

// The HPKE info of a DEK wrap: which version of which Secret, for whom.
struct DekWrapBinding {
  std::string TenantID;
  std::string SecretID;
  std::int64_t Version = 0;
  std::string RecipientKind;  // "principal" or "tenant_key"
  std::string RecipientKeyID;
  std::int64_t RecipientKeyVersion = 0;

  Bytes bytes() const;
};

inline constexpr std::string_view kRecipientPrincipal = "principal";
inline constexpr std::string_view kRecipientTenantKey = "tenant_key";

base::Result<Bytes> Wrap(ByteView recipientPublicKey, ByteView info, ByteView plaintext);
Bytes FormatWrap(ByteView hpkeOutput);

struct ParsedWrap {
  ByteView enc;         // 32 bytes, a view into the blob
  ByteView ciphertext;  // 48 bytes, a view into the blob
};
base::Result<ParsedWrap> ParseWrap(ByteView blob);

base::Result<base::SecretBytes> Unwrap(ByteView privateKey, ByteView info, ByteView blob);

struct KeyPair {
  base::SecretBytes privateKey;
  Bytes publicKey;
};
base::Result<KeyPair> GenerateKeyPair();
base::Result<Bytes> PublicKeyFor(ByteView privateKey);

}  // namespace corv::e2ee
