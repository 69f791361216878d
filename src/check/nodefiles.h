// The node files' part of `kvarn --check`: for each INFO.<node> in the host directory,
// whether a visit can read it and what the visit would do with its port and speed.
#pragma once

#include "check/report.h"

namespace kvarn {

// One finding for each node file of ProgramDir (none there: a note). Reads each with the
// visit's reader; never reads a FIFO or a device, opens no line.
void ReportNodeFiles(Report& report);

}  // namespace kvarn
