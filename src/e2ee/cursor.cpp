/*
 * Implements LpCursor's bounds-checked reads: every read goes through take, which fails stickily,
 * and prefixed reads a big-endian length, checks it against both the caller's maximum and the
 * bytes left after the prefix, and only then advances.
 */
#include "e2ee/cursor.h"

namespace corv::e2ee {

namespace {

// Folds bytes most significant first, so {0x01, 0x02} gives 258. An empty view, as a failed take
// returns, gives 0.
std::uint32_t bigEndian(ByteView b) {
  std::uint32_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

ByteView LpCursor::take(std::size_t n) {
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return {};
  }
  auto v = buf_.subspan(off_, n);
  off_ += n;
  return v;
}

ByteView LpCursor::prefixed(std::size_t width, std::size_t max) {
  if (!ok_) return {};
  if (remaining() < width) {
    ok_ = false;
    return {};
  }
  const std::size_t n = bigEndian(buf_.subspan(off_, width));
  if (n > max || n > remaining() - width) {
    ok_ = false;
    return {};
  }
  off_ += width;
  return take(n);
}

ByteView LpCursor::element(std::size_t max) {
  return prefixed(4, max);
}

ByteView LpCursor::u16Prefixed(std::size_t max) {
  return prefixed(2, max);
}

std::string LpCursor::text(std::size_t max) {
  return std::string(chars(element(max)));
}

std::uint8_t LpCursor::u8() {
  auto v = take(1);
  return v.empty() ? 0 : v[0];
}

std::uint16_t LpCursor::u16() {
  return static_cast<std::uint16_t>(bigEndian(take(2)));
}

std::uint32_t LpCursor::u32() {
  return bigEndian(take(4));
}

ByteView LpCursor::raw(std::size_t n) {
  return take(n);
}

}  // namespace corv::e2ee
