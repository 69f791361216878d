#include "visit/dispatch.h"

#include <exception>

#include "door/hosttext.h"
#include "door/input.h"
#include "door/localscreen.h"
#include "door/open.h"
#include "door/state.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "install/sysopscreen.h"
#include "platform/ascii.h"
#include "platform/fileinfo.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/rounding.h"
#include "platform/random.h"
#include "platform/settings.h"
#include "visit/visit.h"

namespace kvarn {

namespace {

void SeedFromTimeOfDay() {
  SeedRandom(static_cast<uint32_t>(RemainderOf(Sys().TimeOfDay(), 86400.0)));
}

// The start-up screen clear, once the local side is known.
void StartLocalSide(bool lineOnStdio) {
  Sys().AttachLocalSide(lineOnStdio, Settings.Console);
  LocalClearScreen();
}

// The settings file's problems, one a line on the local screen.
void ReportSettings(const std::string& problems) {
  size_t start = 0;
  while (start < problems.size()) {
    size_t end = problems.find('\n', start);
    LocalWriteHostText(std::string_view(problems).substr(start, end - start));
    LocalWriteLine("");
    start = end + 1;
  }
}

// A sysop who types a command that is none (INSTAL, -h, help) in the host directory gets
// a visit for that node designation, which ends at once for want of its node file. Where
// standard error is a terminal (a sysop typing, not the host game) and the node file is
// missing, the reason is said there too.
void SayWhenNoNodeFileIsThere(const std::string& path) {
  if (!StandardErrorIsTerminal() || FactsOf(ResolvePath(path), false).Exists) return;
  WriteStandardError("kvarn: no node file " + path.substr(ProgramDir.size()) + " in " +
                     ProgramDir +
                     ": the program is started by the host game with a node number (kvarn 1 "
                     "reads INFO.1); see kvarn --help\n");
}

int Dispatch(const std::string& startedAs, const std::string& tail,
             const std::string& rightsNote) {
  const std::string upper = AsciiUpper(tail);
  SeedFromTimeOfDay();
  const std::string started = StartedProgramPath(startedAs);
  const size_t slash = started.rfind('/');
  ProgramDir = started.substr(0, slash + 1);
  ProgramFile = started.substr(slash + 1);
  std::string settingsProblems;
  const bool sysopCommand = upper.find("UNINSTALL") != std::string::npos ||
                            upper.find("INSTALL") != std::string::npos || upper.empty();
  try {
    LoadSettings(ProgramDir + "KVARN.INI",
                 [&](const std::string& message) { settingsProblems += message + "\n"; });
  } catch (const RuntimeFailure& failure) {
    // A visit ends through the failure path; the sysop's commands use no setting a visit
    // needs, and go on with the defaults after saying so.
    if (!sysopCommand) throw;
    settingsProblems += std::string(failure.what()) + "\n";
  }

  if (sysopCommand) {
    StartLocalSide(false);
    SeedFromTimeOfDay();
    if (upper.empty()) {
      ShowUsage();
      ReportSettings(settingsProblems);
      if (!rightsNote.empty()) LocalWriteLine(rightsNote);
      DoorShutdown();
    }
    return RunSysopCommand(upper.find("UNINSTALL") != std::string::npos,
                           settingsProblems + (rightsNote.empty() ? "" : rightsNote + "\n"));
  }

  // A visit: the node file says whether the caller's line is standard input/output, and so
  // where the local screen is. Its reader seeds the generator last.
  const std::string nodeFile = NodeFilePath(upper);
  SayWhenNoNodeFileIsThere(nodeFile);
  ReadNodeFile(nodeFile);
  if (!rightsNote.empty()) WriteStandardError(rightsNote + "\n", DoorLineOnStdio());
  StartLocalSide(DoorLineOnStdio());
  ReportSettings(settingsProblems);
  RunVisit();
  return 0;
}

}  // namespace

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; i++) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  if (tail.size() > 127) tail.resize(127);
  return tail;
}

std::string NodeFilePath(const std::string& upperTail) {
  if (upperTail.find("LOCAL") != std::string::npos) return ProgramDir + "INFO.0";
  size_t dot = upperTail.find('.');
  std::string designation =
      TrimBlank(dot == std::string::npos ? upperTail : upperTail.substr(dot + 1));
  // Outside input must not name a file outside the host directory.
  if (designation.find('/') != std::string::npos || designation.find('\0') != std::string::npos ||
      designation == "." || designation == "..") {
    throw RuntimeFailure("refused node designation " + designation);
  }
  return ProgramDir + "INFO." + designation;
}

void ShowUsage() {
  static const struct {
    int Row;
    const char* Text;
  } kUsage[] = {
      {1, "KVARN - ver 1.0 - compiled March, 1996"},
      {5, "KESTROVAN can't be run from the command line..(other than to install,"},
      {6, "or to uninstall with KVARN UNINSTALL)"},
      {8, "To install it, copy KVARN.EXE to your DUSKMOOR directory, and type"},
      {9, "KVARN INSTALL <ENTER>"},
      {11, "KVARN will then be controlled automagically by DUSKMOOR."},
      {13, "If you _really_ want to remove KESTROVAN, type KVARN UNINSTALL <ENTER>"},
  };
  for (const auto& line : kUsage) {
    LocalLocate(line.Row, 1);
    LocalWrite(line.Text);
  }
  LocalWriteLine("");
}

int RunProgram(const std::string& startedAs, const std::string& tail,
               const std::string& rightsNote) {
  // A file service that waits for a share still hears SIGTERM and the caller's hang-up,
  // while the platform the watch asks is there.
  SetFileWaitWatch(&WatchEndsWhileFilesWait);
  struct Unwatch {
    ~Unwatch() { SetFileWaitWatch(nullptr); }
  } unwatch;
  try {
    try {
      // INSTALL and UNINSTALL return their status; every other branch ends the program.
      return Dispatch(startedAs, tail, rightsNote);
    } catch (const RuntimeFailure& failure) {
      ErrorTrap(failure.what());
    } catch (const std::exception& failure) {
      ErrorTrap(std::string("run-time failure: ") + failure.what());
    }
  } catch (const ProgramEnd&) {
  }
  return 0;
}

}  // namespace kvarn
