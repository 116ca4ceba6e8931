// A key pair made on this machine, ready to be written to the vault.
#pragma once

#include <string>

#include "base/secret.h"

namespace corv::keymaterial {

struct Generated {
  base::SecretBytes privateKey;  // the private key text
  std::string publicKey;         // the public key text
  std::string fingerprint;
};

}  // namespace corv::keymaterial
