#include "e2ee/transcript.h"

#include <openssl/crypto.h>

#include <charconv>
#include <stdexcept>

#include "e2ee/builder.h"

namespace corv::e2ee {

bool equalBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool allZero(ByteView b) {
  std::uint8_t acc = 0;
  for (auto c : b) acc = static_cast<std::uint8_t>(acc | c);
  return acc == 0;
}

Bytes bind(std::string_view lbl, std::span<const std::string_view> elements) {
  LpBuilder b;
  b.element(lbl);
  for (auto e : elements) b.element(e);
  auto out = b.finish();
  // Only an element of 4 GiB or more has no 32-bit length.
  if (!out) throw std::length_error("e2ee: transcript element too long");
  return std::move(*out);
}

Bytes bind(std::string_view lbl, std::initializer_list<std::string_view> elements) {
  return bind(lbl, std::span<const std::string_view>(elements.begin(), elements.size()));
}

std::string decimal(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string decimal(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool canonicalID(std::string_view value, std::string_view prefix) {
  if (value.size() != prefix.size() + 33) return false;
  if (value.substr(0, prefix.size()) != prefix || value[prefix.size()] != '_') return false;
  for (char c : value.substr(prefix.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace corv::e2ee
