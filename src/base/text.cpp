#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace corv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Space is the only separator kept; controls, format, surrogate, private-use and unassigned runes
// and every other separator fall to default and are escaped.
bool isPrintRune(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Emits exactly digits lowercase nibbles, most significant first, zero-padded: v=0x7F with 2
// digits reads shifts 4 then 0 and gives 7f.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// The escape of a rune that is not printed as itself.
void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < U' ' || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so a bad lead byte
    // cannot swallow the valid rune after it.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.value;
    // Quote and backslash are handled before the printable test, since both are printable and
    // would otherwise end or corrupt the quoted text.
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isPrintRune(c)) {
      appendRune(out, c);
      continue;
    }
    appendEscaped(out, c);
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    // Only C0, DEL and C1 are escaped; other runes keep their original bytes rather than being
    // re-encoded.
    if (c < U' ' || (c >= 0x7F && c <= 0x9F)) {
      appendEscaped(out, c);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

std::string shellWord(std::string_view word) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._@%+=:,/-").find(c) != std::string_view::npos;
  };
  // An empty word is never plain, so it comes out as '' and still counts as one shell word.
  bool plain = !word.empty();
  for (char c : word) {
    if (!safe(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote closes the single-quoted run, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x80) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    if (!r.valid || !isSpaceRune(r.value)) break;
    start += r.width;
  }
  std::size_t end = s.size();
  // Each step back passes over at most three continuation bytes, the longest tail a valid rune
  // has.
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    Rune r = decodeRune(s, b);
    // Trimming stops at an invalid tail or when the decoded rune does not end exactly at end, so
    // stray trailing bytes are kept.
    if (!r.valid || b + r.width != end || !isSpaceRune(r.value)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes are tested, not runes, so C1 controls encoded in UTF-8 are not reported.
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::optional<std::uint64_t> canonicalUint(std::string_view text, std::uint64_t max) {
  // A leading zero is refused before parsing, which refuses "0" as well as padded forms such as
  // 007.
  if (text.empty() || text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be consumed: a trailing byte leaves ptr short, and a value past 64 bits
  // sets ec.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (v == 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace corv::base
