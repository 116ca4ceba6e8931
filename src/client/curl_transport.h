// One HTTP attempt over libcurl. Internal to the client library.
#pragma once

#include <cstddef>
#include <string>

#include "api/http.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"

namespace corv::client::detail {

struct TransportConfig {
  std::string caFile;  // SSL_CERT_FILE, when set
  std::string caPath;  // SSL_CERT_DIR, when set
  std::size_t bodyLimit = 0;
};

// Sends request once, with "Authorization: Bearer <token>" unless token is
// empty. Redirects are returned, not followed; proxies come from the
// environment; the body is read up to bodyLimit bytes and a longer one is cut
// there (marked bodyTruncated). timeout bounds the whole attempt.
// timeoutIsDeadline says the limit is the caller's deadline rather than the
// per-attempt limit, which changes the error reported when it passes.
base::Result<api::Response> curlSend(const api::Request& request, const base::SecretString& token,
                                     base::Duration timeout, bool timeoutIsDeadline,
                                     const TransportConfig& config);

}  // namespace corv::client::detail
