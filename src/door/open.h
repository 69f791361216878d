// Port opening: the serial line from DoorState, or a local visit.
#pragma once

#include <cstdint>

namespace kvarn {

// The line speeds a port opens at; any other ends the visit ("Invalid Baudrate Error!").
bool SpeedAccepted(int32_t speed);

// Opens the port or marks the visit local; a refused speed is logged and ends the run.
void DoorOpen();

}  // namespace kvarn
