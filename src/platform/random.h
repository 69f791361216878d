// The program's one pseudo-random generator: r is a uniform fraction, 0 <= r < 1.
#pragma once

#include <cstdint>
#include <functional>

namespace kvarn {

// Seeds the generator (from the time of day, in seconds since midnight).
void SeedRandom(uint32_t seed);
// The next fraction r, 0 <= r < 1.
double RandomFraction();
// A draw of 1 to n: INT(r x n) + 1.
int DrawOneTo(int n);
// Tests replace the generator with a scripted source; an empty function restores it.
void SetRandomSource(std::function<double()> source);

}  // namespace kvarn
