// The URL reader decides where the token goes and whether plain http is
// allowed: whatever it accepts must be well formed, and nothing but a
// loopback literal or "localhost" may pass as loopback.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/url.h"
#include "base/text.h"

namespace {

bool onlyIPLiteralChars(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (corv::api::isLoopbackHost(text)) {
    // The name without brackets or a port.
    std::string_view name = text;
    if (name.starts_with("[")) {
      name = name.substr(1, name.find(']') - 1);
    } else if (name.find(':') == name.rfind(':')) {
      name = name.substr(0, name.find(':'));
    }
    if (!corv::base::equalFoldASCII(name, "localhost") && !onlyIPLiteralChars(name)) {
      __builtin_trap();
    }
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
