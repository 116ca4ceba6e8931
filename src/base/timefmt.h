// Times and durations in the texts users and scripts see: RFC 3339 in UTC and
// Go-style durations ("15m0s", "1.5s", "312ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string formatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z": fraction with trailing zeros dropped.
std::string formatRFC3339Nano(Time t);
// Accepts a fractional second and a "Z" or ±hh:mm offset.
Result<Time> parseRFC3339(std::string_view s);

std::string formatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view s);

}  // namespace corv::base
