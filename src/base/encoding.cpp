/*
 * Converts bytes to and from padded base64 text, and encodes them as lower-case hex or unpadded
 * base32. Both decoders return an error Result instead of bytes on any malformed input. The base64
 * encoder and decoder share one alphabet: the decoder looks each character up in a reverse table
 * built from it at compile time.
 */
#include "base/encoding.h"

#include <array>

namespace corv::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps every possible byte to its 6-bit value, or -1 if it is not in the alphabet, so the decoder
// rejects a bad character with a single lookup.
constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Every 3 input bytes become 4 characters, and a partial group is rounded up: 4 bytes reserve (6
  // / 3) * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two characters and "==": 0x4D gives 19 and 16, which is "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Unpadded input fails here; empty text passes and yields no bytes.
  if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // '=' is accepted only in the final quartet and only at its third or fourth position; a
      // non-pad character after a pad fails on the next check.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("illegal base64 data: misplaced padding");
      v[j] = kReverse[static_cast<unsigned char>(c)];
      if (v[j] < 0) return fail("illegal base64 data: invalid character");
    }
    if (pad == 1 && text[i + 3] != '=') return fail("illegal base64 data: misplaced padding");
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // One pad drops the quartet's last byte and two pads drop the last two.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Canonical form: the bits below the last byte must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      // For example "TR==" fails here: R is 17, which leaves 0x1000 in n's low 16 bits, while
      // "TQ==" leaves them zero.
      return fail("illegal base64 data: non-canonical padding bits");
    }
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Accepts digits in either case but always needs an even number of them.
Result<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  const auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nib(text[2 * i]);
    const int lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex: bad digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base32Encode(std::span<const std::uint8_t> data) {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // One character per 5 bits, rounded up.
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t b : data) {
    bits = (bits << 8) | b;
    held += 8;
    // held stays below 5 after this loop, so only the low held bits of bits are still needed; bits
    // shifted out at the top are already emitted.
    while (held >= 5) {
      held -= 5;
      out.push_back(kBase32[(bits >> held) & 31]);
    }
  }
  // Leftover bits are zero-filled on the right: a single 0xFF byte gives 31 and then 11100 (28),
  // which is "74".
  if (held > 0) out.push_back(kBase32[(bits << (5 - held)) & 31]);
  return out;
}

}  // namespace corv::base
