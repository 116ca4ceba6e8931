#include "api/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/text.h"

namespace corv::api {
namespace {

bool alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool unreserved(unsigned char c) {
  return alpha(c) || digit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

bool loopbackIP(std::string_view text) {
  // inet_pton would stop at a NUL and judge only what comes before it.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string host(text);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

base::Result<URLParts> parseURL(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return base::fail("parse " + std::string(text) + ": " + std::string(why));
  };
  const auto sep = text.find("://");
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
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      return fail("invalid character in host");
    }
  }
  if (std::ranges::any_of(rest, [](char c) { return control(static_cast<unsigned char>(c)); })) {
    return fail("invalid control character in URL");
  }
  u.authority = std::string(authority);
  rest.remove_prefix(authority.size());
  u.path = std::string(rest.substr(0, rest.find_first_of("?#")));

  std::string_view host = authority;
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
    if (const auto c = host.rfind(':'); c != std::string_view::npos) {
      hostname = host.substr(0, c);
      port = host.substr(c + 1);
    }
    if (hostname.find_first_of(" <>\"{}|\\^`[]") != std::string_view::npos) {
      return fail("invalid character in host");
    }
  }
  if (hostname.empty()) return fail("missing host");
  if (!std::ranges::all_of(port, [](char c) { return digit(static_cast<unsigned char>(c)); }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port");
  }
  u.hostname = std::string(hostname);
  u.port = std::string(port);
  return u;
}

std::string escapePathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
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

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size() && host[close + 1] != ':') return false;
    name = host.substr(1, close - 1);
  } else if (const auto c = host.find(':');
             c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    name = host.substr(0, c);  // host:port; more colons make a bare IPv6 literal
  }
  if (base::equalFoldASCII(name, "localhost")) return true;
  return loopbackIP(name);
}

}  // namespace corv::api
