/*
 * Turns the settings in DoorState into a local visit or an open serial line, recording the outcome
 * in LocalMode and PortState for the output, carrier and shutdown code.
 */
#include "door/open.h"

#include "door/localscreen.h"
#include "door/serial/serial.h"
#include "door/state.h"

namespace kvarn {

bool SpeedAccepted(int32_t speed) {
  for (int32_t accepted : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
    if (speed == accepted) return true;
  }
  return false;
}

bool DoorLineOnStdio() {
  return DoorState.UseFossil != 0 && DoorState.PortSpeed != 0 && DoorState.ComPort >= 1 &&
         DoorState.ComPort <= 4;
}

void DoorOpen() {
  if (DoorState.PortSpeed == 0) {
    DoorState.LocalMode = -1;
    return;
  }
  if (!SpeedAccepted(DoorState.PortSpeed)) {
    LocalWriteLine("");
    LocalWriteLine("Error Initializing Port!");
    DoorState.ErrorText = "Invalid Baudrate Error!  ";
    // Does not return: it logs ErrorText, so that is set first, and SerialOpen below sees only
    // accepted speeds.
    LogFatalError();
  }
  SerialOpen(DoorState.ComPort, DoorState.IrqLine, DoorState.DataBits, DoorState.Parity,
             DoorState.PortSpeed, DoorState.FlowControl, DoorState.UseFossil);
  DoorState.PortState = "OPEN";
  DoorState.LocalMode = 0;
  // SerialOpen clears this flag, so it is set afterwards.
  SerialSetCarrierAbort(1);
}

}  // namespace kvarn
