#include "platform/random.h"

#include <random>

#include "platform/rounding.h"

namespace kvarn {

namespace {
std::mt19937 generator(0);
std::function<double()> scripted;
}  // namespace

void SeedRandom(uint32_t seed) { generator.seed(seed); }

double RandomFraction() {
  if (scripted) return scripted();
  // 53 random bits: uniform on [0, 1) with no rounding up to 1.
  return (static_cast<double>(generator() >> 5) * 67108864.0 + (generator() >> 6)) * 0x1p-53;
}

int DrawOneTo(int n) { return static_cast<int>(RoundDown(RandomFraction() * n)) + 1; }

void SetRandomSource(std::function<double()> source) { scripted = std::move(source); }

}  // namespace kvarn
