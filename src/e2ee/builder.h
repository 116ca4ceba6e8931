// Writer of the binary formats, the counterpart of LpCursor: fixed-width
// big-endian integers, raw bytes, and length-prefixed sections whose length
// the builder fills in once their content is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

// A section longer than its maximum (or than its prefix can count) poisons
// the builder: later writes are ignored and finish() yields nothing, so an
// encoder checks once at the end. The scratch buffer wipes itself as it grows
// and when it goes, so key material built here (HPKE's labelled inputs)
// leaves no copy behind; what finish returns is allocated once at its final
// size.
class LpBuilder {
 public:
  LpBuilder& u8(std::uint8_t v);
  LpBuilder& u16(std::uint16_t v);
  LpBuilder& u32(std::uint32_t v);
  LpBuilder& bytes(ByteView b);
  LpBuilder& bytes(std::string_view s) { return bytes(bytesOf(s)); }
  // One transcript element: its 32-bit length, then the bytes.
  LpBuilder& element(ByteView b);
  LpBuilder& element(std::string_view s) { return element(bytesOf(s)); }

  // A section of at most max bytes, written by fill(*this) (which may open
  // sections of its own), behind its length as 16 or 32 bits.
  template <typename Fill>
  LpBuilder& u16Prefixed(std::size_t max, Fill&& fill) {
    return prefixed(2, max, fill);
  }
  template <typename Fill>
  LpBuilder& u32Prefixed(std::size_t max, Fill&& fill) {
    return prefixed(4, max, fill);
  }

  bool ok() const { return ok_; }
  std::size_t size() const { return buf_.size(); }
  std::optional<Bytes> finish() const;
  std::optional<base::SecretBytes> finishSecret() const;

 private:
  template <typename Fill>
  LpBuilder& prefixed(std::size_t width, std::size_t max, Fill& fill) {
    const std::size_t start = open(width);
    if (ok_) fill(*this);
    close(start, width, max);
    return *this;
  }
  LpBuilder& integer(std::size_t width, std::uint64_t v);
  // Reserves the prefix; returns where it starts.
  std::size_t open(std::size_t width);
  // Writes the prefix over the reserved bytes, or poisons.
  void close(std::size_t start, std::size_t width, std::size_t max);

  std::vector<std::uint8_t, base::WipingAllocator<std::uint8_t>> buf_;
  bool ok_ = true;
};

}  // namespace corv::e2ee
