#include "hostfiles/programdir.h"

namespace kvarn {

std::string ProgramDir;
std::string ProgramFile;

}  // namespace kvarn
