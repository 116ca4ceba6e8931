/*
 * Strict UTF-8 codec: decodeRune classifies the lead byte and checks each continuation byte,
 * validUTF8 walks a string with it, and appendRune encodes the reverse way. An invalid sequence
 * reports width 1, so callers resynchronise at the next byte.
 */
#include "base/utf8.h"

namespace corv::base {

Rune decodeRune(std::string_view s, std::size_t pos) {
  // Width 0 is returned only here, marking that no input is left.
  if (pos >= s.size()) return {kRuneError, 0, false};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{kRuneError, 1, false};
  const auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 lead bytes are excluded because they could only encode values below U+0080.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1Fu) << 6) | (b(1) & 0x3Fu)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // Lead bytes E0 and F0 need a raised second byte, otherwise the value would fit in fewer
    // bytes.
    if (c0 == 0xE0 && b(1) < 0xA0) return bad;  // overlong
    // ED with a second byte from A0 up would encode U+D800 to U+DFFF.
    if (c0 == 0xED && b(1) > 0x9F) return bad;  // surrogates
    return {static_cast<char32_t>(((c0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)), 3,
            true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    if (c0 == 0xF0 && b(1) < 0x90) return bad;  // overlong
    if (c0 == 0xF4 && b(1) > 0x8F) return bad;  // past U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) |
                                  ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu)),
            4, true};
  }
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  // Values that cannot be encoded are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

}  // namespace corv::base
