#include "door/open.h"

#include <string>

#include "door/localscreen.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "platform/platform.h"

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

namespace {

// A visit played on the local side where the program has no terminal (a BBS starts it with
// the caller's connection on standard input and output): no key can come and nobody sees it,
// and it would hold its node until the time limit. It ends at once, saying why.
void RequireLocalTerminal(const std::string& why) {
  if (Sys().LocalSideHasTerminal()) return;
  DoorState.ErrorText = why +
                        ": the visit is played on the local side, where neither standard "
                        "input nor standard output is a terminal: nobody can play";
  LocalWriteLine("");
  LocalWriteLine(DoorState.ErrorText);
  LogFatalError();
}

}  // namespace

void DoorOpen() {
  if (DoorState.PortSpeed == 0) {
    DoorState.LocalMode = -1;
    RequireLocalTerminal("Speed 0 is a local game");
    return;
  }
  if (!SpeedAccepted(DoorState.PortSpeed)) {
    LocalWriteLine("");
    LocalWriteLine("Error Initializing Port!");
    DoorState.ErrorText = "Invalid Baudrate Error!  ";
    LogFatalError();
  }
  SerialOpen(DoorState.ComPort, DoorState.IrqLine, DoorState.DataBits, DoorState.Parity,
             DoorState.PortSpeed, DoorState.FlowControl, DoorState.UseFossil);
  DoorState.PortState = "OPEN";
  DoorState.LocalMode = 0;
  SerialSetCarrierAbort(1);
  if (!SerialPortOpen())
    RequireLocalTerminal("Port " + std::to_string(DoorState.ComPort) + " opens no line");
}

}  // namespace kvarn
