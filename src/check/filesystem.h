// --check's findings on the host directory's file system: which it is (for FUSE, which
// client), what is known of its locks between machines, and what it did for this machine
// alone when tried on names of the check's own.
#pragma once

#include <string>

#include "check/report.h"

namespace kvarn {

// dir without a trailing slash. The trial is made only where this user may create files.
void CheckFileSystem(const std::string& dir, Report& report);

}  // namespace kvarn
