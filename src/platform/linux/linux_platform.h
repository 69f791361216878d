// The Linux platform: the local terminal (raw keyboard, CP437 shown as UTF-8), the clocks,
// the signals, and the two line back-ends (a tty device, or the connection on standard
// input/output).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace kvarn {

// Sets up the process (signals, the local terminal in raw mode) and returns the platform.
// lineOnStdio: the caller's line is standard input/output (known only after the node file
// is read, see UseLineOnStdio).
std::unique_ptr<Platform> MakeLinuxPlatform();

}  // namespace kvarn
