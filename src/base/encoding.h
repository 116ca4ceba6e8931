// Standard base64 (RFC 4648, with padding), strict: only the canonical
// encoding of some byte string decodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corv::base {

std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);
Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

std::string hexEncode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> hexDecode(std::string_view text);

// RFC 4648 base32, standard alphabet in upper case, without padding.
std::string base32Encode(std::span<const std::uint8_t> data);

}  // namespace corv::base
