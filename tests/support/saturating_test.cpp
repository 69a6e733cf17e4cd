/*
 * Checks the conversions from double to integer that clamp instead of overflowing. Tables pair an
 * input with its rounded and its truncated result, and check runs both conversions over them for
 * one integer type. NaN gives 0, and values beyond the range, infinities included, give the
 * nearest limit.
 */
#include "support/saturating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
struct Case {
  double in;
  T rounded;
  T truncated;
};

// T is named at each call, since it cannot be deduced from a braced list.
template <typename T>
void check(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(round_saturating<T>(c.in), c.rounded) << c.in;
    EXPECT_EQ(trunc_saturating<T>(c.in), c.truncated) << c.in;
  }
}

TEST(SaturatingTest, I32) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. 0.49999999999999994 is the
  // largest double below 0.5; adding 0.5 to it and rounding down would yield 1.
  check<std::int32_t>({
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {2.5, 3, 2},
      {-2.5, -3, -2},
      {2.4999, 2, 2},
      {-2.9, -3, -2},
      {0.49999999999999994, 0, 0},
      {2147483646.5, kMax, 2147483646},
      {2147483647.4, kMax, kMax},
      {2147483648.0, kMax, kMax},
      {-2147483648.4, kMin, kMin},
      {-2147483649.0, kMin, kMin},
      {1e300, kMax, kMax},
      {-1e300, kMin, kMin},
  });
}

TEST(SaturatingTest, U32) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  check<std::uint32_t>({
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, 0, 0},
      {-0.4, 0, 0},
      {-0.5, 0, 0},
      {-7.0, 0, 0},
      {3.5, 4, 3},
      {4294967294.5, kMax, 4294967294u},
      {4294967296.0, kMax, kMax},
  });
}

TEST(SaturatingTest, I64) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // kMax, 2^63 - 1, has no exact double; converted, it becomes 2^63, which is already out of
  // range.
  check<std::int64_t>({
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {9223372036854775808.0, kMax, kMax},   // 2^63
      {-9223372036854775808.0, kMin, kMin},  // -2^63, exactly representable
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784},  // largest below 2^63
      {-1.5, -2, -1},
      {1e19, kMax, kMax},
  });
}

TEST(SaturatingTest, U64) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Doubles just below 2^64 are 2048 apart, so 18446744073709549568 is the last that fits.
  check<std::uint64_t>({
      {kNaN, 0, 0},
      {kInf, kMax, kMax},
      {-kInf, 0, 0},
      {-1.0, 0, 0},
      {18446744073709551616.0, kMax, kMax},  // 2^64
      {18446744073709549568.0, 18446744073709549568u, 18446744073709549568u},
      {0.5, 1, 0},
  });
  EXPECT_EQ(round_to_u64(2.5), 3u);
  EXPECT_EQ(trunc_to_i32(-2.5), -2);
}

}  // namespace
}  // namespace kivo::support
