#include "install/sysopkeys.h"

#include "door/input.h"
#include "door/localscreen.h"
#include "door/state.h"
#include "platform/fileinfo.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

// A sysop's question has no deadline: a key or a signal wakes the wait.
constexpr double kNoDeadline = 86400;

bool noKeyCame = false;

// The question is answered "no" when no key can ever come (a sysop's script with standard
// input from /dev/null or a closed pipe, a terminal gone without a SIGHUP): said on the
// local screen, and on standard error as well where the local screen may be nowhere or gone.
void SayNoKeyCanCome(const std::string& why) {
  noKeyCame = true;
  const std::string line = "No key can answer: " + why + ". Taken as N.";
  LocalWriteLine("");
  LocalWriteLine(line);
  if (!StandardOutputIsTerminal() || !StandardErrorIsStandardOutput()) {
    WriteStandardError("kvarn: " + line + "\n");
  }
}

// The next local key, or "" when none can ever come; ends the program when the run must end.
std::string WaitForLocalKey() {
  for (;;) {
    std::string key = Sys().ReadLocalKey();
    if (!key.empty()) return key;
    if (Sys().TerminateRequested() || Sys().HangupReceived()) DoorShutdown();
    if (const std::string why = Sys().LocalKeysNeverCome(); !why.empty()) {
      SayNoKeyCanCome(why);
      return "";
    }
    DoorWait(kNoDeadline);
  }
}

}  // namespace

bool AnsweredForWantOfKeys() { return noKeyCame; }

char WaitForYesOrNo() {
  for (;;) {
    std::string key = WaitForLocalKey();
    if (key.empty()) return 'N';
    if (key.size() != 1) continue;  // an extended key: byte 0 and a scan code
    if (key == "y" || key == "Y") return 'Y';
    if (key == "n" || key == "N") return 'N';
  }
}

std::string ReadLocalLine(size_t maxLength) {
  std::string line;
  for (;;) {
    std::string key = WaitForLocalKey();
    if (key.empty()) return "N";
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
