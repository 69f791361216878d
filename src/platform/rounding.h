// Whole-number rounding of doubles, exact and in the program's own code: the module needs
// no maths library (one shared library fewer to load in every node, and its data).
#pragma once

#include <cstdint>

namespace kvarn {

namespace rounding {

// Every double this large is a whole number already.
constexpr double kAllWhole = 4503599627370496.0;  // 2^52

constexpr double Magnitude(double value) { return value < 0 ? -value : value; }

}  // namespace rounding

// The largest whole number not above the value (floor).
inline double RoundDown(double value) {
  if (!(rounding::Magnitude(value) < rounding::kAllWhole)) return value;  // NaN too
  const double truncated = static_cast<double>(static_cast<int64_t>(value));
  return truncated > value ? truncated - 1 : truncated;
}

// The nearest whole number, a half to the even one (nearbyint in the default rounding mode):
// adding and taking away 2^52 leaves no bit below the units, and the addition rounds so.
inline double RoundHalfToEven(double value) {
  if (!(rounding::Magnitude(value) < rounding::kAllWhole)) return value;
  const double shifted = value < 0 ? value - rounding::kAllWhole : value + rounding::kAllWhole;
  return value < 0 ? shifted + rounding::kAllWhole : shifted - rounding::kAllWhole;
}

// The nearest whole number, a half away from zero (lround).
inline long RoundHalfAway(double value) {
  if (value < 0) return -RoundHalfAway(-value);
  const double below = RoundDown(value);
  return static_cast<long>(value - below >= 0.5 ? below + 1 : below);
}

// value - n x divisor for the whole n that leaves the sign of value and less than the
// divisor (fmod), for a divisor above zero. Exact: the divisor doubled while it fits is
// taken away, and a difference of two numbers within a factor of two of each other is
// exact.
inline double RemainderOf(double value, double divisor) {
  if (value < 0) return -RemainderOf(-value, divisor);
  if (!(value <= 1.7976931348623157e308)) return value - value;  // NaN for infinity, NaN
  double rest = value;
  while (rest >= divisor) {
    double part = divisor;
    while (part <= rest - part) part += part;
    rest -= part;
  }
  return rest;
}

}  // namespace kvarn
