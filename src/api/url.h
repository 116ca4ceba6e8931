// The few URL operations the endpoint layer needs: splitting the base URL,
// escaping path segments and query values, and naming a request's origin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::api {

struct URLParts {
  std::string scheme;     // lower case, e.g. "https"
  std::string authority;  // [userinfo@]host[:port], as written
  std::string host;       // host[:port], without userinfo
  std::string path;       // escaped form, as written ("" when none)
};

// Accepts only absolute http(s)-style URLs: scheme "://" authority [path].
// A query or fragment of the text is dropped.
base::Result<URLParts> parseURL(std::string_view text);

// The value as one path segment: everything outside the unreserved set and
// "$&+:=@" is percent-encoded, "/" included. The segments "." and ".." are
// encoded too, so a value can never step out of its place in the path.
std::string escapePathSegment(std::string_view value);

// The value for a query string (form encoding: a space becomes "+").
std::string escapeQuery(std::string_view value);

// scheme://host[:port] of a URL, or "" when it does not parse.
std::string originOf(std::string_view url);

}  // namespace corv::api
