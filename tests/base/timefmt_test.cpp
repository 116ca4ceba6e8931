/*
 * Checks the Duration and Time helpers against Go's text forms. formatDuration and parseDuration
 * follow Go's duration syntax and messages, RFC 3339 text round-trips through Time, and the
 * arithmetic helpers saturate or report failure at Time's ends instead of wrapping. The cases show
 * that Time spans 0000-01-01 to 9999-12-31T23:59:59.999999999Z, far beyond what a signed 64-bit
 * count of nanoseconds since 1970 reaches, while Duration stays within that count.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corv::base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikeGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {312ms, "312ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {4h + 5min + 6s + 7ms, "4h5m6.007s"},
      {-90s, "-1m30s"},
      {Duration{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  // The int64 minimum prints its full magnitude, 2562047h47m16.854775808s, so negating the most
  // negative value must not overflow.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, ParsesLikeGo) {
  const struct {
    const char* in;
    Duration want;
  } good[] = {
      {"0", 0ns},        {"15m", 15min}, {"1.5s", 1500ms}, {"2h45m", 2h + 45min},
      {"-1.5h", -90min}, {"+5s", 5s},    {"300ms", 300ms}, {"1\xC2\xB5s", 1us},
      {"1us", 1us},      {".5s", 500ms}, {"1.s", 1s},      {"10ns", 10ns},
  };
  // These inputs accept an optional sign, fractions with digits on only one side of the point, and
  // both the µ and the u spelling for microseconds.
  for (const auto& c : good) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  // The messages follow Go's wording. A bare number other than 0 lacks a unit, a lone dot or sign
  // is invalid, and 3000000h is past the roughly 2562047h that int64 nanoseconds hold, so it is
  // refused rather than wrapped.
  for (const auto& c : bad) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(RFC3339, FormatsUTCAndRoundTrips) {
  // 1700000000 seconds after 1970 is 2023-11-14T22:13:20Z. The Nano form writes 120ms as .12
  // because it drops trailing zeros, and it drops the fraction entirely for a whole second.
  const Time t = Time{1700000000s + 120ms};
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339Nano(Time{1700000000s}), "2023-11-14T22:13:20Z");
  // A negative Time lies before 1970 and formats as the last second of 1969.
  EXPECT_EQ(formatRFC3339(Time{-1s}), "1969-12-31T23:59:59Z");
  auto back = parseRFC3339("2023-11-14T22:13:20.12Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // The offset is subtracted to reach UTC: 00:13:20 on the 15th minus two hours is 22:13:20 on the
  // 14th.
  auto offset = parseRFC3339("2023-11-15T00:13:20+02:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, Time{1700000000s});
  // Refused: a space instead of T, no zone, a day February lacks, trailing text, and a point with
  // no digits after it.
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:20.Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

// A Time holds every time RFC 3339 writes, 0000-01-01 to 9999-12-31: a
// service's far-future "never" reads, compares and prints like any other
// time, and only an offset can carry a timestamp past either end.
TEST(RFC3339, EveryWritableTimeIsHeldAndNothingWraps) {
  const Time now{1700000000s};
  // 2262-04-11T23:47:16.854775808Z is one nanosecond past int64 nanoseconds after 1970, and
  // 1677-09-21T00:12:43.145224191Z is one before its low end. Both must parse and print back
  // unchanged.
  for (const char* edge :
       {"2262-04-11T23:47:16.854775808Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
        "9999-12-31T23:59:59.999999999Z", "1677-09-21T00:12:43.145224191Z", "0000-01-01T00:00:00Z",
        "0001-02-03T04:05:06.7Z"}) {
    auto t = parseRFC3339(edge);
    ASSERT_TRUE(t.has_value()) << edge << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339Nano(*t), edge);
    // Four-digit-year RFC 3339 text sorts in time order, so comparing the string with "2023"
    // cross-checks Time's ordering.
    EXPECT_EQ(*t > now, std::string_view(edge) > "2023") << edge;
  }
  const Time never = *parseRFC3339("9999-12-31T23:59:59Z");
  EXPECT_LT(*parseRFC3339("9999-12-31T23:59:58.999999999Z"), never);
  EXPECT_GT(never, *parseRFC3339("2262-04-11T23:47:16.854775807Z"));
  EXPECT_EQ(never, *parseRFC3339("9999-12-31T23:59:59Z"));
  EXPECT_EQ(formatRFC3339(never), "9999-12-31T23:59:59Z");
  EXPECT_EQ(*parseRFC3339("9999-12-31T22:59:59-01:00"), never);
  EXPECT_GT(never, now + 1h);
  // The gap is thousands of years, more than a Duration holds, so it pins to Duration::max or
  // Duration::min.
  EXPECT_EQ(subSaturating(never, now), Duration::max());  // the wait saturates, never wraps
  EXPECT_EQ(subSaturating(now, never), Duration::min());
  EXPECT_EQ(Time::max(), *parseRFC3339("9999-12-31T23:59:59.999999999Z"));
  EXPECT_EQ(Time::min(), *parseRFC3339("0000-01-01T00:00:00Z"));

  // -00:01 puts the UTC instant one minute after 9999's end, and +00:01 puts it one minute before
  // year 0's start. Both must fail as out of range rather than fold back in.
  for (const char* far : {"9999-12-31T23:59:59-00:01", "0000-01-01T00:00:00+00:01"}) {
    auto t = parseRFC3339(far);
    // The streamed text is evaluated only when the assertion fails, and it shows what the input
    // was wrongly read as.
    ASSERT_FALSE(t.has_value()) << far << " read as " << formatRFC3339Nano(*t);
    EXPECT_TRUE(is(t.error(), kTimeOutOfRange)) << far;
  }
  EXPECT_EQ(parseRFC3339("9999-12-31T23:59:59-01:00").error().message(),
            "parsing time \"9999-12-31T23:59:59-01:00\": outside the span this program "
            "represents (0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z)");
}

TEST(TimeArithmetic, HoldsAtTheEndsInsteadOfWrapping) {
  const Time now{1700000000s};
  EXPECT_EQ(addChecked(now, 1h), now + 1h);
  // 2562000h is just under Duration's reach and lands in 2315, past int64 nanoseconds since 1970,
  // so addChecked must still succeed.
  EXPECT_EQ(addChecked(now, 2562000h), now + 2562000h);  // year 2315
  EXPECT_FALSE(addChecked(Time::max() - 1h, 2h).has_value());
  EXPECT_FALSE(addChecked(Time::min(), -1ns).has_value());
  EXPECT_EQ(addSaturating(Time::max() - 1h, 2h), Time::max());
  // A step of -2562047h from one hour above the minimum would go far below it, so the result holds
  // at Time::min().
  EXPECT_EQ(addSaturating(Time::min() + 1h, -2562047h), Time::min());
  EXPECT_EQ(subSaturating(Time::max(), Time{-1s}), Duration::max());
  EXPECT_EQ(subSaturating(now, now - 1s), 1s);
  EXPECT_EQ(secondsSaturating(10), 10s);
  // 2^62 seconds is far more than int64 nanoseconds hold, so the conversion pins to
  // Duration::max().
  EXPECT_EQ(secondsSaturating(std::int64_t{1} << 62), Duration::max());
  EXPECT_EQ(fromUnix(1700000000, 5), now + 5ns);
  EXPECT_EQ(formatRFC3339(fromUnix(32503680000, 0)), "3000-01-01T00:00:00Z");
  // 253402300800 is the Unix second at which year 10000 begins, one past the last second Time
  // holds, so fromUnix clamps it.
  EXPECT_EQ(fromUnix(253402300800, 0), Time::max());  // year 10000
  EXPECT_EQ(fromUnix(INT64_MAX, 0), Time::max());
  EXPECT_EQ(fromUnix(INT64_MIN, 0), Time::min());
}

}  // namespace
}  // namespace corv::base
