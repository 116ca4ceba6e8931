// The PGP private-key parser on arbitrary text; the first byte decides
// whether a candidate passphrase is given.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keymaterial/pgp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<corv::base::SecretBytes> passphrases;
  if ((data[0] & 1) != 0) passphrases.emplace_back(std::string_view("fuzz"));
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)corv::keymaterial::parsePGP(text, passphrases);
  return 0;
}
