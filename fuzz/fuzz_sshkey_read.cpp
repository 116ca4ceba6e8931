// The SSH key reader on arbitrary text, and on arbitrary OpenSSH key bodies
// (wrapped in a valid PEM frame so the fuzzer reaches the binary parser).
// The first byte picks the form and whether a passphrase is given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keymaterial/sshkey/pem.h"
#include "keymaterial/sshkey/sshkey.h"

using namespace corv::keymaterial::sshkey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view pass = (mode & 1) != 0 ? "fuzz" : "";
  if ((mode & 2) != 0) {
    auto text = encodePem("OPENSSH PRIVATE KEY", rest, 70);
    (void)parse(text.view(), pass);
  } else {
    (void)parse(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), pass);
  }
  return 0;
}
