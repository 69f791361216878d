// What the command line settles before the platform is set up: the sysop's options and the
// refusals that end a run at once with an exit status of their own.
#pragma once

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

}  // namespace kvarn
