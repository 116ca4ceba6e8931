/*
 * Mints Secret ids from 20 bytes drawn from a RandomSource, lower-case base32 after "sec_". The
 * default source is the system's cryptographic generator.
 */
#include "cli/write/ids.h"

#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "e2ee/primitives.h"

namespace corv::cli {

base::Status systemRandom(std::span<std::uint8_t> out) {
  return e2ee::randomBytes(out.data(), out.size());
}

base::Result<std::string> mintWriteSecretID(const RandomSource& random) {
  std::array<std::uint8_t, 20> raw{};
  if (auto st = random(raw); !st) return base::fail(st.error());
  return "sec_" + base::asciiLower(base::base32Encode(raw));
}

}  // namespace corv::cli
