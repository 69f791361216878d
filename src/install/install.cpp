// INSTALL: the module's entry goes to the end of the host's module list, the news and the
// bar announce it, and KVARN.DTE lets every player play today.
#include "install/install.h"

#include "hostfiles/daynumber.h"
#include "hostfiles/filesystems.h"
#include "hostfiles/hostlines.h"
#include "hostfiles/locks.h"
#include "hostfiles/programdir.h"
#include "install/listfile.h"
#include "install/sysopkeys.h"
#include "install/sysopscreen.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace kvarn {

namespace {

constexpr int kDailyRecords = 500;

// Asks until the list exists; ends the program when the sysop says no.
void MakeSureListExists(const std::string& list) {
  while (FileExists(list) == 0) {
    SysopWriteLine("A possible error has been detected.....");
    SysopWriteLine("The DUSKMOOR file 3RDPARTY.DAT is missing...");
    SysopWriteLine("(KVARN must be run from the same directory as Duskmoor!)");
    SysopWriteLine("");
    SysopWriteLine("If we're really in your DUSKMOOR directory, may we create one (Y/N)?");
    if (WaitForYesOrNo() == 'N') {
      EndSysopCommand(AnsweredForWantOfKeys() ? SysopOutcome::NotDone : SysopOutcome::Done);
    }
    // A list that appeared meanwhile is left as it is; the test below finds it. A name that
    // neither takes the new list nor holds one (nothing it is, or points to, can be read)
    // would ask for ever: that is a failure.
    if (!CreateFileExclusive(list, ";Duskmoor 3rd party data file\r\n") && FileExists(list) == 0) {
      throw RuntimeFailure("cannot create " + list);
    }
    SysopWriteLine("");
    SysopWriteLine("Created");
    SysopClearScreen();
  }
}

[[noreturn]] void ShowAlreadyInstalled() {
  SysopClearScreen();
  SysopLocate(3, 1);
  SysopWriteLine("KESTROVAN is already installed!");
  // What INSTALL is for holds already: a script that installs again has not failed.
  EndSysopCommand(SysopOutcome::Done);
}

// The list before and after the entry was added, to take it back out again.
struct ListChange {
  std::string Before;
  std::vector<std::string> After;
};

// Appends the entry to the list as it is under the lock, so that nothing another program
// wrote to it since the first look is lost.
ListChange AddModuleEntry(const std::string& list) {
  SharedFileLock lock(list);
  ListChange change{ReadListBytes(list), ReadListFile(list)};
  if (HoldsModuleEntry(change.After)) ShowAlreadyInstalled();
  DropEmptyLines(change.After);
  change.After.push_back(ModuleCommandLine());
  change.After.push_back(ModuleMenuLine);
  WriteListFile(list, change.After);
  return change;
}

// An install that failed after the entry went in takes it back out, so that running INSTALL
// again does the whole job instead of finding the entry. The list as it was, unless another
// program changed it meanwhile: then only the entry's lines go.
void TakeModuleEntryBack(const std::string& list, const ListChange& change) {
  SharedFileLock lock(list);
  std::vector<std::string> lines = ReadListFile(list);
  if (lines == change.After) {
    ReplaceFile(list, change.Before);
  } else {
    RemoveModuleEntries(lines);
    WriteListFile(list, lines);
  }
}

// Records 1 to 500 of KVARN.DTE get the day number of 1 January 1995; later records stay.
void ResetDailyPlayFile() {
  std::string records;
  for (int i = 0; i < kDailyRecords; i++) {
    uint32_t day = static_cast<uint32_t>(kInstallDayNumber);
    for (int b = 0; b < 4; b++) records += static_cast<char>((day >> (8 * b)) & 0xff);
  }
  WriteRecord(ProgramDir + "KVARN.DTE", 0, records);
}

}  // namespace

void InstallModule() {
  // Where no lock can hold, nothing is written (not even DEBUG.MUL): the sysop hears why
  // and what holds.
  if (const std::string why = WhyLocksCannotHold(ProgramDir); !why.empty()) {
    SysopSayWhy("KESTROVAN is not installed: " + why);
    EndSysopCommand(SysopOutcome::NotDone);
  }
  const std::string list = ListFileName();
  MakeSureListExists(list);
  if (HoldsModuleEntry(ReadListFile(list))) ShowAlreadyInstalled();
  const ListChange change = AddModuleEntry(list);
  try {
    AppendNewsLines({"  `0Y`2o!", "  `0A`2nyone `0S`2een `0T`2he `0K`2estrovan `0A`2round?",
                     NewsSeparatorLine});
    AppendBarLines({"  `%Stable hand:", "  `0Any of you seen the kestrovan around?"});
    ResetDailyPlayFile();
  } catch (...) {
    // Whatever ended the install (a failed write, a termination during a lock wait), the
    // ending it was on its way to goes on; a list that cannot be put back stays as it is.
    try {
      TakeModuleEntryBack(list, change);
    } catch (...) {
    }
    throw;
  }
  SysopClearScreen();
  SysopWriteLine("The KESTROVAN Duskmoor Module has been installed into the game!");
  SysopWriteLine("");
  SysopWriteLine("Thanks for trying KESTROVAN, SysOp......hope your users enjoy it.");
  SysopWriteLine("");
  SysopWriteLine("And - thanks to Talbrook for making it possible!");
  EndSysopCommand(SysopOutcome::Done);
}

}  // namespace kvarn
