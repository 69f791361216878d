// Which node each player is on, for every duskhost of one host directory at once, so that
// a player is on one node at a time: the player's record of ONLINE.DAT is locked while a
// node has the player, and holds that node's number for whoever is refused. The same file
// marks the nodes in use and the front door that serves the directory, with locks on
// ranges far past the players' records (locked, never written).
#pragma once

#include <map>
#include <set>
#include <string>

#include "players.h"

namespace duskhost {

// The node number a local game (duskhost play) is on.
constexpr int kLocalNode = 0;

// The player's marks of one duskhost process. The locks are open-file-description locks
// of the kernel: they go with the process, so a killed host leaves no player stuck, and a
// mark that a crash left in the file is only a number that nobody holds.
class Presence {
 public:
  explicit Presence(std::string dir) : dir_(std::move(dir)) {}
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Marks the player with this index as on the node. False when another node has the
  // player, of this process or another: holder is then that node's number (-1 when it
  // cannot be told). Throws when ONLINE.DAT cannot be opened or locked.
  bool Claim(int index, int node, int& holder);
  // Lets go of the player's mark (nothing when this process has none).
  void Release(int index);
  // Marks the node as in use; false when another process, or this one, has it. Throws as
  // Claim does.
  bool ClaimNode(int node);
  void ReleaseNode(int node);
  // Marks this process as the directory's one front door, for as long as it runs; false
  // when another process is.
  bool ClaimFrontDoor();

 private:
  std::string dir_;
  int fd_ = -1;              // ONLINE.DAT, opened at the first claim
  int File();                // fd_, opened now if it is not yet
  std::map<int, int> mine_;  // player index -> node, the marks this process holds
  std::set<int> nodes_;      // the nodes this process holds
};

// The refusal's line for a player whom another node has (holder as Claim gives it), with
// the player's name and no colour codes.
std::string AlreadyOnLine(const Player& player, int holder);

}  // namespace duskhost
