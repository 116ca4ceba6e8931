// Identifiers a write mints on this machine before the service sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace corv::cli {

// Fills the buffer with cryptographically random bytes. Writes take it as a
// parameter so tests can count and script the draws.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// The system's cryptographic random source.
base::Status systemRandom(std::span<std::uint8_t> out);

// A new Secret id: "sec_" and 20 random bytes in lower-case base32 without
// padding (32 characters), so it is canonical by construction.
base::Result<std::string> mintWriteSecretID(const RandomSource& random = systemRandom);

}  // namespace corv::cli
