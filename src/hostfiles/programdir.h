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

}  // namespace kvarn
