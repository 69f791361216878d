// Port opening: the serial line from DoorState, or a local visit.
#pragma once

namespace kvarn {

// Opens the port or marks the visit local; a refused speed is logged and ends the run.
void DoorOpen();

}  // namespace kvarn
