#include "install/sysopkeys.h"

#include <cctype>
#include <optional>

#include "door/input.h"
#include "door/localscreen.h"
#include "door/state.h"
#include "install/sysopscreen.h"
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
  SysopWriteLine("");
  SysopSayWhy("No key can answer: " + why + ". Taken as N.");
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

// The next line of a standard input that is no terminal, or nullopt when none can come
// (said, as for keys); ends the program when the run must end.
std::optional<std::string> WaitForAnswerLine() {
  std::string line, why;
  if (Sys().ReadAnswerLine(line, why)) return line;
  if (Sys().TerminateRequested() || Sys().HangupReceived() || why.empty()) DoorShutdown();
  SayNoKeyCanCome(why);
  return std::nullopt;
}

}  // namespace

bool AnsweredForWantOfKeys() { return noKeyCame; }

char WaitForYesOrNo() {
  // Lines of a pipe or a file: Y or YES, N or NO in either case, blanks around them
  // ignored; any other line is passed over as another key would be.
  while (Sys().AnswersComeAsLines()) {
    const std::optional<std::string> line = WaitForAnswerLine();
    if (!line) return 'N';
    std::string answer = TrimBlank(*line);
    for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (answer == "Y" || answer == "YES") return 'Y';
    if (answer == "N" || answer == "NO") return 'N';
  }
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
  if (Sys().AnswersComeAsLines()) {
    // A line of a pipe or a file is the typed line: its printable bytes, as many as would
    // have been taken from the keyboard, shown after the question.
    const std::optional<std::string> piped = WaitForAnswerLine();
    if (!piped) return "N";
    for (unsigned char c : *piped) {
      if (c >= 32 && c != 127 && line.size() < maxLength) line += static_cast<char>(c);
    }
    SysopWriteLine(line);
    return line;
  }
  for (;;) {
    std::string key = WaitForLocalKey();
    if (key.empty()) return "N";
    if (key.size() != 1) continue;
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (c == '\r' || c == '\n') break;
    if (c == 8 || c == 127) {  // Backspace, as the terminal sends it either way
      if (!line.empty()) {
        line.pop_back();
        if (SysopScreenIsTerminal()) LocalWrite("\b \b");
      }
      continue;
    }
    if (c < 32 || line.size() >= maxLength) continue;
    line += key;
    if (SysopScreenIsTerminal()) LocalWrite(key);
  }
  // A pipe or a file gets the line at its end, whole, not its keys and their corrections.
  if (SysopScreenIsTerminal()) {
    SysopWriteLine("");
  } else {
    SysopWriteLine(line);
  }
  return line;
}

}  // namespace kvarn
