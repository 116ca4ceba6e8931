// RFC 6238 time-based one-time passwords, computed from a stored seed the
// way the service answers "totp" Secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace corv::testvault {

// The code for the time step holding unixSeconds. Algorithm "SHA1" (the
// default of authenticator apps), "SHA256" or "SHA512"; 6 to 8 digits.
base::Result<std::string> totpCode(std::span<const std::uint8_t> seed, std::string_view algorithm,
                                   int digits, int period, std::int64_t unixSeconds);

// RFC 4648 base32 as authenticator seeds are written: case-insensitive,
// padding and spaces optional.
base::Result<base::SecretBytes> base32Decode(std::string_view text);

}  // namespace corv::testvault
