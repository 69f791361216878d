// The host's list of add-on modules, 3RDPARTY.DAT, and how an entry's command line runs.
#pragma once

#include <string>
#include <vector>

namespace duskhost {

// An entry of 3RDPARTY.DAT: its command line and the menu line under which it is listed.
struct ModuleEntry {
  std::string CommandLine;
  std::string MenuLine;
};
// The two-line entries of the list; comment lines (";") and empty lines are skipped.
std::vector<ModuleEntry> ReadModuleList(const std::string& dir);

// The program and arguments of an entry's command line: the trailing " *" is dropped, the
// node designation appended. No shell sees the line: when the whole rest names a file it is
// the program (paths may hold blanks), otherwise the line is split at blanks.
std::vector<std::string> ModuleArguments(const std::string& commandLine,
                                         const std::string& designation);

}  // namespace duskhost
