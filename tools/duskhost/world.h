// The commands of the stand-in host: a demo world, a local game, the telnet front door.
#pragma once

#include <string>

namespace duskhost {

// Creates the demo host world in dir and installs the module found at kvarnPath there.
int NewWorld(const std::string& dir, const std::string& kvarnPath);

// One visit of "Other Places"; playerNumber 0 asks for the player. Node 0 is a local game
// on the terminal; another node is a caller's, whose line is standard input and output.
int Play(const std::string& dir, int playerNumber, int node);

// How serve hands a caller to the module: on a pseudo-terminal it bridges to the
// connection, or the connection itself as the module's standard input and output.
enum class ModuleLine { Pty, Socket };

// The multi-node telnet front door; runs until SIGINT or SIGTERM.
int Serve(const std::string& dir, const std::string& listen, int nodes,
          ModuleLine line = ModuleLine::Pty);

}  // namespace duskhost
