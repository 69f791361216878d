// The program's entry: kvarn [INSTALL | UNINSTALL | LOCAL | node], or the sysop's options
// --help, --version and --check [DIR]. Every ending of a run, signals included, comes back
// here and leaves the terminal as it was found. A visit and the usage text exit 0 (the host
// game's starts); INSTALL and UNINSTALL exit 1 when they could not do what was asked; a
// usage error (2), a start outside any host directory and a run as root that cannot take
// the host directory's owner's rights (1) end before anything is set up.
#include "platform/fileinfo.h"
#include "platform/linux/linux_platform.h"
#include "visit/dispatch.h"
#include "visit/options.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be the next file's.
  kvarn::OpenClosedStandardStreams();
  // The options need no terminal, no signals and no platform: answered before any is set up.
  const int status = kvarn::RunSysopOption(argc, argv);
  if (status >= 0) return status;
  const int refused = kvarn::RefuseStrayStart(argc, argv);
  if (refused >= 0) return refused;
  std::string rightsNote;
  const int rightsRefused = kvarn::TakeHostOwnersRights(argc, argv, rightsNote);
  if (rightsRefused >= 0) return rightsRefused;
  auto platform = kvarn::MakeLinuxPlatform();
  kvarn::SetPlatform(platform.get());
  const int ended = kvarn::RunProgram(argc > 0 ? argv[0] : "kvarn",
                                      kvarn::CommandTail(argc, argv), rightsNote);
  platform->RestoreTerminal();
  return ended;
}
