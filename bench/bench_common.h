// Pieces every benchmark program uses: processes and the clock, host directories, visits,
// and the stand-in host's board.
#pragma once

#include "board.h"
#include "hosts.h"
#include "process.h"
#include "visits.h"
