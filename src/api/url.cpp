#include "api/url.h"

#include <cctype>

namespace corv::api {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

}  // namespace

base::Result<URLParts> parseURL(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::fail("parse " + std::string(text) + ": not an absolute URL");
  }
  URLParts u;
  for (char c : text.substr(0, sep)) {
    const auto uc = static_cast<unsigned char>(c);
    if (std::isalnum(uc) == 0 && c != '+' && c != '-' && c != '.') {
      return base::fail("parse " + std::string(text) + ": invalid scheme");
    }
    u.scheme.push_back(static_cast<char>(std::tolower(uc)));
  }
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  u.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  const auto at = u.authority.rfind('@');
  u.host = at == std::string::npos ? u.authority : u.authority.substr(at + 1);
  if (u.host.empty()) return base::fail("parse " + std::string(text) + ": missing host");
  for (char c : u.authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      return base::fail("parse " + std::string(text) + ": invalid character in host");
    }
  }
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

}  // namespace corv::api
