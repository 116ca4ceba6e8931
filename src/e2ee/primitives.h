// Thin wrappers over libcrypto for the primitives the formats are built on.
// Every secret result lands in a SecretBytes; libcrypto's own copies of keys
// are cleansed by libcrypto when the key object is freed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

inline constexpr std::size_t kKeySize = 32;

// A 32-byte key that is not all zero: what every signed record's keys must be.
inline bool isKey(ByteView k) {
  return k.size() == kKeySize && !allZero(k);
}
inline constexpr std::size_t kSignatureSize = 64;

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
inline ByteView view(const Digest& d) {
  return {d.data(), d.size()};
}

// RFC 5869 HKDF-SHA256 in its two halves.
base::Result<base::SecretBytes> hkdfExtract(ByteView salt, ByteView ikm);
base::Result<base::SecretBytes> hkdfExpand(ByteView prk, ByteView info, std::size_t length);

base::Status randomBytes(std::uint8_t* out, std::size_t n);

// X25519 (RFC 7748). The private key is a 32-byte scalar, clamped on use.
base::Result<Bytes> x25519PublicKey(ByteView privateKey);
// The shared secret; fails for a low-order peer point (all-zero result).
base::Result<base::SecretBytes> x25519(ByteView privateKey, ByteView peerPublicKey);

// Pure Ed25519 (RFC 8032): no pre-hash, no context.
std::optional<Bytes> ed25519PublicKey(ByteView seed);
base::Result<Bytes> ed25519Sign(ByteView seed, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// The newest libcrypto error as an error value ("fallback" when it left none).
base::Error cryptoError(std::string_view fallback);

}  // namespace corv::e2ee
