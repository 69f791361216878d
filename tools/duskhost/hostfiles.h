// The host game's own files as the stand-in host keeps them: the player file with the
// host's fields in the record's reserved spans, the node file it writes before starting a
// module, the module list, the colour codes, and the lock-file convention it shares with
// the modules. One header for all of them; each has a file of its own.
#pragma once

#include "colors.h"
#include "files.h"
#include "locks.h"
#include "modulelist.h"
#include "nodefile.h"
#include "players.h"
