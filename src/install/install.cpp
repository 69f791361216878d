#include "install/install.h"

#include "door/state.h"

namespace kvarn {

// Not built yet: the commands end at once.
void InstallModule() { DoorShutdown(); }
void UninstallModule() { DoorShutdown(); }

}  // namespace kvarn
