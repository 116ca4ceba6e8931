// AES-256-GCM payload encryption: a sealed payload is nonce (12) followed by
// ciphertext and tag (16).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// AES-256-GCM under one key, standard 12-byte nonce and 16-byte tag.
class GCM {
 public:
  // ciphertext || tag.
  base::Result<Bytes> seal(ByteView nonce, ByteView aad, ByteView plaintext) const;
  base::Result<base::SecretBytes> open(ByteView nonce, ByteView aad, ByteView sealed) const;

 private:
  friend base::Result<GCM> newGCM(ByteView key);
  explicit GCM(base::SecretBytes key) : key_(std::move(key)) {}
  base::SecretBytes key_;
};

base::Result<GCM> newGCM(ByteView key);

base::Result<Bytes> SealAEAD(ByteView key, ByteView aad, ByteView plaintext);
base::Result<Bytes> sealAEADWithNonce(ByteView key, ByteView nonce, ByteView aad,
                                      ByteView plaintext);
base::Result<base::SecretBytes> OpenAEAD(ByteView key, ByteView aad, ByteView sealed);

// "<tenant>|<secret>|payload|v<version>": binds a payload to its place.
Bytes PayloadAAD(std::string_view tenantID, std::string_view secretID, std::int64_t version);

}  // namespace corv::e2ee
