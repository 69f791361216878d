// The program's entry: kvarn [INSTALL | UNINSTALL | LOCAL | node]. Every ending, signals
// included, comes back here, leaves the terminal as it was found and exits 0.
#include "platform/linux/linux_platform.h"
#include "visit/dispatch.h"

int main(int argc, char** argv) {
  auto platform = kvarn::MakeLinuxPlatform();
  kvarn::SetPlatform(platform.get());
  kvarn::RunProgram(argc > 0 ? argv[0] : "kvarn", kvarn::CommandTail(argc, argv));
  platform->RestoreTerminal();
  return 0;
}
