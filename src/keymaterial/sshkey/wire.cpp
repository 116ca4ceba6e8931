/*
 * Every Reader read passes through bytes, which checks bounds and clears ok_ for good on a short
 * read; string and mpint read a u32 length and then that many bytes. Writer mirrors this: string
 * writes the length and then the bytes, and mpint writes the smallest non-negative big-endian
 * form.
 */
#include "keymaterial/sshkey/wire.h"

namespace corv::keymaterial::sshkey {

std::uint32_t Reader::u32() {
  auto b = bytes(4);
  // On a short read ok_ is already false, and 0 is only a placeholder.
  if (b.size() != 4) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::span<const std::uint8_t> Reader::bytes(std::size_t n) {
  // Comparing n with size - pos_ avoids the overflow pos_ + n could cause; pos_ never passes
  // data_.size().
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::span<const std::uint8_t> Reader::string() {
  const std::uint32_t n = u32();
  if (!ok_) return {};
  // A length larger than what remains, up to 2^32 - 1, fails in bytes rather than reading past the
  // end.
  return bytes(n);
}

std::span<const std::uint8_t> Reader::mpint() {
  auto s = string();
  if (!ok_) return {};
  // A set top bit would mean a negative number in SSH's two's-complement mpint, so it poisons the
  // reader.
  if (!s.empty() && (s[0] & 0x80) != 0) {
    ok_ = false;
    return {};
  }
  while (!s.empty() && s[0] == 0) s = s.subspan(1);
  return s;
}

void Writer::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out_.append(b);
}

void Writer::string(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  out_.append(b);
}

bool Writer::mpint(const BIGNUM* bn) {
  if (BN_is_negative(bn)) return false;
  const int n = BN_num_bytes(bn);
  // A leading zero keeps a number whose top bit is set from reading as negative.
  const bool pad = n > 0 && BN_num_bits(bn) % 8 == 0;
  const std::size_t len = static_cast<std::size_t>(n) + (pad ? 1 : 0);
  u32(static_cast<std::uint32_t>(len));
  const std::size_t at = out_.size();
  // The buffer grows first so BN_bn2bin can write the magnitude straight into it, after the pad
  // byte if there is one.
  out_.resize(at + len);
  if (pad) out_[at] = 0;
  if (n > 0) BN_bn2bin(bn, out_.data() + at + (pad ? 1 : 0));
  return true;
}

}  // namespace corv::keymaterial::sshkey
