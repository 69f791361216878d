// Key input from line bytes: arbitrary bytes from the caller answer a run of questions.
// Every accepted key must be one of the question's set; the run ends when the caller's
// time runs out after the bytes are used up.
#include <cstdlib>
#include <string>

#include "door/input.h"
#include "door/open.h"
#include "fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvarn;
  auto& fake = fuzzing::FreshPlatform();
  DoorState.AnsiMode = 1;
  DoorState.PortSpeed = 38400;
  DoorState.ComPort = 1;
  DoorOpen();
  fake.TypeRemote(std::string(reinterpret_cast<const char*>(data), size));
  SetTimeLimit(1);
  const std::string sets[] = {"HhTt", "SsNn", "", "GgHh", "PpWw"};
  try {
    for (int question = 0;; question++) {
      const std::string& allowed = sets[question % 5];
      std::string key;
      DoorInputLine(" ", "", key, -1, allowed);
      const std::string effective = allowed.empty() ? DefaultKeySet + '\b' + '\r' : allowed;
      if (key.size() != 1 || effective.find(key) == std::string::npos) std::abort();
    }
  } catch (const ProgramEnd&) {
  }
  return 0;
}
