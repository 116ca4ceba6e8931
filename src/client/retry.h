// How long to wait before trying a request again.
#pragma once

#include <optional>
#include <string_view>

#include "api/http.h"
#include "base/timefmt.h"

namespace corv::client {

// A random wait before retry n (0-based): in [b/2, b) with b = 0.5 s × 2^n.
base::Duration backoff(int n);
// The same with the random draw given: fraction in [0, 1).
base::Duration backoffAt(int n, double fraction);

// The wait the server asked for with "Retry-After" (seconds or an
// HTTP-date), measured from now; 0 when absent, unreadable or past, which
// means the backoff applies.
base::Duration retryAfter(const api::Response& response, base::Time now);
base::Duration retryAfterValue(std::string_view value, base::Time now);

// An HTTP-date in any of its three forms: IMF-fixdate, the obsolete RFC 850
// form and the asctime form.
std::optional<base::Time> parseHTTPDate(std::string_view text);

}  // namespace corv::client
