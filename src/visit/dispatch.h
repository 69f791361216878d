// The program's entry after the platform is installed: finds ProgramDir, dispatches on the
// upper-cased command tail (usage, UNINSTALL, INSTALL, LOCAL or a node designation) and
// runs the branch under the failure path ErrorTrap. Every ending comes back here.
#pragma once

#include <string>

namespace kvarn {

// argv[1..] joined by single blanks, at most 127 bytes.
std::string CommandTail(int argc, const char* const* argv);

// The node file for an upper tail: ProgramDir + "INFO.0" for LOCAL, else ProgramDir +
// "INFO." + the designation. Throws RuntimeFailure for a designation that could leave the
// host directory ("/", NUL, "." or "..").
std::string NodeFilePath(const std::string& upperTail);

// Runs the whole program for the tail; returns when it has ended, with the exit status:
// INSTALL's and UNINSTALL's (RunSysopCommand), 0 for every other run. rightsNote (when not
// empty) tells the sysop, once, that the run has the host directory's owner's rights: on
// the local screen for the sysop's commands, on standard error for a visit.
int RunProgram(const std::string& startedAs, const std::string& tail,
               const std::string& rightsNote = "");

// The usage text on the local screen.
void ShowUsage();

}  // namespace kvarn
