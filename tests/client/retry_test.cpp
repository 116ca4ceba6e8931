/*
 * Tests the Retry-After and backoff helpers. retryAfterValue turns a header value into a wait
 * relative to a fixed now, accepting delta-seconds and three HTTP date forms. Unparsable, negative
 * or past values give zero, and values too large to hold clamp to the maximum. backoffAt is the
 * deterministic core of backoff, with the jitter fraction passed in.
 */
#include "client/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace corv::client {
namespace {

using namespace std::chrono_literals;

// 2015-10-21T07:28:00Z
const base::Time kNow = base::Time(std::chrono::seconds(1445412480));

TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
  struct Case {
    const char* value;
    base::Duration want;
  };
  // Only whole non-negative seconds, optionally signed '+' and padded with spaces, count; "1.5"
  // and "soon" give zero, and oversized numbers clamp to Duration::max instead of wrapping.
  const Case cases[] = {
      {"", 0s},
      {"   ", 0s},
      {"0", 0s},
      {"1", 1s},
      {" 120 ", 120s},
      {"+5", 5s},
      {"-3", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"99999999999999999999999", base::Duration::max()},
      {"9223372037", base::Duration::max()},
      // IMF-fixdate, RFC 850 and asctime, 90 s after kNow.
      {"Wed, 21 Oct 2015 07:29:30 GMT", 90s},
      {"Wednesday, 21-Oct-15 07:29:30 GMT", 90s},
      {"Wed Oct 21 07:29:30 2015", 90s},
      {"Sun Nov  6 08:49:37 1994", 0s},       // past
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},  // past
      {"Wed, 21 Oct 2015 07:29:30 UTC", 0s},  // not GMT
      {"Wed, 31 Feb 2015 07:29:30 GMT", 0s},  // no such day
      {"Wed, 21 Oct 2015 25:29:30 GMT", 0s},  // no such hour
      {"Wed, 21 Foo 2015 07:29:30 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", base::Time::max() - kNow},
  };
  // SCOPED_TRACE labels any failure with the header value under test.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(retryAfterValue(tc.value, kNow), tc.want);
  }
  // retryAfter reads the header from a response; "retry-after" in lower case is still found.
  api::Response r;
  r.headers.add("retry-after", "7");
  EXPECT_EQ(retryAfter(r, kNow), 7s);
}

// Two-digit RFC 850 years 94 and 37 land in 1994 and 2037, matching their four-digit forms.
TEST(RetryAfter, RFC850YearsRollAtSixtyNine) {
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"),
            parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-37 00:00:00 GMT"),
            parseHTTPDate("Thu, 01 Jan 2037 00:00:00 GMT"));
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"),
            base::Time(std::chrono::seconds(784111777)));
}

TEST(Backoff, DoublesWithJitterInTheUpperHalf) {
  struct Case {
    int n;
    double fraction;
    base::Duration want;
  };
  const Case cases[] = {
      {0, 0.0, 250ms}, {0, 0.5, 375ms}, {0, 0.75, 437500us},
      {1, 0.0, 500ms}, {1, 0.5, 750ms}, {2, 0.0, 1s},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(backoffAt(tc.n, tc.fraction), tc.want) << tc.n << " " << tc.fraction;
  }
  // backoff(1) draws its own fraction, so 200 draws must all fall in [500ms, 1s).
  for (int i = 0; i < 200; ++i) {
    const auto d = backoff(1);
    EXPECT_GE(d, 500ms);
    EXPECT_LT(d, 1s);
  }
}

}  // namespace
}  // namespace corv::client
