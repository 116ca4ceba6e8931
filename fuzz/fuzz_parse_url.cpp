// The URL reader decides where the token goes and whether plain http is
// allowed: whatever it accepts must be well formed, and nothing but a
// spelling the loopback reading maps to a loopback address may pass as loopback.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/url.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (corv::api::isLoopbackHost(text)) {
    // Whatever spelling passes as loopback is connected to a loopback address.
    const auto addr = corv::api::loopbackAddress(text);
    if (!addr) __builtin_trap();
  }
  auto u = corv::api::parseURL(text);
  if (!u) return 0;
  if (u->scheme.empty() || u->hostname.empty() || u->port.size() > 5) __builtin_trap();
  if (u->scheme != corv::base::asciiLower(u->scheme)) __builtin_trap();
  if (!u->authority.ends_with(u->host)) __builtin_trap();
  if (u->host.find(u->hostname) == std::string::npos) __builtin_trap();
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
  if (corv::api::originOf(text).empty()) __builtin_trap();
  return 0;
}
