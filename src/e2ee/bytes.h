// Byte-string vocabulary of the cryptographic layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv::e2ee {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::string_view chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) {
  auto v = bytesOf(s);
  return Bytes(v.begin(), v.end());
}

// Constant-time equality; different lengths are simply unequal.
bool equalBytes(ByteView a, ByteView b);

// True when every byte is zero (an unset key).
bool allZero(ByteView b);

}  // namespace corv::e2ee
