// The two line back-ends: a tty device ("INTERNAL": a serial port or a pseudo-terminal),
// and the connection a BBS hands the door on standard input and output (a pseudo-terminal
// or a socket, where the line may speak telnet). Received bytes are read in chunks into a
// buffer; sends go to the driver in as large writes as it takes.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/settings.h"

namespace kvarn::linuxsys {

// A line whose descriptor the platform's wait can watch.
class PollableLine : public LineDevice {
 public:
  // The descriptor that becomes readable when bytes arrive or the line hangs up.
  virtual int ReadFd() const = 0;
  // The descriptor sends go to (the same as ReadFd on a tty device); the wait watches it
  // for a hang-up of its own (the reader of standard output gone).
  virtual int WriteFd() const = 0;
  // Received bytes already wait in the buffer.
  virtual bool Buffered() const = 0;
};

// Opens the tty device with the settings; throws RuntimeFailure naming the device when it
// cannot be opened or set up.
std::unique_ptr<PollableLine> OpenTtyLine(const std::string& device, const LineSettings& settings);

// Takes standard input (receive) and standard output (send) as the line, in raw,
// non-blocking mode until Close. The line speaks telnet when telnet says on, or when it
// says auto and standard input is a socket. speed is the caller's connection speed (it
// bounds the wait for the rest of a key sequence). Standard input or output that is
// /dev/null (or was closed at start) carries no caller: throws RuntimeFailure saying so.
std::unique_ptr<PollableLine> OpenStdioLine(TelnetMode telnet, int32_t speed);

}  // namespace kvarn::linuxsys
