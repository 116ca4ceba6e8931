// Reader of the binary formats: length-prefixed elements and fixed-width
// big-endian integers, every read bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "e2ee/bytes.h"

namespace corv::e2ee {

// The first short or oversized read clears ok() and every later read yields
// empty/zero, so a parser may read every field and test once, then check
// done().
class LpCursor {
 public:
  explicit LpCursor(ByteView buf) : buf_(buf) {}

  // One transcript element (32-bit length, then the bytes) of at most max
  // bytes. On failure the offset does not move.
  std::string text(std::size_t max);
  // The same element as a view into the buffer (empty on failure).
  ByteView element(std::size_t max);
  // A section behind a 16-bit length, of at most max bytes; on failure the
  // offset does not move.
  ByteView u16Prefixed(std::size_t max);
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  // Exactly n raw bytes (a view into the buffer).
  ByteView raw(std::size_t n);

  bool ok() const { return ok_; }
  std::size_t offset() const { return off_; }
  std::size_t remaining() const { return buf_.size() - off_; }
  // Everything read, nothing left over, no failure.
  bool done() const { return ok_ && off_ == buf_.size(); }

 private:
  ByteView take(std::size_t n);
  ByteView prefixed(std::size_t width, std::size_t max);

  ByteView buf_;
  std::size_t off_ = 0;
  bool ok_ = true;
};

}  // namespace corv::e2ee
