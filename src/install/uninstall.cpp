// UNINSTALL: the module's entry leaves the host's module list; on a second yes the
// daily-play file and the program (the file it was started as) are erased.
#include <cstdint>

#include "hostfiles/locks.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "install/listfile.h"
#include "install/sysopkeys.h"
#include "install/sysopscreen.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace kvarn {

namespace {

const std::string kEraseQuestion = "Erase KESTROVAN files? (Y/N)? ";
// The answer stays on its row of 80 columns.
const size_t kLongestAnswer = 80 - kEraseQuestion.size() - 1;

// Takes the entry out of the list as it is under the lock (the first look was made before
// the sysop's answer, which may have taken a while).
void RemoveModuleEntry(const std::string& list) {
  SharedFileLock lock(list);
  std::vector<std::string> lines = ReadListFile(list);
  DropEmptyLines(lines);
  RemoveModuleEntries(lines);
  WriteListFile(list, lines);
}

// Asks at row 4 until the answer is Y or N; a wrong answer is erased before the next try.
bool SysopWantsFilesErased() {
  std::string answer;
  for (;;) {
    SysopLocate(4, 1);
    // A wrong answer is blanked on a terminal; a pipe or a file gets the question again
    // on a line of its own.
    if (!answer.empty() && SysopScreenIsTerminal()) {
      SysopWrite(kEraseQuestion + std::string(answer.size(), ' '));
      SysopLocate(4, 1);
    }
    SysopWrite(kEraseQuestion);
    answer = AsciiUpper(ReadLocalLine(kLongestAnswer));
    if (answer == "N") return false;
    if (answer == "Y") return true;
  }
}

// The running program cannot be opened for writing (its text is busy), so its existence is
// taken from its size; an empty file counts as missing and goes, as with the other files.
int16_t ProgramFileExists(const std::string& name) {
  const int64_t size = FileSize(name);
  if (size == 0) DeleteFile(name);
  return size > 0 ? -1 : 0;
}

void EraseFile(const std::string& name, const std::string& shownAs, int16_t exists) {
  if (exists != 0) {
    DeleteFile(name);
    SysopWriteLine(shownAs + " - erased");
  } else {
    SysopWriteLine(shownAs + " not found");
  }
}

}  // namespace

void UninstallModule() {
  const std::string list = ListFileName();
  if (FileExists(list) != -1) {
    SysopWriteLine("An error has been detected.....");
    SysopWriteLine("The DUSKMOOR file 3rdParty.Dat is missing...");
    SysopWriteLine("(KVARN must be run from the same directory as Duskmoor!)");
    SysopSayWhy("Nothing was changed: no 3RDPARTY.DAT in " + ProgramDir + ".");
    EndSysopCommand(SysopOutcome::NotDone);
  }
  std::vector<std::string> lines = ReadListFile(list);
  DropEmptyLines(lines);
  if (!HoldsModuleEntry(lines)) {
    SysopWriteLine("A small problem....");
    SysopWriteLine("KESTROVAN can't be uninstalled, 'cause it appears it isn't installed.");
    SysopSayWhy("Nothing was changed: " + ResolvePath(list) + " holds no entry for " + ProgramDir +
                ProgramFile + ".");
    EndSysopCommand(SysopOutcome::NotDone);
  }
  SysopClearScreen();
  SysopLocate(3, 1);
  SysopWrite("Are you sure you want to remove KESTROVAN? (Y/N)");
  if (WaitForYesOrNo() == 'N') {
    if (AnsweredForWantOfKeys()) EndSysopCommand(SysopOutcome::NotDone);
    SysopClearScreen();
    EndSysopCommand(SysopOutcome::Done);
  }
  RemoveModuleEntry(list);
  SysopClearScreen();
  SysopWrite("The KESTROVAN Duskmoor IGM has been 'disconnected' from DUSKMOOR.");
  if (!SysopWantsFilesErased()) {
    EndSysopCommand(AnsweredForWantOfKeys() ? SysopOutcome::NotDone : SysopOutcome::Done);
  }
  SysopLocate(6, 1);
  const std::string dailyPlayFile = ProgramDir + "KVARN.DTE";
  EraseFile(dailyPlayFile, "KVARN.DTE", FileExists(dailyPlayFile));
  // The file the program was started as: a link in the host directory goes, not its
  // target. The running program goes on from memory until it ends.
  const std::string program = ProgramDir + ProgramFile;
  EraseFile(program, "KVARN.EXE", ProgramFileExists(program));
  EndSysopCommand(SysopOutcome::Done);
}

}  // namespace kvarn
