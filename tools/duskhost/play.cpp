// `duskhost play`: what the host's "Other Places" menu does for a local game. The player
// picks a module of 3RDPARTY.DAT, the host writes INFO.0 and runs the entry with LOCAL in
// its tail, then reads the player's mail and shows the day's news.
#include <unistd.h>

#include <cstdio>

#include "hostfiles.h"
#include "mail.h"
#include "presence.h"
#include "screens.h"
#include "spawn.h"
#include "world.h"

namespace duskhost {

namespace {

void Show(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line from standard input, read a byte at a time so that nothing meant for the module
// is taken into a buffer of ours. False at the end of input.
bool AskLine(const std::string& prompt, std::string& line) {
  Show(prompt);
  line.clear();
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n' || c == '\r') return true;
    line += c;
  }
}

}  // namespace

int PlayLocal(const std::string& dir, int playerNumber) {
  std::vector<Player> players = ReadPlayers(dir);
  if (players.empty()) {
    std::fprintf(stderr, "duskhost: no players in %s/PLAYER.DAT (make a world with duskhost new)\n",
                 dir.c_str());
    return 1;
  }
  // The player stays marked as on the local node until this process ends.
  Presence presence(dir);
  std::string line;
  if (playerNumber == 0) {
    Show(PlayerListScreen(players));
    while (playerNumber == 0) {
      if (!AskLine("\r\nWhich player (1-" + std::to_string(players.size()) + ")? ", line)) return 0;
      playerNumber = ParseChoice(line, static_cast<int>(players.size()));
      int holder = -1;
      if (playerNumber > 0 && !presence.Claim(playerNumber - 1, kLocalNode, holder)) {
        Show(AlreadyOnLine(players[static_cast<size_t>(playerNumber - 1)], holder) + "\r\n");
        playerNumber = 0;
      }
    }
  } else if (playerNumber <= static_cast<int>(players.size())) {
    int holder = -1;
    if (!presence.Claim(playerNumber - 1, kLocalNode, holder)) {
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
  while (pick == 0) {
    if (!AskLine("Where to? ", line)) return 0;
    if (line == "q" || line == "Q") return 0;
    // Enter alone takes the only place there is.
    pick = line.empty() && modules.size() == 1
               ? 1
               : ParseChoice(line, static_cast<int>(modules.size()));
  }

  WriteNodeFile(dir, "0", NodeFileFor(player, index));
  std::vector<std::string> args =
      ModuleArguments(modules[static_cast<size_t>(pick - 1)].CommandLine, "LOCAL");
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    RunOnTerminal(dir, args);
  } else {
    RunBridged(dir, args, STDIN_FILENO, STDOUT_FILENO);
  }

  Show("\x1b[0m\r\n" + ReadMail(dir, index));
  Show("\r\n" + ShowNews(dir));
  Show("\r\n" + StandingLine(ReadPlayer(dir, index)));
  return 0;
}

}  // namespace duskhost
