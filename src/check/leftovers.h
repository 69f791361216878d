// What killed runs leave in the host directory besides their locks: a take-over's claim
// beside a lock (.kvarn-takeover-<lock>.tmp) and the temporary file of a rewrite
// (.kvarn-<pid>-<16 hex digits>.tmp).
#pragma once

#include "check/report.h"

namespace kvarn {

// One finding for each such name in ProgramDir: a PROBLEM with the command that removes it
// when it is older than kStaleLockSeconds or not a file, a note while it is young (a run
// is using it now). Nothing when there is none.
void ReportLeftovers(Report& report);

}  // namespace kvarn
