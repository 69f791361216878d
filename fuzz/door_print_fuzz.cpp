// The door colour-code walk: any text, with or without ANSI, on a remote line. Both sides
// must get the same bytes, and no code byte may survive StripDoorCodes. (The walk and
// StripDoorCodes differ on purpose where a byte 3 follows a byte 3.)
#include <cstdlib>
#include <string>

#include "door/open.h"
#include "door/output.h"
#include "fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvarn;
  if (size == 0) return 0;
  auto& fake = fuzzing::FreshPlatform();
  DoorState.AnsiMode = data[0] & 1;
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 1;
  DoorOpen();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  DoorPrint(text);
  // Output is held until the module waits or ends: compare what both sides were given.
  FlushOutput();
  if (fake.console != fake.line->sent) std::abort();
  if (StripDoorCodes(text).find('\x03') != std::string::npos) std::abort();
  CenterText(text);
  return 0;
}
