// Reading and rewriting the host's module list, and finding the module's entry in it.
#pragma once

#include <string>
#include <vector>

namespace kvarn {

// ProgramDir + "3rdparty.dat" (an existing list in another case is the same file).
std::string ListFileName();

// Whether any line is exactly the entry's command line.
bool HoldsModuleEntry(const std::vector<std::string>& lines);

// Removes every command line of the entry together with the line after it, if there is one.
void RemoveModuleEntries(std::vector<std::string>& lines);

// Writes the lines, each ended by CR LF, over the list: a temporary file in the same
// directory, flushed, renamed over the old one.
void WriteListFile(const std::string& name, const std::vector<std::string>& lines);

}  // namespace kvarn
