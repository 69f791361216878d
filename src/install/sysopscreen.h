// The sysop's screen for INSTALL and UNINSTALL, and how such a command ends. On a terminal
// the screen is the local screen; where standard output is a pipe or a file, the same texts
// go there as plain lines as well (no colours, no cursor moves: a move to another row or a
// clear of the screen ends the line begun), so that a script or a log keeps them.
#pragma once

#include <string>

namespace kvarn {

void SysopWrite(const std::string& text);
void SysopWriteLine(const std::string& text);
void SysopClearScreen();
void SysopLocate(int row, int column);
// Whether the screen is a terminal (its lines can be written over).
bool SysopScreenIsTerminal();

// Why the command did not do (all) it was asked: a line on the sysop's screen, and on
// standard error ("kvarn: " and the line) as well unless that is the same file as the
// screen's: a script that keeps only standard output's lines, or none, still hears it.
void SysopSayWhy(const std::string& line);

// The exit status of INSTALL and UNINSTALL.
enum class SysopOutcome {
  Done = 0,     // the sysop's command did its job, or the sysop answered N
  NotDone = 1,  // it could not do (all) it was asked; the reason was said
};

// Ends the command with the outcome (the exit status RunSysopCommand returns).
[[noreturn]] void EndSysopCommand(SysopOutcome outcome);

// Runs INSTALL or UNINSTALL after the lines to show first (the settings file's problems, a
// note on the rights it runs with; one a line ended by "\n") are shown, and
// returns the exit status: 1 unless the command ended Done (a failure, a termination or
// hang-up, a question no answer reached); a failure is said with SysopSayWhy and logged in
// DEBUG.MUL as a visit's is.
int RunSysopCommand(bool uninstall, const std::string& firstLines);

}  // namespace kvarn
