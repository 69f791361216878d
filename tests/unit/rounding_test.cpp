// The program's own rounding gives what the C library's floor, nearbyint, lround and fmod
// give, to the bit: at the halves, around the largest fractional doubles, at the signs and
// for values no double arithmetic shortcut gets right (the quotient that rounds up).
#include "platform/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kvarn::testing {
namespace {

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void ExpectLikeTheLibrary(double x) {
  SCOPED_TRACE(::testing::Message() << std::hexfloat << x);
  EXPECT_TRUE(Same(RoundDown(x), std::floor(x))) << RoundDown(x);
  EXPECT_TRUE(Same(RoundHalfToEven(x), std::nearbyint(x))) << RoundHalfToEven(x);
  if (std::isfinite(x) && std::fabs(x) < 1e18) {
    EXPECT_EQ(RoundHalfAway(x), std::lround(x));
  }
  EXPECT_TRUE(Same(RemainderOf(x, 86400.0), std::fmod(x, 86400.0))) << RemainderOf(x, 86400.0);
}

TEST(Rounding, MatchesTheCLibrary) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {0.0, 0.5, 1.5, 2.5, 0.49999999999999994, 4503599627370495.5,
                   4503599627370496.0, 9007199254740993.0, 1e300, 86400.0, 86399.99999999999,
                   172800.0, 172799.99999999997, 1.7e9 + 0.25, 1e-300, inf,
                   std::numeric_limits<double>::quiet_NaN()}) {
    ExpectLikeTheLibrary(x);
    ExpectLikeTheLibrary(-x);
  }
  // A sweep: times of day, their hundredths and PC ticks, and any bit pattern.
  std::mt19937_64 bits(26);
  std::uniform_real_distribution<double> day(-200000.0, 200000.0);
  for (int i = 0; i < 20000; i++) {
    ExpectLikeTheLibrary(day(bits));
    ExpectLikeTheLibrary(std::round(day(bits) * 2) / 2);  // the halves
    const uint64_t pattern = bits();
    double any;
    std::memcpy(&any, &pattern, sizeof any);
    ExpectLikeTheLibrary(any);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kvarn::testing
