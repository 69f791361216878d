// The sysop's commands: INSTALL adds the module to the host's module list 3RDPARTY.DAT,
// announces it in the news and the bar and creates KVARN.DTE; UNINSTALL takes it out and
// may erase its files. Local terminal only.
#pragma once

#include <string>
#include <vector>

namespace kvarn {

// The module's menu line in the host's list.
extern const std::string ModuleMenuLine;

// The entry's command line: ProgramDir + the executable's file name + " *".
std::string ModuleCommandLine();

// The list file's lines without their line ends; a byte 26 ends the file.
std::vector<std::string> ReadListFile(const std::string& name);
// Removes every line of length 0; the others keep their order.
void DropEmptyLines(std::vector<std::string>& lines);

[[noreturn]] void InstallModule();
[[noreturn]] void UninstallModule();

}  // namespace kvarn
