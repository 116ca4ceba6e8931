// HPKE (RFC 9180) base mode, single shot, for the one suite the vault uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM. libcrypto 3.0 has no
// HPKE, so the KEM and key schedule are built here on its primitives.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee::hpke {

inline constexpr std::size_t kEncSize = 32;

// suite_id of the KEM ("KEM" || kem_id) and of the whole suite
// ("HPKE" || kem_id || kdf_id || aead_id).
ByteView kemSuiteID();
ByteView hpkeSuiteID();

base::Result<base::SecretBytes> labeledExtract(ByteView suiteID, ByteView salt,
                                               std::string_view lbl, ByteView ikm);
base::Result<base::SecretBytes> labeledExpand(ByteView suiteID, ByteView prk, std::string_view lbl,
                                              ByteView info, std::size_t length);

// DHKEM DeriveKeyPair: the private key derived from input keying material.
base::Result<base::SecretBytes> deriveKeyPair(ByteView ikm);

// The encapsulation's result: the shared secret and enc (the ephemeral
// public key).
struct Encapsulation {
  base::SecretBytes sharedSecret;
  Bytes enc;
};
// Encap with a given ephemeral private key (Encap draws it at random).
base::Result<Encapsulation> encapWith(ByteView recipientPublicKey, ByteView ephemeralPrivateKey);
base::Result<base::SecretBytes> decap(ByteView enc, ByteView recipientPrivateKey);
// The same when the caller already derived the recipient's public key.
base::Result<base::SecretBytes> decap(ByteView enc, ByteView recipientPrivateKey,
                                      ByteView recipientPublicKey);

// The base-mode key schedule: the AEAD key and base nonce of a context.
struct Context {
  Bytes keyScheduleContext;
  base::SecretBytes secret;
  base::SecretBytes key;
  base::SecretBytes baseNonce;
  base::SecretBytes exporterSecret;

  // The nonce of message number seq: base_nonce XOR seq.
  Bytes nonceFor(std::uint64_t seq) const;
  base::Result<Bytes> seal(std::uint64_t seq, ByteView aad, ByteView plaintext) const;
  base::Result<base::SecretBytes> open(std::uint64_t seq, ByteView aad, ByteView ciphertext) const;
};
base::Result<Context> keySchedule(ByteView sharedSecret, ByteView info);

// Single-shot seal and open: enc || ciphertext, message 0 of the context.
base::Result<Bytes> seal(ByteView recipientPublicKey, ByteView info, ByteView aad,
                         ByteView plaintext);
base::Result<Bytes> sealWith(ByteView recipientPublicKey, ByteView ephemeralPrivateKey,
                             ByteView info, ByteView aad, ByteView plaintext);
base::Result<base::SecretBytes> open(ByteView recipientPrivateKey, ByteView enc, ByteView info,
                                     ByteView aad, ByteView ciphertext);
base::Result<base::SecretBytes> open(ByteView recipientPrivateKey, ByteView recipientPublicKey,
                                     ByteView enc, ByteView info, ByteView aad,
                                     ByteView ciphertext);

}  // namespace corv::e2ee::hpke
