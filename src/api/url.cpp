/*
 * Parses absolute URLs into the fields of URLParts, escapes path segments and query values, and
 * decides whether a host names this machine. parseURL splits scheme, authority, host, hostname,
 * port and path with string_view scans, and originOf is built on it. loopbackAddress does its own
 * host:port split and decodes percent escapes with percentDecoded. It then tests IPv6 with
 * inet_pton and IPv4 with inetAton and returns a normalized address. The helpers in the anonymous
 * namespace are byte tests and decoders shared by these functions.
 */
#include "api/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace corv::api {
namespace {

// ASCII-only byte classes. Taking unsigned char keeps bytes above 0x7F from comparing as negative
// values.
bool alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// The RFC 3986 unreserved set. Both escapers copy these bytes unchanged.
bool unreserved(unsigned char c) {
  return alpha(c) || digit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Appends "%XY" in upper-case hex, high nibble first: '/' (0x2F) becomes "%2F".
void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// -1 marks a non-hex character. inetAton also uses this for decimal and octal digits and then
// rejects any value at or above the base.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, or nullopt for a malformed escape or a decoded
// control character (which no resolver would take as part of a name).
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%', so "%4" or a trailing "%" fails instead of being
      // copied.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // This runs after decoding, so "%0A" and "%20" fail just as a raw newline or space does.
    if (control(static_cast<unsigned char>(c)) || c == ' ') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// An IPv4 address as inet_aton reads it: one to four parts, each decimal,
// hexadecimal after "0x" or octal after "0", the last filling the bytes left.
// Unlike inet_aton, nothing may follow the address.
std::optional<std::uint32_t> inetAton(std::string_view s) {
  // Holds up to four parts. Each is capped at 0xFFFFFFFF while it is read, so the 64-bit
  // accumulator cannot overflow.
  std::uint64_t parts[4] = {};
  std::size_t n = 0;
  std::size_t i = 0;
  while (true) {
    // This also catches a fifth part and an empty part after a trailing dot, so "127." fails.
    if (n == 4 || i >= s.size()) return std::nullopt;
    unsigned base = 10;
    // The prefix picks the base. A lone "0" is read as octal and counts as its own digit, so "0"
    // is 0.
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (s[i] == '0') {
      base = 8;
    }
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] != '.'; ++i, ++digits) {
      const int d = hexValue(s[i]);
      // hexValue accepts letters, so this base check is what rejects "1a" in decimal or "8" in
      // octal.
      if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
      v = v * base + static_cast<unsigned>(d);
      if (v > 0xFFFFFFFFULL) return std::nullopt;
    }
    if (digits == 0 && base != 16) return std::nullopt;  // "0x" alone is 0 to inet_aton
    parts[n++] = v;
    if (i == s.size()) break;
    ++i;  // the dot
  }
  std::uint64_t addr = 0;
  // Every part except the last is one byte, placed from the top: in "127.1", 127 goes into bits
  // 24-31.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    addr |= parts[k] << (8 * (3 - k));
  }
  // The last part fills the bytes that remain. With n = 2 it may be up to 0xFFFFFF, so "127.1"
  // gives 0x7F000001; with n = 1 it is the whole address, as in "2130706433".
  const std::uint64_t lastMax = 0xFFFFFFFFULL >> (8 * (n - 1));
  if (parts[n - 1] > lastMax) return std::nullopt;
  return static_cast<std::uint32_t>(addr | parts[n - 1]);
}

}  // namespace

base::Result<URLParts> parseURL(std::string_view text) {
  // Every error message repeats the whole input after "parse ".
  const auto fail = [&](std::string_view why) {
    return base::fail("parse " + std::string(text) + ": " + std::string(why));
  };
  const auto sep = text.find("://");
  // sep == 0 rejects "://x". The loop below requires a letter first, then letters, digits, '+',
  // '-' or '.', and stores the scheme in lower case.
  if (sep == std::string_view::npos || sep == 0) return fail("not an absolute URL");
  URLParts u;
  for (char c : text.substr(0, sep)) {
    const auto uc = static_cast<unsigned char>(c);
    const bool ok =
        u.scheme.empty() ? alpha(uc) : alpha(uc) || digit(uc) || c == '+' || c == '-' || c == '.';
    if (!ok) return fail("invalid scheme");
    u.scheme.push_back(base::asciiLower(c));
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority runs to the first '/', '?' or '#', or to the end of the text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    // Space and DEL are refused only in the authority. The path may hold a space but no control
    // character, which the next check enforces.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      return fail("invalid character in host");
    }
  }
  if (std::ranges::any_of(rest, [](char c) { return control(static_cast<unsigned char>(c)); })) {
    return fail("invalid control character in URL");
  }
  u.authority = std::string(authority);
  rest.remove_prefix(authority.size());
  // The path stops at '?' or '#'. The query and fragment are not kept anywhere.
  u.path = std::string(rest.substr(0, rest.find_first_of("?#")));

  std::string_view host = authority;
  // rfind means everything up to the last '@' is userinfo: "a@b@host" gives host "host".
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  u.host = std::string(host);
  std::string_view hostname = host;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    hostname = host.substr(1, close - 1);
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port");
      port = after.substr(1);
    }
    if (hostname.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      return fail("invalid character in host");
    }
  } else {
    // Without brackets, the last ':' starts the port, so "host:" leaves an empty port, which is
    // accepted.
    if (const auto c = host.rfind(':'); c != std::string_view::npos) {
      hostname = host.substr(0, c);
      port = host.substr(c + 1);
    }
    if (hostname.find_first_of(" <>\"{}|\\^`[]") != std::string_view::npos) {
      return fail("invalid character in host");
    }
  }
  if (hostname.empty()) return fail("missing host");
  // The digit and length tests come first in the ||, so stoul sees at most five digits and cannot
  // throw. "65536" fails and "" passes.
  if (!std::ranges::all_of(port, [](char c) { return digit(static_cast<unsigned char>(c)); }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port");
  }
  u.hostname = std::string(hostname);
  u.port = std::string(port);
  return u;
}

std::string escapePathSegment(std::string_view value) {
  // These are encoded so the value cannot be read as the current or parent directory.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: "a/b c" becomes "a%2Fb%20c", while "k=v@x" is copied unchanged.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view value) {
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string originOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return {};
  return u->scheme + "://" + u->host;
}

std::optional<std::string> loopbackAddress(std::string_view host) {
  std::string_view name = host;
  bool bracketed = false;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // After ']' there may be nothing or a ':'. The port digits themselves are not checked here.
    if (close + 1 < host.size() && host[close + 1] != ':') return std::nullopt;
    name = host.substr(1, close - 1);
    bracketed = true;
  } else if (const auto c = host.find(':');
             c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    name = host.substr(0, c);  // host:port; more colons make a bare IPv6 literal
  }
  // Decoding comes before the IPv6 test and the zone cut, so "%3A" counts as ':' and "%25" as '%'.
  auto decoded = percentDecoded(name);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string n = base::asciiLower(*decoded);

  // An unbracketed host with two or more colons arrives here whole, so it is read as IPv6.
  const bool v6 = bracketed || n.find(':') != std::string::npos;
  if (v6) {
    n = n.substr(0, n.find('%'));  // a zone names an interface, not another host
    in6_addr a{};
    if (inet_pton(AF_INET6, n.c_str(), &a) != 1) return std::nullopt;
    // Accepts ::1 and ::ffff:127.x.y.z. Byte 12 of a v4-mapped address is the first byte of the
    // embedded IPv4 address.
    if (!IN6_IS_ADDR_LOOPBACK(&a) && !(IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127)) {
      return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop writes the compressed form, so "[0:0:0:0:0:0:0:1]" returns "[::1]".
    if (inet_ntop(AF_INET6, &a, text, sizeof(text)) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  // Only one dot is dropped and "." alone is kept, so "localhost." is loopback but "localhost.."
  // is not.
  if (n.size() > 1 && n.back() == '.') n.pop_back();  // the root, as a resolver reads it
  if (n == "localhost" || n.ends_with(".localhost")) return std::string("localhost");
  const auto v4 = inetAton(n);
  if (!v4 || (*v4 >> 24) != 127) return std::nullopt;
  std::string dotted;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!dotted.empty()) dotted.push_back('.');
    dotted += std::to_string((*v4 >> shift) & 0xFFU);
  }
  return dotted;
}

bool isLoopbackHost(std::string_view host) {
  // The same test, without returning the address.
  return loopbackAddress(host).has_value();
}

}  // namespace corv::api
