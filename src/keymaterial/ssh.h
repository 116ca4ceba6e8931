// New SSH keys: Ed25519 in the OpenSSH private-key format.
#pragma once

#include <string_view>

#include "base/error.h"
#include "keymaterial/generated.h"

namespace corv::keymaterial {

// An Ed25519 key as an OpenSSH private key with an empty comment, encrypted
// (aes256-ctr, bcrypt-pbkdf) when passphrase is not empty; publicKey is the
// authorized-keys line without comment, fingerprint OpenSSH's "SHA256:" form.
base::Result<Generated> generateSSH(std::string_view passphrase);

}  // namespace corv::keymaterial
