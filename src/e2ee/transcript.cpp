#include "e2ee/transcript.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstring>

namespace corv::e2ee {

bool equalBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool allZero(ByteView b) {
  std::uint8_t acc = 0;
  for (auto c : b) acc = static_cast<std::uint8_t>(acc | c);
  return acc == 0;
}

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

namespace {

void putElement(Bytes& out, std::string_view e) {
  putU32(out, static_cast<std::uint32_t>(e.size()));
  out.insert(out.end(), e.begin(), e.end());
}

}  // namespace

Bytes bind(std::string_view lbl, std::span<const std::string_view> elements) {
  std::size_t total = 4 + lbl.size();
  for (auto e : elements) total += 4 + e.size();
  Bytes out;
  out.reserve(total);
  putElement(out, lbl);
  for (auto e : elements) putElement(out, e);
  return out;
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

ByteView LpCursor::take(std::size_t n) {
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return {};
  }
  auto v = buf_.subspan(off_, n);
  off_ += n;
  return v;
}

ByteView LpCursor::element(std::size_t max) {
  if (!ok_) return {};
  if (remaining() < 4) {
    ok_ = false;
    return {};
  }
  const auto* p = buf_.data() + off_;
  std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (n > max || n > remaining() - 4) {
    ok_ = false;
    return {};
  }
  off_ += 4;
  return take(n);
}

std::string LpCursor::text(std::size_t max) { return std::string(chars(element(max))); }

std::uint8_t LpCursor::u8() {
  auto v = take(1);
  return v.empty() ? 0 : v[0];
}

std::uint16_t LpCursor::u16() {
  auto v = take(2);
  return v.empty() ? 0 : static_cast<std::uint16_t>((v[0] << 8) | v[1]);
}

std::uint32_t LpCursor::u32() {
  auto v = take(4);
  if (v.empty()) return 0;
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
         std::uint32_t{v[3]};
}

ByteView LpCursor::raw(std::size_t n) { return take(n); }

bool canonicalID(std::string_view value, std::string_view prefix) {
  if (value.size() != prefix.size() + 33) return false;
  if (value.substr(0, prefix.size()) != prefix || value[prefix.size()] != '_') return false;
  for (char c : value.substr(prefix.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::optional<std::uint64_t> canonicalUint(std::string_view text, std::uint64_t max) {
  if (text.empty() || text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (v == 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace corv::e2ee
