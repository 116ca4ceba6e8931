/*
 * Converts between Time, Duration and their texts while keeping every result inside the
 * represented span. Arithmetic widens to the 128-bit Raw count, then rejects (addChecked), clamps
 * (clamped) or lets TimeCount's conversion hold the value at the ends of Duration. civil splits a
 * time into floored seconds and nanoseconds for formatting, and parseRFC3339 rebuilds the count
 * from fields, checking the span last so out-of-range input carries kTimeOutOfRange.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace corv::base {

const Error kTimeOutOfRange = Error::sentinel("time out of range");

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

using Raw = TimeCount::Raw;

Raw rawOf(Time t) {
  return t.time_since_epoch().count().value();
}
Time timeOf(Raw ns) {
  return Time{Time::duration{TimeCount::raw(ns)}};
}
bool inSpan(Raw ns) {
  return ns >= rawOf(Time::min()) && ns <= rawOf(Time::max());
}
// Anything outside the span maps exactly onto Time::min() or Time::max().
Time clamped(Raw ns) {
  return ns < rawOf(Time::min()) ? Time::min() : ns > rawOf(Time::max()) ? Time::max() : timeOf(ns);
}

// Whole seconds (floored) and the nanoseconds after them.
std::string civil(Time t, std::int64_t* nanos) {
  const Raw ns = rawOf(t);
  Raw whole = ns / kNanosPerSecond;
  Raw rest = ns % kNanosPerSecond;
  // Division truncates toward zero; this turns it into flooring: -1 ns gives whole -1 and rest
  // 999999999, that is 1969-12-31T23:59:59.999999999.
  if (rest < 0) {
    whole -= 1;
    rest += kNanosPerSecond;
  }
  *nanos = static_cast<std::int64_t>(rest);
  // Within the span the seconds fit 64 bits many times over.
  const std::chrono::sys_seconds secs{seconds{static_cast<std::int64_t>(whole)}};
  // floor rather than a truncating cast, so seconds before the epoch fall on the previous day.
  const auto day = floor<days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Digits of v / 10^prec after the point, trailing zeros dropped; empty when zero.
std::string fraction(std::uint64_t v, int prec) {
  // Writes prec digits right to left with zero padding: v=500000000 with prec 9 gives 500000000,
  // trimmed to .5.
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

Raw rawOf(std::int64_t secs, std::int64_t nanos) {
  return Raw{secs} * kNanosPerSecond + nanos;
}

}  // namespace

std::optional<Time> addChecked(Time t, Duration d) {
  const Raw ns = rawOf(t) + d.count();
  if (!inSpan(ns)) return std::nullopt;
  return timeOf(ns);
}

Time addSaturating(Time t, Duration d) {
  return clamped(rawOf(t) + d.count());
}

Duration addSaturating(Duration a, Duration b) {
  Duration::rep ns = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &ns)) {
    // Signed addition overflows only when both operands share a sign, so b's sign tells which end
    // was passed.
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration{ns};
}

Duration subSaturating(Time a, Time b) {
  // The conversion of the wide difference holds at the ends of Duration.
  return Duration{static_cast<Duration::rep>(TimeCount::raw(rawOf(a) - rawOf(b)))};
}

Time fromUnix(std::int64_t secs, std::int64_t nanos) {
  return clamped(rawOf(secs, nanos));
}

Duration secondsSaturating(std::int64_t secs) {
  Duration::rep ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns)) {
    return secs > 0 ? Duration::max() : Duration::min();
  }
  return Duration{ns};
}

std::string formatRFC3339(Time t) {
  std::int64_t nanos = 0;
  // The nanoseconds are dropped, so whole-second output truncates toward the earlier second,
  // before the epoch too.
  return civil(t, &nanos) + "Z";
}

std::string formatRFC3339Nano(Time t) {
  std::int64_t nanos = 0;
  std::string s = civil(t, &nanos);
  return s + fraction(static_cast<std::uint64_t>(nanos), 9) + "Z";
}

Result<Time> parseRFC3339(std::string_view s) {
  const auto bad = [&] { return fail(fmt::format("parsing time {}: not RFC 3339", quote(s))); };
  // Reads exactly n ASCII digits at pos into out; fails without touching out when they run past
  // the end or a byte is not a digit.
  const auto num = [&](std::size_t pos, std::size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // num(0, 4) checks its own bounds before the size test; once size is at least 20, the length of
  // 2006-01-02T15:04:05Z, the fixed indexes through 19 are in range. Field values are
  // range-checked only later.
  if (!num(0, 4, &Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' ||
      !num(8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &m) || s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, truncating rather than rounding.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: .5 reads nanos 5, then times 10^8 gives 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below to reach UTC: 12:00:00+02:00 gives offset 7200 and 10:00:00Z.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const std::chrono::year_month_day ymd{std::chrono::year{Y},
                                        std::chrono::month{static_cast<unsigned>(M)},
                                        std::chrono::day{static_cast<unsigned>(D)}};
  // Second 60 is refused, and ok() rejects dates such as February 30.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Any four-digit year fits; only an offset can carry a time past either end.
  const std::int64_t secs = std::chrono::sys_days{ymd}.time_since_epoch().count() * 86400LL +
                            h * 3600LL + m * 60LL + sec - offset;
  // The test runs in 128 bits after the offset, so 0000-01-01T00:00:00+01:00 lands before
  // Time::min() and fails with kTimeOutOfRange instead of wrapping.
  const Raw ns = rawOf(secs, nanos);
  if (!inSpan(ns)) {
    return fail(Error::withCauses(
        fmt::format("parsing time {}: outside the span this program represents ({} to {})",
                    quote(s), formatRFC3339(Time::min()), formatRFC3339(Time::max())),
        {kTimeOutOfRange}));
  }
  return timeOf(ns);
}

std::string formatDuration(Duration d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negates in unsigned arithmetic so the most negative Duration still yields its magnitude,
  // 9223372036854775808.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  // Below one second a single unit is chosen by magnitude: 1500000 ns takes ms with prec 6, giving
  // 1 plus .5, 1.5ms.
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xC2\xB5s";  // µs
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out = std::to_string(u / scale) + fraction(u % scale, prec) + unit;
  } else {
    // From one second up: 5400500000000 ns gives frac .5, then 0.5s, 30m and 1h, reading
    // 1h30m0.5s; hours are never reduced further.
    const std::string frac = fraction(u % 1000000000ULL, 9);
    u /= 1000000000ULL;
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    // Minutes appear only from one minute up, but then zero seconds stay shown: 3600 s prints
    // 1h0m0s.
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> parseDuration(std::string_view orig) {
  const auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // After an overflow the remaining digits are still consumed, and the duration then fails as
      // invalid.
      if (v > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10) overflow = true;
      if (!overflow) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fractional part.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool frac_overflow = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Fraction digits that no longer fit in f are skipped, limiting precision rather than
        // failing.
        if (!frac_overflow && f <= (kMax - 9) / 10) {
          f = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
          scale *= 10;
        } else {
          frac_overflow = true;
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit is every byte up to the next digit or point, so in 2h45m the loop reads h and then
    // continues at 45m.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return fail("time: missing unit in duration " + quote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = 0;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000ULL;
    else if (u == "m")
      unit = 60ULL * 1000000000ULL;
    else if (u == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    // Checked before multiplying so v * unit cannot pass kMax.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled through a double: 1.5h has v 1, f 5, scale 10, adding 5 * 3600e9 /
      // 10 to make 5400e9 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // total never exceeds the int64 maximum, so negating it below cannot overflow.
    if (total > kMax) return invalid();
  }
  const auto signedTotal = static_cast<std::int64_t>(total);
  return Duration{neg ? -signedTotal : signedTotal};
}

}  // namespace corv::base
