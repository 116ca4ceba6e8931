#include "totp.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corv::testvault {

base::Result<std::string> totpCode(std::span<const std::uint8_t> seed, std::string_view algorithm,
                                   int digits, int period, std::int64_t unixSeconds) {
  const EVP_MD* md = nullptr;
  if (algorithm == "SHA1" || algorithm.empty()) {
    md = EVP_sha1();
  } else if (algorithm == "SHA256") {
    md = EVP_sha256();
  } else if (algorithm == "SHA512") {
    md = EVP_sha512();
  } else {
    return base::fail(fmt::format("totp: unknown algorithm {}", algorithm));
  }
  if (digits < 6 || digits > 8) return base::fail(fmt::format("totp: {} digits", digits));
  if (period <= 0) return base::fail(fmt::format("totp: period {}", period));
  if (unixSeconds < 0) return base::fail("totp: time before 1970");

  auto counter = static_cast<std::uint64_t>(unixSeconds / period);
  std::uint8_t msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(md, seed.data(), static_cast<int>(seed.size()), msg, sizeof msg, mac, &macLen) ==
      nullptr) {
    return base::fail("totp: hmac failed");
  }
  // Dynamic truncation (RFC 4226 section 5.3).
  unsigned offset = mac[macLen - 1] & 0x0fu;
  std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                      (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                      (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                      static_cast<std::uint32_t>(mac[offset + 3]);
  OPENSSL_cleanse(mac, sizeof mac);
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  return fmt::format("{:0{}}", bin % mod, digits);
}

base::Result<base::SecretBytes> base32Decode(std::string_view text) {
  base::SecretBytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return base::fail("base32: invalid character");
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  buffer = 0;
  return out;
}

}  // namespace corv::testvault
