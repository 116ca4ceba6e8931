// Generated key text for fixture secrets.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace corv::testvault {

// An Ed25519 OpenSSH key ("ssh-key") or an EdDSA/Curve25519 OpenPGP key
// ("pgp-key"), protected with passphrase when it is not empty.
base::Result<std::string> generateKeyText(const std::string& type, const std::string& passphrase,
                                          base::Time now);

}  // namespace corv::testvault
