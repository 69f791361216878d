// The door layer's one global record and every ending of the program: the carrier test,
// the orderly shutdown, the fatal-error log DEBUG.MUL and the run-time failure path.
#pragma once

#include <cstdint>
#include <string>

namespace kvarn {

struct DoorStateRecord {
  int32_t EndTime = 0;    // clock second at which the caller's time runs out
  bool TimeLimited = false;  // a visit's time limit is set (the sysop's commands have none)
  int32_t PortSpeed = 0;  // bits per second; 0 = a local visit
  int16_t LocalMode = 0;  // -1 = local visit: nothing to or from the line
  int16_t Parity = 0;
  std::string ErrorText;  // text of a fatal error to be logged
  int16_t ComPort = 0;
  int16_t FlowControl = 0;
  int16_t UseFossil = 0;  // 0 = the tty back-end ("INTERNAL"), 1 = the standard input/output line
  int16_t IrqLine = 0;
  int16_t DataBits = 0;
  std::string PortState;  // "OPEN" once DoorOpen opened the port
  int16_t AnsiMode = 0;   // 1 = the caller takes ANSI colour and clear sequences
};

extern DoorStateRecord DoorState;

// Back to the state at program start (tests run many visits in one process).
void ResetDoorState();

// True when the visit is local or the carrier is present. On a lost carrier it shows
// "(**CARRIER DROPPED**)" on the local screen and ends the program.
bool CheckCarrier();

// Releases the port if it was opened and ends the program with exit status 0.
[[noreturn]] void DoorShutdown();

// Appends one DEBUG.MUL line: the text with the date and time (standard error where the
// log cannot be written).
void AppendErrorLog(const std::string& text);

// Appends ErrorText with the date and time to DEBUG.MUL and ends the program.
[[noreturn]] void LogFatalError();

// Appends the text with the date and time to DEBUG.MUL (to standard error where that
// cannot be written); the run goes on.
void AppendErrorLog(const std::string& text);

// The run-time failure path: appends one DEBUG.MUL line naming the failure (nothing is
// shown to the caller), then ends the program through DoorShutdown.
[[noreturn]] void ErrorTrap(const std::string& failure);

// The text without the bytes of code 0 to 32 at either end.
std::string TrimBlank(const std::string& text);

// The decimal text of a number as the story writes it: a leading blank when it is not
// negative, a minus sign when it is.
std::string SignedDecimal(long value);

// The DEBUG.MUL line for a text at this moment: text, " Date >", mm-dd-yyyy, blank,
// hh:mm:ss (no line end).
std::string ErrorLogLine(const std::string& text);

}  // namespace kvarn
