// The key material behind fixture secrets marked "generate": real SSH and
// OpenPGP private keys made at start, never stored anywhere.
#include "keygen.h"

#include <fmt/format.h>

#include "keymaterial/pgp.h"
#include "keymaterial/ssh.h"

namespace corv::testvault {

base::Result<std::string> generateKeyText(const std::string& type, const std::string& passphrase,
                                          base::Time now) {
  base::Result<keymaterial::Generated> g = base::fail("unset");
  if (type == "ssh-key") {
    g = keymaterial::generateSSH(passphrase);
  } else if (type == "pgp-key") {
    g = keymaterial::generatePGP(passphrase, now);
  } else {
    return base::fail(fmt::format("fixture: cannot generate a key for a {} secret", type));
  }
  if (!g) return std::unexpected(g.error());
  return std::string(g->privateKey.view());
}

}  // namespace corv::testvault
