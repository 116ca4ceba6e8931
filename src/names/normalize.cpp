#include "names/normalize.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/utf8.h"

namespace corv::names {
namespace {

bool dropped(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

bool kept(char32_t c) {
  return c >= 0x20 && (c < 0x7F || c >= 0xA0) && c != 0x2028 && c != 0x2029;
}

}  // namespace

namespace detail {

std::string nfc(std::string_view text) {
  if (text.empty()) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // The input is valid UTF-8 by construction (pass one re-encodes every
  // character), so mapping cannot fail short of memory.
  if (n < 0 || out == nullptr) {
    std::free(out);
    return std::string(text);
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace detail

bool edge(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0xAD ||
         c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

std::string Normalize(std::string_view text) {
  // Pass one, as runes: an invalid byte is one U+FFFD.
  std::u32string runes;
  bool inRun = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto r = base::decodeRune(text, pos);
    pos += r.width;
    const char32_t c = r.valid ? r.value : base::kRuneError;
    if (dropped(c)) continue;  // does not end a run of controls
    if (kept(c)) {
      runes.push_back(c);
      inRun = false;
    } else if (!inRun) {
      runes.push_back(U' ');
      inRun = true;
    }
  }
  // Pass two: trim.
  std::size_t begin = 0;
  std::size_t end = runes.size();
  while (begin < end && edge(runes[begin])) ++begin;
  while (end > begin && edge(runes[end - 1])) --end;
  std::string trimmed;
  for (std::size_t i = begin; i < end; ++i) base::appendRune(trimmed, runes[i]);
  // Pass three.
  return detail::nfc(trimmed);
}

}  // namespace corv::names
