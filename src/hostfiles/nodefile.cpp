#include "hostfiles/nodefile.h"

#include "platform/platform.h"

namespace kvarn {

// Not built yet.
void ReadNodeFile(const std::string& path) { throw RuntimeFailure("node file reader not built: " + path); }

}  // namespace kvarn
