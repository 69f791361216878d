// What the command line settles before the platform is set up: the sysop's options and the
// refusals that end a run at once with an exit status of their own.
#pragma once

#include <string>

namespace kvarn {

// The sysop's options, answered on standard output before anything else is done: --help,
// --version (each the whole command tail) and --check [DIR]; any other tail starting with
// "--" is a usage error on standard error (2). Returns the exit status, or -1 when the
// command line is none of them.
int RunSysopOption(int argc, const char* const* argv);

// Refuses a command or a visit started through PATH outside a host directory (INSTALL
// would make /usr/bin one, UNINSTALL erase the installed program): says on standard error
// which directory it would have used and how to start it from the host directory, writes
// nothing, and returns 1. Returns -1 when the run may go on (the usage text always may).
int RefuseStrayStart(int argc, const char* const* argv);

// A run as root in a host directory that belongs to another user goes on with that user's
// rights (platform/rights/owner_rights.h), taken here before any host file is touched; note
// gets the line that tells the sysop ("" when nothing changed). Returns -1 when the run may
// go on; 1, having said why on standard error, when the directory cannot be told or the
// rights cannot be taken (a run as root must not go on then).
int TakeHostOwnersRights(int argc, const char* const* argv, std::string& note);

}  // namespace kvarn
