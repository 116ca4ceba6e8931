// The count behind a Time: nanoseconds since the epoch in 128 bits, so that
// every timestamp from 0000-01-01 to 9999-12-31 (what RFC 3339 can write) is
// held exactly and compares as it should; a 64-bit count ends in 2262.
//
// It converts to a 64-bit count held at the ends of that type instead of
// wrapping, so the difference of two Times read as a Duration saturates, and
// a Time converted to a 64-bit clock saturates too.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace corv::base {

class TimeCount {
 public:
  __extension__ using Raw = __int128;

  constexpr TimeCount() = default;
  template <std::integral I>
  constexpr TimeCount(I v) : v_(static_cast<Raw>(v)) {}  // implicit: a count only widens

  static constexpr TimeCount raw(Raw v) {
    TimeCount c;
    c.v_ = v;
    return c;
  }
  constexpr Raw value() const { return v_; }

  // Held at the ends of std::int64_t.
  constexpr operator std::int64_t() const {  // implicit: it saturates, never wraps
    constexpr Raw lo = std::numeric_limits<std::int64_t>::min();
    constexpr Raw hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v_ < lo ? lo : v_ > hi ? hi : v_);
  }

  friend constexpr TimeCount operator+(TimeCount a, TimeCount b) { return raw(a.v_ + b.v_); }
  friend constexpr TimeCount operator-(TimeCount a, TimeCount b) { return raw(a.v_ - b.v_); }
  friend constexpr TimeCount operator*(TimeCount a, TimeCount b) { return raw(a.v_ * b.v_); }
  friend constexpr TimeCount operator/(TimeCount a, TimeCount b) { return raw(a.v_ / b.v_); }
  friend constexpr TimeCount operator%(TimeCount a, TimeCount b) { return raw(a.v_ % b.v_); }
  constexpr TimeCount operator-() const { return raw(-v_); }
  constexpr TimeCount operator+() const { return *this; }
  constexpr TimeCount& operator+=(TimeCount b) {
    v_ += b.v_;
    return *this;
  }
  constexpr TimeCount& operator-=(TimeCount b) {
    v_ -= b.v_;
    return *this;
  }
  constexpr TimeCount& operator*=(TimeCount b) {
    v_ *= b.v_;
    return *this;
  }
  constexpr TimeCount& operator/=(TimeCount b) {
    v_ /= b.v_;
    return *this;
  }
  constexpr TimeCount& operator%=(TimeCount b) {
    v_ %= b.v_;
    return *this;
  }
  constexpr TimeCount& operator++() {
    ++v_;
    return *this;
  }
  constexpr TimeCount& operator--() {
    --v_;
    return *this;
  }
  friend constexpr bool operator==(TimeCount a, TimeCount b) { return a.v_ == b.v_; }
  friend constexpr std::strong_ordering operator<=>(TimeCount a, TimeCount b) {
    return a.v_ < b.v_   ? std::strong_ordering::less
           : a.v_ > b.v_ ? std::strong_ordering::greater
                         : std::strong_ordering::equal;
  }

 private:
  Raw v_ = 0;
};

}  // namespace corv::base

// A Time's count mixed with a built-in count is a TimeCount, which is what
// std::chrono needs to add, compare and convert the two.
template <std::integral I>
struct std::common_type<corv::base::TimeCount, I> {
  using type = corv::base::TimeCount;
};
template <std::integral I>
struct std::common_type<I, corv::base::TimeCount> {
  using type = corv::base::TimeCount;
};

// A Time spans what RFC 3339 writes.
template <>
struct std::chrono::duration_values<corv::base::TimeCount> {
  static constexpr corv::base::TimeCount zero() noexcept { return 0; }
  static constexpr corv::base::TimeCount min() noexcept {
    return corv::base::TimeCount::raw(corv::base::TimeCount::Raw{-62167219200} * 1'000'000'000);
  }
  static constexpr corv::base::TimeCount max() noexcept {
    return corv::base::TimeCount::raw(corv::base::TimeCount::Raw{253402300799} * 1'000'000'000 +
                                      999'999'999);
  }
};
