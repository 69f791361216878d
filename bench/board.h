// The stand-in host's telnet front door on loopback, its callers and their modules.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "visits.h"

namespace bench {

// The stand-in host's telnet front door on loopback.
struct Board {
  pid_t Pid = -1;
  int Port = 0;
  std::string Dir;
};
// A board in a new host directory made by `duskhost new`, with players extra players; the
// module list holds the module, and a second place when one is given (the floor).
Board StartBoard(const std::string& duskhost, const std::string& kvarn, int players, int nodes,
                 const std::string& secondPlace = "");
void StopBoard(Board& board);
extern const int kBoardDemoPlayers;  // `duskhost new` makes these players first
// A caller of the board; its visit is reached by Enter().
Visit Call(const Board& board);
// Picks the player and the place (counted from 1); true once the place has been chosen.
bool Enter(std::vector<Visit*> callers, const std::vector<int>& players, double timeout,
           int place = 1);
// The module of each caller, found among the board's children by its node designation.
void FindModules(const Board& board, std::vector<Visit*> callers);

}  // namespace bench
