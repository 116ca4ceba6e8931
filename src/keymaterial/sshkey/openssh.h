// The OpenSSH private-key format ("openssh-key-v1").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "keymaterial/sshkey/sshkey.h"

namespace corv::keymaterial::sshkey {

// The key in the decoded body of an OPENSSH PRIVATE KEY block. An encrypted
// key with an empty passphrase is Protected; one whose check numbers do not
// match after decryption is WrongPassphrase.
Outcome<PrivateKey> decodeOpenSSH(std::span<const std::uint8_t> body, std::string_view passphrase);

// True for a key SSH can sign with whose parts are consistent.
bool usable(EVP_PKEY* key);

}  // namespace corv::keymaterial::sshkey
