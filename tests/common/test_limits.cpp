// Limits and rounding: one table per family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/limits.h"

namespace {

// Checks the clamping, range-test, rounding and conversion functions of common/limits.h against
// fixed expected results. Most tests walk a local table of inputs and wanted values and name the
// failing row by a trace or a streamed message; the others are single comparisons, many on the
// edge of a type. Comparisons are exact, except for the decimal results of RoundFraction. The
// tests share the two constants below and no changing state, so they can run in any order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- clamp family ---------------------------------------------------------------

struct IntClampCase {
  // b1 and b2 are the bounds in either order; the clamp has to sort them itself, so {12, 10, 0}
  // and {12, 0, 10} both want 10.
  int x, b1, b2, want;
};

TEST(Limits, ClampIntegerMembers) {
  const IntClampCase cases[] = {
      {5, 10, 0, 5},          {-3, 10, 0, 0},        {12, 10, 0, 10},  // bounds high first
      {5, 0, 10, 5},          {-3, 0, 10, 0},        {12, 0, 10, 10},  // bounds low first
      {7, 4, 4, 4},           {0, 0, 0, 0},          {10, 0, 10, 10},  // equal bounds, on a bound
      {INT32_MIN, -5, 5, -5}, {INT32_MAX, -5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lim(" << c.x << ", " << c.b1 << ", " << c.b2 << ")");
    EXPECT_EQ(qv::lim(c.x, c.b1, c.b2), c.want);
    EXPECT_EQ(qv::liml(c.x, c.b1, c.b2), c.want);
    EXPECT_EQ(qv::liml64(c.x, c.b1, c.b2), c.want);
  }
  EXPECT_EQ(qv::lims(-7, -5, 5), -5);
  EXPECT_EQ(qv::lims(7, 5, -5), 5);
  EXPECT_EQ(qv::lims(INT16_MIN, INT16_MAX, 0), 0);
  EXPECT_EQ(qv::limsu(0, 1, 5), 1);
  EXPECT_EQ(qv::limsu(9, 5, 1), 5);
  // Unsigned members compare unsigned: a "negative" bound is a large number.
  EXPECT_EQ(qv::limsu(100, 0, static_cast<uint16_t>(-1)), 100);
  // The -1 becomes 4294967295 and so the upper bound: the range is 10 to 4294967295 and 7 rises to
  // 10. A signed comparison would see -1 to 10 and leave 7 alone.
  EXPECT_EQ(qv::limlu(7, static_cast<uint32_t>(-1), 10), 10);
  EXPECT_EQ(qv::limlu(5, 1, 10), 5u);
  // Value and lower bound sit at opposite ends of int64_t, so a clamp that subtracted them instead
  // of comparing would overflow.
  EXPECT_EQ(qv::liml64(INT64_MAX, INT64_MIN, 0), 0);
  EXPECT_EQ(qv::liml64u(UINT64_MAX, 3, 9), 9u);
  EXPECT_EQ(qv::liml64u(0, 9, 3), 3u);
}

struct FloatClampCase {
  double x, b1, b2, want;
};

TEST(Limits, ClampFloatingMembers) {
  // The two NaN rows swap their bounds and both want 1.0, so the result is the smaller bound and
  // not simply b1 or b2. Comparisons with NaN are false, so a clamp of two plain comparisons would
  // hand the NaN back.
  const FloatClampCase cases[] = {
      {2.0, 3.0, 1.0, 2.0},   {7.0, 3.0, 1.0, 3.0},  {0.5, 3.0, 1.0, 1.0},  // reversed
      {2.0, 1.0, 3.0, 2.0},   {7.0, 1.0, 3.0, 3.0},  {-1.0, 1.0, 3.0, 1.0}, {kInf, 1.0, 3.0, 3.0},
      {-kInf, 1.0, 3.0, 1.0}, {kNaN, 1.0, 3.0, 1.0}, {kNaN, 3.0, 1.0, 1.0},  // NaN: the lower bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limd(" << c.x << ", " << c.b1 << ", " << c.b2 << ")");
    EXPECT_EQ(qv::limd(c.x, c.b1, c.b2), c.want);
    EXPECT_EQ(qv::limf(static_cast<float>(c.x), static_cast<float>(c.b1), static_cast<float>(c.b2)),
              static_cast<float>(c.want));
  }
}

// ---- range test with default ----------------------------------------------------

struct CheckCase {
  // The default 9.0 lies outside the ranges tested, which shows that it is returned as given and
  // not limited itself.
  double v, min, max, dflt, want;
};

TEST(Limits, RangeTestWithDefault) {
  // 11 gives the default 3 and not the nearest bound 10; this is what sets the family apart from
  // the clamps.
  EXPECT_EQ(qv::check_val_i(11, 0, 10, 3), 3);
  EXPECT_EQ(qv::check_val_i(10, 0, 10, 3), 10);  // inclusive
  EXPECT_EQ(qv::check_val_i(0, 0, 10, 3), 0);
  EXPECT_EQ(qv::check_val_i(5, 10, 0, 3), 3);  // bounds are not reordered
  EXPECT_EQ(qv::check_val_l(-1, 0, 10, 7), 7);
  EXPECT_EQ(qv::check_val_lu(static_cast<uint32_t>(-1), 0, 10, 7), 7u);
  EXPECT_EQ(qv::check_val_lu(4, 0, 10, 7), 4u);

  const CheckCase cases[] = {
      {0.5, 0.0, 1.0, 9.0, 0.5},  {1.5, 0.0, 1.0, 9.0, 9.0},
      {1.0, 0.0, 1.0, 9.0, 1.0},  {0.5, 1.0, 0.0, 9.0, 9.0},
      {kInf, 0.0, 1.0, 9.0, 9.0}, {kNaN, 0.0, 1.0, 9.0, 9.0},  // a NaN is out of every range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "check_val_d(" << c.v << ", " << c.min << ", " << c.max << ")");
    EXPECT_EQ(qv::check_val_d(c.v, c.min, c.max, c.dflt), c.want);
    EXPECT_EQ(qv::check_val_f(static_cast<float>(c.v), static_cast<float>(c.min),
                              static_cast<float>(c.max), static_cast<float>(c.dflt)),
              static_cast<float>(c.want));
  }
}

// ---- rounding -------------------------------------------------------------------

struct RoundCase {
  // Results are compared with ==, so -0.0 also meets a want of 0.0, as in the rows for -0.5.
  double v, want;
};

TEST(Limits, RoundDown) {
  // 2.989 gives 2 but 2.99 gives 3: the fraction is dropped toward zero unless the value is within
  // about 0.01 of the next whole number away from zero.
  const RoundCase cases[] = {
      {2.989, 2.0},   {2.99, 3.0}, {-0.995, -1.0}, {0.99, 1.0}, {-0.5, 0.0},
      {-1.995, -2.0}, {3.0, 3.0},  {0.0, 0.0},     {0.2, 0.0},  {-2.5, -2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::round_dwn(c.v), c.want) << "round_dwn(" << c.v << ")";
}

TEST(Limits, GetInt) {
  // The same idea as round_dwn with a wider margin: 4.97 still drops to 4, while 4.98 already
  // gives 5.
  const struct {
    double v;
    int want;
  } cases[] =
      {
          {4.98, 5},          {4.97, 4},    {-3.985, -4},      {-3.5, -3},
          {0.985, 1},         {-0.985, -1}, {0.0, 0},          {1e12, INT32_MAX},
          {-1e12, INT32_MIN}, {kNaN, 0},    {kInf, INT32_MAX},  // saturating
      };
  for (const auto& c : cases) EXPECT_EQ(qv::get_int(c.v), c.want) << "get_int(" << c.v << ")";
}

TEST(Limits, RoundHalvesTowardZero) {
  // 2.5 wants 2 here, where the round of <cmath> gives 3, so the qv:: in the call decides which
  // rule is tested.
  const RoundCase cases[] = {
      {0.5, 0.0},  {-0.51, -1.0}, {2.5, 2.0}, {-2.5, -2.0}, {2.5000001, 3.0},
      {0.51, 1.0}, {-0.5, 0.0},   {7.0, 7.0}, {-7.2, -7.0},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::round(c.v), c.want) << "round(" << c.v << ")";
}

TEST(Limits, RoundFractionToWholeNumbers) {
  // Negative values do not mirror positive ones: 2.7 gives 3 but -2.7 gives -2, and 2.3 gives 2
  // but -2.3 gives -3. Making the function symmetric would fail this table.
  const RoundCase cases[] = {
      {3.0, 3.0}, {2.5, 2.0}, {2.7, 3.0}, {2.3, 2.0}, {-2.7, -2.0}, {-2.3, -3.0}, {-4.0, -4.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::round_fraction(c.v), c.want) << "round_fraction(" << c.v << ")";
}

TEST(Limits, RoundFractionToMultiples) {
  const struct {
    double v;
    // The number of steps per unit: 1.23456 times 1000 is 1234.56, which rounds to 1235 and
    // divides back to 1.235.
    int roundval;
    double want;
  } cases[] = {
      {2e9, 1, 2e9},    // product above 1e9 passes unchanged
      {-2e9, 1, -2e9},  // and below -1e9 as well
      {1.23456, 1000, 1.235}, {-1.23456, 1000, -1.235},
      {0.125, 100, 0.13},  // halves away from zero
      {-0.125, 100, -0.13},   {2.4, 1, 2.0},
      {5.5, 0, 5.5},  // no divisor: unchanged
      {kInf, 10, kInf},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(qv::RoundFraction(c.v, c.roundval), c.want)
        << "RoundFraction(" << c.v << ", " << c.roundval << ")";
  // Kept out of the table because a NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(qv::RoundFraction(kNaN, 1000)));
}

TEST(Limits, RoundRealToNearest64Integer) {
  // Halves go away from zero here, unlike qv::round. The 6e12 rows need more than 32 bits and
  // still carry their fraction exactly enough in a double to round up.
  const struct {
    double v;
    int64_t want;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {-0.5, -1},
      {0.49, 0},
      {6e12 + 0.5, 6000000000001},
      {-6e12 - 0.7, -6000000000001},
      {1e30, INT64_MAX},
      {-1e30, INT64_MIN},
      {kNaN, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::RoundRealToNearest64Integer(c.v), c.want)
        << "RoundRealToNearest64Integer(" << c.v << ")";
}

// ---- 64-bit conversions ---------------------------------------------------------

TEST(Limits, SixtyFourBitToDouble) {
  EXPECT_EQ(qv::I64_2dbl(int64_t{1} << 31), 2147483648.0);
  EXPECT_EQ(qv::I64_2dbl(-(int64_t{1} << 40)), -1099511627776.0);
  EXPECT_EQ(qv::I64_2dbl(-5), -5.0);
  EXPECT_EQ(qv::I64_2dbl(INT64_MIN), -9223372036854775808.0);
  // INT64_MAX has no exact double; the conversion and the literal both round to 2^63, so they
  // compare equal.
  EXPECT_EQ(qv::I64_2dbl(INT64_MAX), 9223372036854775807.0);
  EXPECT_EQ(qv::UI64_2dbl(0xFFFFFFFFu), 4294967295.0);
  EXPECT_EQ(qv::UI64_2dbl(uint64_t{3} << 32 | 7u), 3.0 * 4294967296.0 + 7.0);
  EXPECT_EQ(qv::UI64_2dbl(UINT64_MAX), 18446744073709551616.0);
}

// ---- saturating conversions -----------------------------------------------------

TEST(Limits, SaturatingConversions) {
  EXPECT_EQ(qv::saturate_cast<int16_t>(40000.0), INT16_MAX);
  EXPECT_EQ(qv::saturate_cast<int16_t>(-40000.0), INT16_MIN);
  // The fraction is cut off, not rounded: -32767.9 is still in range and gives -32767, not
  // INT16_MIN.
  EXPECT_EQ(qv::saturate_cast<int16_t>(-32767.9), -32767);
  EXPECT_EQ(qv::saturate_cast<uint16_t>(-1.0), 0);
  EXPECT_EQ(qv::saturate_cast<uint16_t>(65535.9), 65535);
  EXPECT_EQ(qv::saturate_cast<int32_t>(kNaN), 0);
  EXPECT_EQ(qv::saturate_cast<int32_t>(2147483647.5), INT32_MAX);
  EXPECT_EQ(qv::saturate_cast<uint32_t>(4294967296.0), UINT32_MAX);
  EXPECT_EQ(qv::saturate_cast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(qv::saturate_cast<int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(qv::saturate_cast<uint64_t>(1.9e19), UINT64_MAX);
  EXPECT_EQ(qv::saturate_cast<int32_t>(-kInf), INT32_MIN);
  // saturate_round takes halves away from zero before converting, where saturate_cast would give
  // 2.
  EXPECT_EQ(qv::saturate_round<int32_t>(2.5), 3);
  EXPECT_EQ(qv::saturate_round<int32_t>(-2.5), -3);
  EXPECT_EQ(qv::dbl_to_u16(1e9), 65535);
  EXPECT_EQ(qv::dbl_to_i32(-3.99), -3);
}

}  // namespace
