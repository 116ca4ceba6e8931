/*
 * Generates a fresh Ed25519 key through OpenSSL and passes it to the sshkey helpers, which build
 * the OpenSSH private text, the authorized-keys line and the fingerprint.
 */
#include "keymaterial/ssh.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "keymaterial/sshkey/sshkey.h"

namespace corv::keymaterial {

base::Result<Generated> generateSSH(std::string_view passphrase) {
  sshkey::PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    // Drops OpenSSL's queued error so it cannot surface in a later, unrelated check.
    ERR_clear_error();
    return base::fail("generating an Ed25519 key failed");
  }
  auto blob = sshkey::publicBlob(key.get());
  if (!blob) return base::fail("generating an Ed25519 key failed");
  auto privateText = sshkey::encodeOpenSSH(key.get(), passphrase);
  if (!privateText) return std::unexpected(privateText.error());
  return Generated{std::move(*privateText), sshkey::authorizedKey(*blob),
                   sshkey::fingerprintOf(*blob)};
}

}  // namespace corv::keymaterial
