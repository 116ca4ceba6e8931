// Strict UTF-8 decoding as Go's unicode/utf8 does it: surrogates, overlong
// forms and values past U+10FFFF are invalid and decode as U+FFFD, width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corv::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // bytes consumed; 0 only at end of input
  bool valid;
};

Rune decodeRune(std::string_view s, std::size_t pos);
void appendRune(std::string& out, char32_t r);
bool validUTF8(std::string_view s);

}  // namespace corv::base
