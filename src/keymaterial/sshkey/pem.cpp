/*
 * Finds the first PEM block in a text, checks that its BEGIN and END lines name the same type,
 * collects its RFC 1421 headers and base64-decodes its body into wiping memory; encodePem builds a
 * block the other way. The PemBlock that soleBlock returns keeps a view of the caller's text in
 * its text field, so it is valid only while that text lives. Copies of the decoded and the encoded
 * bytes made along the way are wiped before returning.
 */
#include "keymaterial/sshkey/pem.h"

#include "base/encoding.h"
#include "base/text.h"

namespace corv::keymaterial::sshkey {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (!isBlank(c)) return false;
  }
  return true;
}

// The line starting at pos (without its newline) and the position after it.
std::pair<std::string_view, std::size_t> lineAt(std::string_view s, std::size_t pos) {
  const std::size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return {s.substr(pos), s.size()};
  return {s.substr(pos, nl - pos), nl + 1};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PemBlock> soleBlock(std::string_view text) {
  std::size_t start = 0;
  if (!text.starts_with(kBegin)) {
    // The search is for a newline followed by "-----BEGIN ", so a BEGIN marker in the middle of a
    // line is never taken; start lands just past that newline.
    const std::size_t at = text.find(std::string("\n").append(kBegin));
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  auto [beginLine, pos] = lineAt(text, start);
  beginLine.remove_prefix(kBegin.size());
  // close == 0 rejects an empty type such as "-----BEGIN -----", and anything other than blanks
  // after the closing dashes rejects the line.
  const std::size_t close = beginLine.find(kDashes);
  if (close == std::string_view::npos || close == 0 ||
      !onlyBlanks(beginLine.substr(close + kDashes.size()))) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(beginLine.substr(0, close));

  // Headers run until the first line without a colon.
  while (pos < text.size()) {
    auto [line, next] = lineAt(text, pos);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                               std::string(trimBlanks(line.substr(colon + 1))));
    pos = next;
  }

  const std::string endLine = std::string("\n").append(kEnd).append(block.type).append(kDashes);
  // Searching from pos - 1 lets the newline that ends the last header or BEGIN line serve as the
  // END line's leading newline, which allows an empty body. Only the first END line is checked,
  // and a mismatched type rejects the block.
  std::size_t endAt = text.find(std::string("\n").append(kEnd), pos == 0 ? 0 : pos - 1);
  if (endAt == std::string_view::npos || text.compare(endAt, endLine.size(), endLine) != 0) {
    return std::nullopt;
  }
  // With an empty body endAt is pos - 1, so the guard gives a length of 0.
  const std::string_view body = text.substr(pos, endAt >= pos ? endAt - pos : 0);
  auto [endRest, after] = lineAt(text, endAt + 1);
  // endRest starts after the newline that endLine begins with, hence the - 1; only blanks may
  // follow the END line's closing dashes.
  if (!onlyBlanks(endRest.substr(endLine.size() - 1))) return std::nullopt;
  // Text before the block is allowed, but anything after its END line other than white space
  // rejects it.
  if (!base::trimSpace(text.substr(after)).empty()) return std::nullopt;

  // Every blank, including line breaks, is dropped before decoding, and this copy of the base64
  // text lives in wiping memory.
  base::SecretBytes compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (!isBlank(c)) compact.push_back(static_cast<std::uint8_t>(c));
  }
  auto decoded = base::base64Decode(compact.view());
  if (!decoded) return std::nullopt;
  block.body = base::SecretBytes(std::span<const std::uint8_t>(*decoded));
  base::wipe(decoded->data(), decoded->size());
  block.text = text.substr(start, after - start);
  return block;
}

// Example: a 100-byte body gives 136 base64 characters, which at width 64 become lines of 64, 64
// and 8. The extra 40 bytes of reserve cover the dashes, markers and newlines around the type.
base::SecretBytes encodePem(std::string_view type, std::span<const std::uint8_t> body,
                            std::size_t width) {
  std::string b64 = base::base64Encode(body);
  base::SecretBytes out;
  out.reserve(b64.size() + b64.size() / width + 2 * type.size() + 40);
  auto put = [&out](std::string_view s) {
    out.append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  put(kBegin);
  put(type);
  put("-----\n");
  for (std::size_t i = 0; i < b64.size(); i += width) {
    put(std::string_view(b64).substr(i, width));
    put("\n");
  }
  put(kEnd);
  put(type);
  put("-----\n");
  base::wipe(b64.data(), b64.size());
  return out;
}

}  // namespace corv::keymaterial::sshkey
