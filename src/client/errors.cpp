#include "client/errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace corv::client {

// The server's words: any message built from this one (a wrapping context,
// a joined cause) carries them with their control characters escaped.
// Output::fail prints the problem itself from its fields.
std::string APIError::text() const {
  if (problem_.detail && !problem_.detail->empty()) return base::escapeControls(*problem_.detail);
  return base::escapeControls(problem_.title);
}

std::string UnreachableError::text() const {
  if (err_) return "server unreachable: " + err_->message();
  if (lastStatus_ == 429) {
    return "rate limited by the server (HTTP 429) — its Retry-After did not fit the retry budget";
  }
  return fmt::format("server unavailable (HTTP {})", lastStatus_);
}

std::string UnexpectedStatusError::describe(std::string_view name) const {
  if (statusCode_ == 403 || statusCode_ == 404) {
    return fmt::format("the server at {} did not answer as the corvane API — check {}", origin_,
                       name);
  }
  return fmt::format(
      "unexpected server response: status {} with no problem+json body — check {} and any proxy "
      "in front of it",
      statusCode_, name);
}

base::Error apiError(int statusCode, api::Problem problem) {
  return base::Error::of(APIError(statusCode, std::move(problem)));
}

base::Error unreachableError(std::optional<base::Error> cause, int lastStatus) {
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  return base::Error::of(UnreachableError(std::move(cause), lastStatus), std::move(causes));
}

base::Error unexpectedStatusError(int statusCode, std::string origin) {
  return base::Error::of(UnexpectedStatusError(statusCode, std::move(origin)));
}

}  // namespace corv::client
