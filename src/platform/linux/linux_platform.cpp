#include "platform/linux/linux_platform.h"

#include <cstdlib>

namespace kvarn {

// Not built yet.
std::unique_ptr<Platform> MakeLinuxPlatform() { std::abort(); }

}  // namespace kvarn
