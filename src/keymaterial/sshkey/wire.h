// The SSH wire encoding (RFC 4251 §5): big-endian uint32, length-prefixed
// strings and mpints. The reader is a bounds-checked cursor: a short or
// malformed read poisons it, and every later read fails, so callers check
// once at the end (ok() and, where the input must be used up, done()).
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secret.h"

namespace corv::keymaterial::sshkey {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint32_t u32();
  std::span<const std::uint8_t> bytes(std::size_t n);
  std::span<const std::uint8_t> string();
  std::string_view text() {
    auto s = string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  // A non-negative mpint; leading zero bytes are dropped, as OpenSSH does.
  std::span<const std::uint8_t> mpint();

  std::span<const std::uint8_t> rest() const { return data_.subspan(ok_ ? pos_ : data_.size()); }
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to a wiping buffer: everything written here may be key material.
class Writer {
 public:
  void u32(std::uint32_t v);
  void raw(std::span<const std::uint8_t> b) { out_.append(b); }
  void string(std::span<const std::uint8_t> b);
  void string(std::string_view s) {
    string(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Fails (returns false) for a negative number.
  bool mpint(const BIGNUM* bn);

  base::SecretBytes& buffer() { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  base::SecretBytes out_;
};

}  // namespace corv::keymaterial::sshkey
