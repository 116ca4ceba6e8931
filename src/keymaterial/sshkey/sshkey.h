// SSH private keys: reading the OpenSSH and PEM formats (PKCS #1, SEC 1,
// PKCS #8, plain or encrypted), telling why a key does not open, and
// re-encoding an opened key as an unprotected OpenSSH key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace corv::keymaterial::sshkey {

// Why a key text did not give a usable key; text() is the error's message.
enum class Problem {
  Protected,        // needs a passphrase and none was given
  WrongPassphrase,  // the passphrase does not open it
  Invalid,          // anything else
};

std::string_view text(Problem p);
// A sentinel error per problem, for callers that work with base::Error.
const base::Error& error(Problem p);

template <typename T>
using Outcome = std::expected<T, Problem>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct Key {
  std::string fingerprint;
  base::SecretBytes opened;  // unprotected OpenSSH private key text
};

// The private key in text, opened with passphrase when it is protected. The
// text must hold exactly one PEM block of a private-key type.
Outcome<PrivateKey> read(std::string_view text, std::string_view passphrase);

// "SHA256:..." of the key in text.
Outcome<std::string> fingerprint(std::string_view text, std::string_view passphrase);

// The key opened and re-encoded as an unprotected OpenSSH private key with an
// empty comment, with its fingerprint.
Outcome<Key> parse(std::string_view text, std::string_view passphrase);

// --- Encoding pieces shared with key generation.

// The SSH public key blob of a key SSH can use (Ed25519, RSA, ECDSA on
// P-256/384/521); Invalid for any other key.
Outcome<std::vector<std::uint8_t>> publicBlob(EVP_PKEY* key);

// OpenSSH's fingerprint form: "SHA256:" and unpadded base64 of SHA-256(blob).
std::string fingerprintOf(std::span<const std::uint8_t> blob);

// The authorized-keys line of a public blob, without comment.
std::string authorizedKey(std::span<const std::uint8_t> blob);

// The key as an OpenSSH private-key block with an empty comment: unencrypted
// for an empty passphrase, else aes256-ctr under bcrypt-pbkdf (16-byte salt,
// 16 rounds).
base::Result<base::SecretBytes> encodeOpenSSH(EVP_PKEY* key, std::string_view passphrase);

}  // namespace corv::keymaterial::sshkey
