/*
 * Works out how long to wait before retrying. backoff and backoffAt give an exponential wait with
 * random jitter, and retryAfter reads a response's Retry-After header. retryAfterValue takes the
 * value either as whole seconds or as an HTTP date. A date goes through parseHTTPDate: dayPrefix
 * strips the day name, shaped checks the rest against a fixed layout, num reads fields at fixed
 * offsets, and civil checks the fields and builds the time. The random generator is per thread, so
 * calls from several threads share no state.
 */
#include "client/retry.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/text.h"

namespace corv::client {
namespace {

using std::chrono::duration_cast;

// A name's index plus one is its month number.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

// An unknown name gives 0, which civil rejects because month 0 is not a valid date.
int monthNumber(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Drops one leading space so that asctime's " 6" reads as 6. Callers pass only fields that shaped
// has checked; if from_chars fails, the result stays 0.
int num(std::string_view s) {
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Whether s has the shape of pattern: 'd' a digit, '_' a digit or a space,
// 'U' an upper-case and 'l' a lower-case ASCII letter, anything else itself.
bool shaped(std::string_view s, std::string_view pattern) {
  // The lengths must be equal, so any trailing or missing character fails the match.
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    switch (pattern[i]) {
      case 'd':
        if (!digit) return false;
        break;
      case '_':
        if (!digit && c != ' ') return false;
        break;
      case 'U':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'l':
        if (c < 'a' || c > 'z') return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

// The day name that s starts with ("Mon", or "Monday" when full), and its length.
std::size_t dayPrefix(std::string_view s, bool full) {
  for (std::string_view d : kDays) {
    const std::string_view name = full ? d : d.substr(0, 3);
    if (s.starts_with(name)) return name.size();
  }
  return 0;
}

// ymd.ok rejects dates such as 30 February or month 0. A seconds value of 60 is rejected.
std::optional<base::Time> civil(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return base::Time(at);  // any four-digit year is a Time
}

}  // namespace

// base is 0.5·2^n seconds, and the result lies between base/2 and base. For example, n=2 with
// fraction 0.5 gives base 2 s and 1 + 0.5 = 1.5 s; n=0 gives 0.25 to 0.5 s.
base::Duration backoffAt(int n, double fraction) {
  const double base = 0.5 * std::pow(2.0, n);  // seconds
  const double secs = base / 2 + fraction * (base / 2);
  return duration_cast<base::Duration>(std::chrono::duration<double>(secs));
}

base::Duration backoff(int n) {
  // Seeded once per thread from random_device, so threads never share or lock a generator.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return backoffAt(n, dist(rng));
}

// The three date forms HTTP allows, each checked whole.
std::optional<base::Time> parseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (const std::size_t n = dayPrefix(s, false); n > 0) {
    const std::string_view r = s.substr(n);
    // For "Sun, 06 Nov 1994 08:49:37 GMT", r is ", 06 Nov 1994 ...": the day is at offset 2, the
    // month at 5, the year at 9 and the hour at 14.
    if (shaped(r, ", dd Ull dddd dd:dd:dd GMT")) {
      return civil(num(r.substr(9, 4)), monthNumber(r.substr(5, 3)), num(r.substr(2, 2)),
                   num(r.substr(14, 2)), num(r.substr(17, 2)), num(r.substr(20, 2)));
    }
    // asctime: "Sun Nov  6 08:49:37 1994".
    if (shaped(r, " Ull _d dd:dd:dd dddd")) {
      return civil(num(r.substr(17, 4)), monthNumber(r.substr(1, 3)), num(r.substr(5, 2)),
                   num(r.substr(8, 2)), num(r.substr(11, 2)), num(r.substr(14, 2)));
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (const std::size_t n = dayPrefix(s, true); n > 0) {
    const std::string_view r = s.substr(n);
    if (shaped(r, ", dd-Ull-dd dd:dd:dd GMT")) {
      // Two-digit years: 69-99 are the 1900s, the rest this century.
      int y = num(r.substr(9, 2));
      // "94" gives 1994 and "05" gives 2005.
      y += y >= 69 ? 1900 : 2000;
      return civil(y, monthNumber(r.substr(5, 3)), num(r.substr(2, 2)), num(r.substr(12, 2)),
                   num(r.substr(15, 2)), num(r.substr(18, 2)));
    }
  }
  return std::nullopt;
}

// An empty value, a negative number, an unparseable date or a date at or before now all give zero.
// Whole seconds pass through, so "120" gives 120 s.
base::Duration retryAfterValue(std::string_view value, base::Time now) {
  const std::string_view v = base::trimSpace(value);
  if (v.empty()) return base::Duration::zero();
  std::string_view digits = v;
  bool negative = false;
  // A sign is accepted but leaves no digits when it stands alone. "-" then fails as a date and
  // gives zero.
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (negative) return base::Duration::zero();
    constexpr auto kMax = std::numeric_limits<base::Duration::rep>::max();
    constexpr base::Duration::rep kPerSecond = 1'000'000'000;
    base::Duration::rep secs = 0;
    auto [_, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // A value too large for from_chars, or for conversion to nanoseconds, saturates at the largest
    // Duration instead of wrapping.
    if (ec != std::errc{} || secs > kMax / kPerSecond) return base::Duration(kMax);
    return base::Duration(secs * kPerSecond);
  }
  auto when = parseHTTPDate(v);
  if (!when || *when <= now) return base::Duration::zero();
  return base::subSaturating(*when, now);
}

base::Duration retryAfter(const api::Response& response, base::Time now) {
  return retryAfterValue(response.headers.get("Retry-After"), now);
}

}  // namespace corv::client
