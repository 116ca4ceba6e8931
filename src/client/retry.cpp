#include "client/retry.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include "base/text.h"

namespace corv::client {
namespace {

using std::chrono::duration_cast;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthNumber(const std::string& name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

int num(const std::string& s) {
  int v = 0;
  std::from_chars(s.data() + (s[0] == ' ' ? 1 : 0), s.data() + s.size(), v);
  return v;
}

std::optional<base::Time> civil(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const sys_seconds at = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return base::Time(at);  // any four-digit year is a Time
}

}  // namespace

base::Duration backoffAt(int n, double fraction) {
  const double base = 0.5 * std::pow(2.0, n);  // seconds
  const double secs = base / 2 + fraction * (base / 2);
  return duration_cast<base::Duration>(std::chrono::duration<double>(secs));
}

base::Duration backoff(int n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return backoffAt(n, dist(rng));
}

std::optional<base::Time> parseHTTPDate(std::string_view text) {
  static const std::regex kIMF(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  static const std::regex kRFC850(
      R"(^(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\d{2})-([A-Z][a-z]{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$)");
  static const std::regex kAsctime(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ( \d|\d{2}) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)");
  const std::string s(text);
  std::smatch m;
  if (std::regex_match(s, m, kIMF)) {
    return civil(num(m[4]), monthNumber(m[3]), num(m[2]), num(m[5]), num(m[6]), num(m[7]));
  }
  if (std::regex_match(s, m, kRFC850)) {
    // Two-digit years: 69-99 are the 1900s, the rest this century.
    int y = num(m[4]);
    y += y >= 69 ? 1900 : 2000;
    return civil(y, monthNumber(m[3]), num(m[2]), num(m[5]), num(m[6]), num(m[7]));
  }
  if (std::regex_match(s, m, kAsctime)) {
    return civil(num(m[7]), monthNumber(m[2]), num(m[3]), num(m[4]), num(m[5]), num(m[6]));
  }
  return std::nullopt;
}

base::Duration retryAfterValue(std::string_view value, base::Time now) {
  const std::string_view v = base::trimSpace(value);
  if (v.empty()) return base::Duration::zero();
  std::string_view digits = v;
  bool negative = false;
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
