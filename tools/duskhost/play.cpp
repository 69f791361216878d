// `duskhost play`: what the host's "Other Places" menu does. The player picks a module of
// 3RDPARTY.DAT; the host writes the node file and runs the entry with the node in its tail,
// then reads the player's mail and shows the day's news. A local game (INFO.0, LOCAL) plays
// on the sysop's terminal; with a node, as a BBS runs the host as a door for a caller,
// standard input and output are the caller's line and the module is told so.
#include <unistd.h>

#include <cstdio>

#include "hostfiles.h"
#include "keyboard.h"
#include "mail.h"
#include "presence.h"
#include "screens.h"
#include "spawn.h"
#include "world.h"

namespace duskhost {

namespace {

// The speed a node's caller is given: the module's line takes any, but a host writes one.
constexpr int32_t kCallerSpeed = 38400;

// A <MORE> that any key passes (the end of input as well), erased afterwards.
void More(Keyboard& keys) {
  Show(AnsiColor(10) + "<MORE>" + AnsiColor(7));
  char c = 0;
  keys.Key(c);
  Show("\r      \r");
}

}  // namespace

int Play(const std::string& dir, int playerNumber, int nodeNumber) {
  std::vector<Player> players = ReadPlayers(dir);
  if (players.empty()) {
    std::fprintf(stderr, "duskhost: no players in %s/PLAYER.DAT (make a world with duskhost new)\n",
                 dir.c_str());
    return 1;
  }
  // The node and the player stay marked as in use until this process ends.
  Presence presence(dir);
  const bool local = nodeNumber == kLocalNode;
  if (!local && !presence.ClaimNode(nodeNumber)) {
    std::fprintf(stderr, "duskhost: node %d is in use\n", nodeNumber);
    return 1;
  }
  Keyboard keys;
  std::string line;
  if (playerNumber == 0) {
    Show(PlayerListScreen(players));
    const std::string ask =
        "\r\nWhich player (1-" + std::to_string(players.size()) + ", Q to leave)? ";
    while (playerNumber == 0) {
      if (!keys.Line(ask, line)) return 0;
      if (line == "q" || line == "Q") return 0;
      playerNumber = ParseChoice(line, static_cast<int>(players.size()));
      int holder = -1;
      if (playerNumber > 0 && !presence.Claim(playerNumber - 1, nodeNumber, holder)) {
        Show(AlreadyOnLine(players[static_cast<size_t>(playerNumber - 1)], holder) + "\r\n");
        playerNumber = 0;
      }
    }
  } else if (playerNumber <= static_cast<int>(players.size())) {
    int holder = -1;
    if (!presence.Claim(playerNumber - 1, nodeNumber, holder)) {
      std::fprintf(stderr, "duskhost: %s\n",
                   AlreadyOnLine(players[static_cast<size_t>(playerNumber - 1)], holder).c_str());
      return 1;
    }
  }
  if (playerNumber < 1 || playerNumber > static_cast<int>(players.size())) {
    std::fprintf(stderr, "duskhost: there is no player %d (1-%zu)\n", playerNumber, players.size());
    return 1;
  }
  const int index = playerNumber - 1;
  const Player& player = players[static_cast<size_t>(index)];
  std::vector<ModuleEntry> modules = ReadModuleList(dir);
  Show(OtherPlacesScreen(player, modules));
  int pick = 0;
  const int count = static_cast<int>(modules.size());
  while (pick == 0) {
    if (count < 10) {
      // Every choice is one key: it is taken without Enter.
      Show("Where to? ");
      char c = 0;
      if (!keys.Key(c)) return 0;
      if (c == 'q' || c == 'Q') {
        Show("Q\r\n");
        return 0;
      }
      // Enter alone takes the only place there is.
      pick = c == '\r' && count == 1 ? 1 : ParseChoice(std::string(1, c), count);
      Show(pick > 0 ? std::to_string(pick) + "\r\n" : "\r\n");
      continue;
    }
    if (!keys.Line("Where to? ", line)) return 0;
    if (line == "q" || line == "Q") return 0;
    pick = ParseChoice(line, count);
  }

  NodeFile node = NodeFileFor(player, index);
  const std::string designation = local ? "0" : std::to_string(nodeNumber);
  if (!local) {
    // The caller's line is our standard input and output: any comm type but INTERNAL.
    node.Node = nodeNumber;
    node.PortText = std::string("1");  // a move: GCC 12 misreads assigning "1" (-Wrestrict)
    node.ConnectSpeed = kCallerSpeed;
    node.CommType = "STDIO";
  }
  WriteNodeFile(dir, designation, node);
  std::vector<std::string> args = ModuleArguments(
      modules[static_cast<size_t>(pick - 1)].CommandLine, local ? "LOCAL" : designation);
  keys.Release();
  if (!local || (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO))) {
    RunOnTerminal(dir, args);
  } else {
    RunBridged(dir, args, STDIN_FILENO, STDOUT_FILENO);
  }

  // The pay is read before anything else can take the screen.
  const std::string mail = ReadMail(dir, index);
  Show("\x1b[0m\r\n" + mail);
  if (!mail.empty()) More(keys);
  Show("\r\n" + ShowNews(dir));
  Show("\r\n" + StandingLine(ReadPlayer(dir, index)));
  More(keys);
  Show("\x1b[0m");  // the terminal is handed back with its pen reset
  return 0;
}

}  // namespace duskhost
