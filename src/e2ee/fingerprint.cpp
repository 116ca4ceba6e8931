/*
 * Turns a 32-byte public key into a short fingerprint that can be retyped, and compares typed
 * fingerprints. Fingerprint hashes the key, keeps 16 bytes, encodes them with crockfordEncode and
 * splits the text with group. SameFingerprint runs both inputs through crockfordNormalize before a
 * constant-time comparison.
 */
#include "e2ee/fingerprint.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <utf8proc.h>

#include "base/text.h"
#include "base/utf8.h"
#include "e2ee/primitives.h"

namespace corv::e2ee {

namespace {
// The alphabet leaves out I, L, O and U, which is why crockfordNormalize can map I, L and O onto
// digits.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}

std::string crockfordEncode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  unsigned acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kCrockford[(acc >> bits) & 0x1f]);
    }
    acc &= (1u << bits) - 1;
  }
  // A final partial group is padded on the right with zero bits. 16 bytes are 128 bits, which is
  // 25 full symbols plus 3 bits, so 26 symbols.
  if (bits > 0) out.push_back(kCrockford[(acc << (5 - bits)) & 0x1f]);
  return out;
}

std::string group(std::string_view text, std::size_t run) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += run) {
    if (i > 0) out.push_back('-');
    out.append(text.substr(i, run));
  }
  return out;
}

base::Result<std::string> Fingerprint(ByteView publicKey) {
  if (publicKey.size() != kKeySize) {
    return base::fail(
        fmt::format("e2ee: public key is {} bytes, want {}", publicKey.size(), kKeySize));
  }
  auto digest = sha256(publicKey);
  return group(crockfordEncode(view(digest).first(16)), 4);
}

std::string crockfordNormalize(std::string_view text) {
  text = base::trimSpace(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto r = base::decodeRune(text, pos);
    pos += r.width;
    // Invalid UTF-8 becomes the replacement rune instead of being dropped, so malformed bytes
    // cannot normalise away.
    char32_t c = r.valid ? r.value : base::kRuneError;
    c = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    if (base::isSpaceRune(c) || c == U'-' || c == U'\uFEFF') continue;
    if (c == U'I' || c == U'L') {
      out.push_back('1');
    } else if (c == U'O') {
      out.push_back('0');
    } else {
      base::appendRune(out, c);
    }
  }
  return out;
}

bool SameFingerprint(std::string_view a, std::string_view b) {
  const std::string na = crockfordNormalize(a);
  const std::string nb = crockfordNormalize(b);
  // Input that normalises to empty never matches. Lengths are checked first because CRYPTO_memcmp
  // compares a fixed count.
  return !na.empty() && na.size() == nb.size() &&
         CRYPTO_memcmp(na.data(), nb.data(), na.size()) == 0;
}

}  // namespace corv::e2ee
