// The host directory, which is the module's own: every host and module file is named
// ProgramDir + file name. It ends in "/".
#pragma once

#include <string>

namespace kvarn {

extern std::string ProgramDir;

}  // namespace kvarn

namespace kvarn {

// The executable's own file name as it was started (the link's name when started through
// a link); the module-list entry is ProgramDir + ProgramFile + " *".
extern std::string ProgramFile;

struct StartedProgram;

// Whether the directory (ending in "/") holds the host's module list or player file, in
// any case: the mark of a host directory.
bool HoldsHostFiles(const std::string& dir);

// "" when the program may take the directory it was started from as the host directory.
// Found through PATH outside a host directory, its own directory (/usr/bin, say) is taken
// only when it holds the host's files; otherwise the reason, for the sysop.
std::string StrayStartProblem(const StartedProgram& started);

}  // namespace kvarn
