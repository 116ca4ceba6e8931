// Text helpers with the exact behaviour of the formats users and scripts see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv::base {

// A double-quoted string with backslash escapes; printable Unicode is kept,
// invalid UTF-8 bytes become \xNN (the %q verb).
std::string quote(std::string_view s);

// s with its control characters (C0 including CR, LF and TAB, DEL, C1) and
// invalid UTF-8 bytes escaped as quote escapes them, without the quotes;
// everything else, backslashes and quotes included, is kept. For text from
// the server shown on a terminal: it can neither move the cursor nor break a
// line.
std::string escapeControls(std::string_view s);

// The word quoted for a POSIX shell: unchanged when it is non-empty and made
// only of ASCII letters, digits and ._@%+=:,/- ; otherwise single-quoted.
std::string shellWord(std::string_view word);

// Leading and trailing Unicode white space removed.
std::string_view trimSpace(std::string_view s);

bool isSpaceRune(char32_t r);

// Whether s holds an ASCII control character (C0 or DEL): such text must not
// go into a header line, where CR and LF would start another header.
bool hasControl(std::string_view s);

// ASCII-only case mapping, the same in every locale: bytes outside A-Z and
// a-z (UTF-8 included) pass unchanged.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// An unsigned decimal in its one canonical spelling (no sign, no leading
// zero, no blanks), not 0 and at most max.
std::optional<std::uint64_t> canonicalUint(std::string_view text, std::uint64_t max);

}  // namespace corv::base
