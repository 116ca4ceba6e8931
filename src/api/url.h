// The one reading of URLs: the configured server URL, the API-origin pin and
// every request URL go through parseURL, so that the endpoint check, the pin
// and the transport agree on where a request goes. Also escaping of path
// segments and query values, and the loopback test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::api {

struct URLParts {
  std::string scheme;     // lower case, e.g. "https"
  std::string authority;  // [userinfo@]host[:port], as written
  std::string host;       // host[:port], without userinfo, brackets kept
  std::string hostname;   // host without brackets and port, as written
  std::string port;       // digits, possibly empty
  std::string path;       // escaped form, as written ("" when none)
};

// Accepts only absolute URLs: scheme "://" [userinfo "@"] host [":" port]
// [path] [query] [fragment], with a non-empty host, a port of at most 65535,
// and no control character anywhere. A query or fragment is dropped.
base::Result<URLParts> parseURL(std::string_view text);

// The value as one path segment: everything outside the unreserved set and
// "$&+:=@" is percent-encoded, "/" included. The segments "." and ".." are
// encoded too, so a value can never step out of its place in the path.
std::string escapePathSegment(std::string_view value);

// The value for a query string (form encoding: a space becomes "+").
std::string escapeQuery(std::string_view value);

// scheme://host[:port] of a URL, or "" when it does not parse.
std::string originOf(std::string_view url);

// Where a URL's host (brackets and a port allowed) leads when it is this
// machine, read as the resolver and libcurl read it: percent escapes decoded,
// case ignored, one trailing dot dropped. Loopback is "localhost" or any name
// under it ("localhost" returned), an IPv4 address in 127.0.0.0/8 in any form
// inet_aton accepts ("127.1", "0x7f000001", "2130706433", "0177.0.0.1"; the
// dotted quad returned), ::1 in any spelling or ::ffff:127.x.y.z (returned in
// brackets, compressed). Names are never resolved, so "127.0.0.1.example" or
// "localhost.example" is not loopback. Plain http:// is allowed only for
// these hosts, and the transport connects to the returned address, never
// through a proxy.
std::optional<std::string> loopbackAddress(std::string_view host);
bool isLoopbackHost(std::string_view host);

}  // namespace corv::api
