#include "platform/platform.h"

#include <cstdlib>

namespace kvarn {

namespace {
Platform* current = nullptr;
}

Platform& Sys() {
  if (current == nullptr) std::abort();  // main() or the test fixture installs one first
  return *current;
}

void SetPlatform(Platform* platform) { current = platform; }

}  // namespace kvarn
