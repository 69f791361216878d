// Port opening: the serial line from DoorState, or a local visit.
#pragma once

#include <cstdint>

namespace kvarn {

// The line speeds a port opens at; any other ends the visit ("Invalid Baudrate Error!").
bool SpeedAccepted(int32_t speed);

// Opens the port or marks the visit local; a refused speed is logged and ends the run, and
// so does a visit played on the local side where there is no terminal to play it at.
void DoorOpen();

// The caller's line is the connection on standard input/output: a remote visit whose comm
// type is not INTERNAL on a port 1-4. Port 0 or above 4 opens nothing, and such a visit
// runs on the local side as a local one does.
bool DoorLineOnStdio();

}  // namespace kvarn
