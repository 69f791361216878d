// The Linux platform: the local terminal (raw keyboard, CP437 shown as UTF-8), the clocks,
// the signals, and the two line back-ends (a tty device, or the connection on standard
// input/output).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace kvarn {

// Sets up the process (signals, the locale) and returns the platform. Where the local side
// is becomes known only after the node file is read (AttachLocalSide, DoorLineOnStdio).
std::unique_ptr<Platform> MakeLinuxPlatform();

}  // namespace kvarn
