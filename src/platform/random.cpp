#include "platform/random.h"

#include <cmath>
#include <random>

namespace kvarn {

namespace {
std::mt19937 generator(0);
std::function<double()> scripted;
}  // namespace

void SeedRandom(uint32_t seed) { generator.seed(seed); }

double RandomFraction() {
  if (scripted) return scripted();
  // 53 random bits: uniform on [0, 1) with no rounding up to 1.
  return std::ldexp(static_cast<double>(generator() >> 5) * 67108864.0 + (generator() >> 6), -53);
}

int DrawOneTo(int n) { return static_cast<int>(std::floor(RandomFraction() * n)) + 1; }

void SetRandomSource(std::function<double()> source) { scripted = std::move(source); }

}  // namespace kvarn
