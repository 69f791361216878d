// UNINSTALL: the module's entry leaves the host's module list; on a second yes the
// daily-play file and the program (the file it was started as) are erased.
#include <cstdint>

#include "door/localscreen.h"
#include "door/state.h"
#include "hostfiles/locks.h"
#include "hostfiles/programdir.h"
#include "install/install.h"
#include "install/listfile.h"
#include "install/sysopkeys.h"
#include "platform/files.h"

namespace kvarn {

namespace {

const std::string kEraseQuestion = "Erase KESTROVAN files? (Y/N)? ";
// The answer stays on its row of 80 columns.
const size_t kLongestAnswer = 80 - kEraseQuestion.size() - 1;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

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
    LocalLocate(4, 1);
    if (!answer.empty()) {
      LocalWrite(kEraseQuestion + std::string(answer.size(), ' '));
      LocalLocate(4, 1);
    }
    LocalWrite(kEraseQuestion);
    answer = Upper(ReadLocalLine(kLongestAnswer));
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
    LocalWriteLine(shownAs + " - erased");
  } else {
    LocalWriteLine(shownAs + " not found");
  }
}

}  // namespace

void UninstallModule() {
  const std::string list = ListFileName();
  if (FileExists(list) != -1) {
    LocalWriteLine("An error has been detected.....");
    LocalWriteLine("The DUSKMOOR file 3rdParty.Dat is missing...");
    LocalWriteLine("(KVARN must be run from the same directory as Duskmoor!)");
    DoorShutdown();
  }
  std::vector<std::string> lines = ReadListFile(list);
  DropEmptyLines(lines);
  if (!HoldsModuleEntry(lines)) {
    LocalWriteLine("A small problem....");
    LocalWriteLine("KESTROVAN can't be uninstalled, 'cause it appears it isn't installed.");
    DoorShutdown();
  }
  LocalClearScreen();
  LocalLocate(3, 1);
  LocalWrite("Are you sure you want to remove KESTROVAN? (Y/N)");
  if (WaitForYesOrNo() == 'N') {
    if (!AnsweredForWantOfKeys()) LocalClearScreen();
    DoorShutdown();
  }
  RemoveModuleEntry(list);
  LocalClearScreen();
  LocalWrite("The KESTROVAN Duskmoor IGM has been 'disconnected' from DUSKMOOR.");
  if (!SysopWantsFilesErased()) DoorShutdown();
  LocalLocate(6, 1);
  const std::string dailyPlayFile = ProgramDir + "KVARN.DTE";
  EraseFile(dailyPlayFile, "KVARN.DTE", FileExists(dailyPlayFile));
  // The file the program was started as: a link in the host directory goes, not its
  // target. The running program goes on from memory until it ends.
  const std::string program = ProgramDir + ProgramFile;
  EraseFile(program, "KVARN.EXE", ProgramFileExists(program));
  DoorShutdown();
}

}  // namespace kvarn
