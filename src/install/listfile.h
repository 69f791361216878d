// Reading and rewriting the host's module list, and finding the module's entry in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvarn {

// The most a module list can sensibly hold, 16 MiB (some 150,000 modules); a larger file
// is refused rather than loaded.
constexpr int64_t kListFileLimit = int64_t{16} << 20;

// The list file's bytes, read whole within kListFileLimit.
std::string ReadListBytes(const std::string& name);

// ProgramDir + "3rdparty.dat" (an existing list in another case is the same file).
std::string ListFileName();

// Whether the line is the entry's command line: a path and " *", the path naming the file
// this run was started as (ProgramDir + ProgramFile) - the same file (device and inode, a
// link taken as itself), or the same path once ".", ".." and repeated slashes are resolved.
bool IsModuleCommandLine(const std::string& line);

// Whether any line is the entry's command line.
bool HoldsModuleEntry(const std::vector<std::string>& lines);

// Removes every command line of the entry (under any spelling) together with the line after
// it, if there is one.
void RemoveModuleEntries(std::vector<std::string>& lines);

// Writes the lines, each ended by CR LF, over the list: a temporary file in the same
// directory, flushed, renamed over the old one. A list longer than kListFileLimit is not
// written: RuntimeFailure, the old list left as it was.
void WriteListFile(const std::string& name, const std::vector<std::string>& lines);

}  // namespace kvarn
