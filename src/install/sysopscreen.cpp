/*
 * Writes the sysop's output to the local screen and, when standard output takes plain lines,
 * repeats it there as text. It also runs INSTALL or UNINSTALL: EndSysopCommand records how the
 * command ended, and RunSysopCommand catches ProgramEnd and returns that outcome as a number.
 */
#include "install/sysopscreen.h"

#include <exception>

#include "door/localscreen.h"
#include "door/state.h"
#include "install/install.h"
#include "platform/fileinfo.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

// Standard output's plain form: whether its last byte ended a line.
bool plainAtLineStart = true;

// Stays NotDone unless EndSysopCommand sets it, so a run ended by a failure or a hang-up while
// waiting for a key is not reported as done.
SysopOutcome outcome = SysopOutcome::NotDone;

void WritePlain(const std::string& text) {
  if (text.empty()) return;
  WriteStandardOutput(text);
  plainAtLineStart = text.back() == '\n';
}

// After "abc" this writes a line end; after "abc\n" it writes nothing, so no blank line appears.
void EndPlainLine() {
  if (!plainAtLineStart) WritePlain("\n");
}

}  // namespace

bool SysopScreenIsTerminal() { return !Sys().StandardOutputTakesPlainLines(); }

void SysopWrite(const std::string& text) {
  LocalWrite(text);
  if (!SysopScreenIsTerminal()) WritePlain(text);
}

void SysopWriteLine(const std::string& text) {
  LocalWriteLine(text);
  if (!SysopScreenIsTerminal()) WritePlain(text + "\n");
}

void SysopClearScreen() {
  LocalClearScreen();
  if (!SysopScreenIsTerminal()) EndPlainLine();
}

void SysopLocate(int row, int column) {
  LocalLocate(row, column);
  if (!SysopScreenIsTerminal()) EndPlainLine();
}

// Standard error is skipped when it is the same stream as standard output, or the reason would
// appear there twice.
void SysopSayWhy(const std::string& line) {
  SysopWriteLine(line);
  if (!StandardErrorIsStandardOutput()) WriteStandardError("kvarn: " + line + "\n");
}

void EndSysopCommand(SysopOutcome ending) {
  outcome = ending;
  DoorShutdown();
}

int RunSysopCommand(bool uninstall, const std::string& firstLines) {
  outcome = SysopOutcome::NotDone;
  plainAtLineStart = true;
  try {
    try {
      size_t start = 0;
      while (start < firstLines.size()) {
        const size_t end = firstLines.find('\n', start);
        SysopWriteLine(firstLines.substr(start, end - start));
        start = end + 1;
      }
      // UninstallModule never returns, so InstallModule is reached only when uninstall is false.
      if (uninstall) UninstallModule();
      InstallModule();
    } catch (const RuntimeFailure& failure) {
      SysopSayWhy(std::string(uninstall ? "UNINSTALL" : "INSTALL") + " failed: " + failure.what());
      ErrorTrap(failure.what());
    } catch (const std::exception& failure) {
      const std::string text = std::string("run-time failure: ") + failure.what();
      SysopSayWhy(std::string(uninstall ? "UNINSTALL" : "INSTALL") + " failed: " + text);
      ErrorTrap(text);
    }
  } catch (const ProgramEnd&) {
  }
  if (!SysopScreenIsTerminal()) EndPlainLine();
  return static_cast<int>(outcome);
}

}  // namespace kvarn
