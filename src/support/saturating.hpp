#pragma once
// The one place where a double becomes an integer. Every conversion saturates:
// NaN gives 0, values below or above the target's range (±infinity included)
// give its minimum or maximum. Use these instead of static_cast<int>(x).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace kivo::support {

namespace saturating_detail {

template <std::integral T>
requires(!std::same_as<T, bool>) T clamp_whole(double whole) {
  // Both bounds are powers of two, exact in a double; whole has no fraction.
  constexpr double kUpper = std::numeric_limits<T>::is_signed
                                ? -static_cast<double>(std::numeric_limits<T>::min())
                                : static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  constexpr double kLower = static_cast<double>(std::numeric_limits<T>::min());
  if (std::isnan(whole)) return 0;
  if (whole >= kUpper) return std::numeric_limits<T>::max();
  if (whole <= kLower) return std::numeric_limits<T>::min();
  return static_cast<T>(whole);
}

}  // namespace saturating_detail

// x rounded to the nearest integer, halves away from zero (2.5 → 3, -2.5 → -3), saturated.
template <std::integral T>
requires(!std::same_as<T, bool>) T round_saturating(double x) {
  return saturating_detail::clamp_whole<T>(std::round(x));
}

// x with its fraction dropped (towards zero: 2.9 → 2, -2.9 → -2), saturated.
template <std::integral T>
requires(!std::same_as<T, bool>) T trunc_saturating(double x) {
  return saturating_detail::clamp_whole<T>(std::trunc(x));
}

// Named forms for the common targets.
inline std::int32_t round_to_i32(double x) { return round_saturating<std::int32_t>(x); }
inline std::uint32_t round_to_u32(double x) { return round_saturating<std::uint32_t>(x); }
inline std::int64_t round_to_i64(double x) { return round_saturating<std::int64_t>(x); }
inline std::uint64_t round_to_u64(double x) { return round_saturating<std::uint64_t>(x); }
inline std::int32_t trunc_to_i32(double x) { return trunc_saturating<std::int32_t>(x); }
inline std::uint32_t trunc_to_u32(double x) { return trunc_saturating<std::uint32_t>(x); }
inline std::int64_t trunc_to_i64(double x) { return trunc_saturating<std::int64_t>(x); }
inline std::uint64_t trunc_to_u64(double x) { return trunc_saturating<std::uint64_t>(x); }

}  // namespace kivo::support
