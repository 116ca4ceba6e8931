/*
 * Implements LpBuilder's writes. Integers go out big-endian, raw bytes are appended as they are,
 * and a prefixed section reserves its length bytes in open, lets the caller write its content,
 * then fills in the length in close. Once ok_ is false, every write is skipped and finish returns
 * nothing.
 */
#include "e2ee/builder.h"

#include <limits>

namespace corv::e2ee {

namespace {

// Fills from the last byte back to the first, shifting v on each step, and drops bits above the
// width. Example: width 2 and 0x0102 give 0x01 0x02.
void putBigEndian(std::uint8_t* out, std::size_t width, std::uint64_t v) {
  for (std::size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

LpBuilder& LpBuilder::u8(std::uint8_t v) {
  if (ok_) buf_.push_back(v);
  return *this;
}

LpBuilder& LpBuilder::u16(std::uint16_t v) {
  return integer(2, v);
}

LpBuilder& LpBuilder::u32(std::uint32_t v) {
  return integer(4, v);
}

LpBuilder& LpBuilder::integer(std::size_t width, std::uint64_t v) {
  if (!ok_) return *this;
  const std::size_t at = buf_.size();
  buf_.resize(at + width);
  putBigEndian(buf_.data() + at, width, v);
  return *this;
}

LpBuilder& LpBuilder::bytes(ByteView b) {
  if (ok_) buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

// The maximum is the full 32-bit range, so only the prefix itself limits an element.
LpBuilder& LpBuilder::element(ByteView b) {
  return u32Prefixed(std::numeric_limits<std::uint32_t>::max(), [b](LpBuilder& e) { e.bytes(b); });
}

std::size_t LpBuilder::open(std::size_t width) {
  const std::size_t start = buf_.size();
  if (ok_) buf_.resize(start + width);
  return start;
}

// n counts the bytes written after the prefix. Example: under a 2-byte prefix the range is 65535,
// so a 70000-byte section poisons the builder.
void LpBuilder::close(std::size_t start, std::size_t width, std::size_t max) {
  if (!ok_) return;
  const std::size_t n = buf_.size() - start - width;
  const std::uint64_t range = (std::uint64_t{1} << (8 * width)) - 1;
  if (n > max || n > range) {
    ok_ = false;
    return;
  }
  putBigEndian(buf_.data() + start, width, n);
}

std::optional<Bytes> LpBuilder::finish() const {
  if (!ok_) return std::nullopt;
  return Bytes(buf_.begin(), buf_.end());
}

std::optional<base::SecretBytes> LpBuilder::finishSecret() const {
  if (!ok_) return std::nullopt;
  return base::SecretBytes(std::span<const std::uint8_t>(buf_.data(), buf_.size()));
}

}  // namespace corv::e2ee
