// Starting a module the way BBS software starts a native door: in the host directory, with
// no descriptor of the host but its standard ones, on the host's terminal or on a
// pseudo-terminal of its own, and ended on a hang-up with SIGHUP, then SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace duskhost {

// Runs the program in dir on the host's own terminal and waits for it.
int RunOnTerminal(const std::string& dir, const std::vector<std::string>& args);

struct PtyChild {
  pid_t Pid = -1;
  int Master = -1;  // non-blocking, close-on-exec
};
// Starts the program in dir with a new 80x25 pseudo-terminal in raw mode as its standard
// input, output and error and as its controlling terminal.
PtyChild StartOnPty(const std::string& dir, const std::vector<std::string>& args);

// Starts the program in dir with the connection as its standard input and output (in
// blocking mode, as socket-passing BBS software hands it over), in a session of its own
// with no controlling terminal. pidFd is a descriptor that polls readable when it has
// ended (-1 where the kernel has none).
struct SocketChild {
  pid_t Pid = -1;
  int PidFd = -1;
};
SocketChild StartOnSocket(const std::string& dir, const std::vector<std::string>& args, int socket);

// Runs the program on a pseudo-terminal and copies bytes both ways between it and the
// given descriptors until it ends (input -1: nothing is typed). Returns its exit status.
int RunBridged(const std::string& dir, const std::vector<std::string>& args, int inFd, int outFd);

// The hang-up signals in order and how long each gets before the next.
constexpr int kSignalGraceMs = 300;
// Blocking form of the escalation, for a child whose line is already closed.
void EndChild(pid_t pid);

}  // namespace duskhost
