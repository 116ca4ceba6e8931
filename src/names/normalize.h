// The one normalisation every name an agent creates passes before it is
// compared, sent or signed, so that what the owner sees is what was signed.
#pragma once

#include <string>
#include <string_view>

namespace corv::names {

// Drops bidirectional controls and tag characters, turns each run of other
// control characters into one space, trims edge() characters at both ends,
// then applies NFC. Invalid UTF-8 bytes count as U+FFFD. Total.
std::string Normalize(std::string_view text);

// Whether a character is trimmed at either end of a name.
bool edge(char32_t c);

namespace detail {
// The last pass alone: NFC of valid UTF-8.
std::string nfc(std::string_view text);
}  // namespace detail

}  // namespace corv::names
