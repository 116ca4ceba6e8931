// Times and durations in the texts users and scripts see: RFC 3339 in UTC and
// Go-style durations ("15m0s", "1.5s", "312ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timecount.h"

namespace corv::base {

using Clock = std::chrono::system_clock;
// A Time counts nanoseconds in 128 bits (TimeCount): it spans
// 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z, every time RFC
// 3339 can write, so a service's "9999-12-31T23:59:59Z" for "never" is a
// time like any other. Nothing outside that span is ever wrapped into it:
// parsing refuses such a time (kTimeOutOfRange), and arithmetic saturates at
// the ends. A Duration stays 64 bits (about 292 years either way); the
// difference of two Times read as one saturates.
using Time = std::chrono::time_point<Clock, std::chrono::duration<TimeCount, std::nano>>;
using Duration = std::chrono::nanoseconds;

extern const Error kTimeOutOfRange;

// The longest time-to-live or wait a command accepts (876000h, about 100
// years): far beyond any real use, and well inside what a Duration holds.
inline constexpr std::int64_t kLongestAcceptedHours = 876000;
inline constexpr Duration kLongestAcceptedDuration = std::chrono::hours(kLongestAcceptedHours);

// t + d, or nullopt when the sum lies outside what a Time represents.
std::optional<Time> addChecked(Time t, Duration d);
// t + d, held at Time::min() or Time::max() instead of wrapping.
Time addSaturating(Time t, Duration d);
// a + b, held at the ends of Duration instead of wrapping.
Duration addSaturating(Duration a, Duration b);
// a - b, held at the ends of Duration instead of wrapping.
Duration subSaturating(Time a, Time b);
// A time given as seconds and nanoseconds since the epoch (a file's mtime),
// held at the ends of Time.
Time fromUnix(std::int64_t secs, std::int64_t nanos);
// A count of seconds as a Duration, held at the ends of Duration.
Duration secondsSaturating(std::int64_t secs);

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string formatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z": fraction with trailing zeros dropped.
std::string formatRFC3339Nano(Time t);
// Accepts a fractional second and a "Z" or ±hh:mm offset. A valid time
// outside the span of Time fails with an error that is kTimeOutOfRange.
Result<Time> parseRFC3339(std::string_view s);

std::string formatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view s);

}  // namespace corv::base
