#include "install/sysopkeys.h"

#include "door/input.h"
#include "door/localscreen.h"
#include "door/state.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

// A sysop's question has no deadline: a key or a signal wakes the wait.
constexpr double kNoDeadline = 86400;

// The next local key; ends the program when the run must end.
std::string WaitForLocalKey() {
  for (;;) {
    std::string key = Sys().ReadLocalKey();
    if (!key.empty()) return key;
    if (Sys().TerminateRequested() || Sys().HangupReceived()) DoorShutdown();
    DoorWait(kNoDeadline);
  }
}

}  // namespace

char WaitForYesOrNo() {
  for (;;) {
    std::string key = WaitForLocalKey();
    if (key.size() != 1) continue;  // an extended key: byte 0 and a scan code
    if (key == "y" || key == "Y") return 'Y';
    if (key == "n" || key == "N") return 'N';
  }
}

std::string ReadLocalLine(size_t maxLength) {
  std::string line;
  for (;;) {
    std::string key = WaitForLocalKey();
    if (key.size() != 1) continue;
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (c == '\r' || c == '\n') break;
    if (c == 8 || c == 127) {  // Backspace, as the terminal sends it either way
      if (!line.empty()) {
        line.pop_back();
        LocalWrite("\b \b");
      }
      continue;
    }
    if (c < 32 || line.size() >= maxLength) continue;
    line += key;
    LocalWrite(key);
  }
  LocalWriteLine("");
  return line;
}

}  // namespace kvarn
