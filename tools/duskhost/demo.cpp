// `duskhost new`: a small Duskmoor world to try the module in: a dozen players of every
// level, both sexes, with and without horses, some with mail waiting, the host's news and
// bar, and the module list; then the module is linked in and installs itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostfiles.h"
#include "spawn.h"
#include "world.h"

namespace duskhost {

namespace {

// The position in this table is the player's number, counted from 0, and kMail refers to it. Add
// new players at the end, or the waiting mail goes to somebody else.
const Player kPlayers[] = {
    {"`%Sir Aldous", 12, 0, 1, 9200, 48000, 14, "Aldous Penhale"},
    {"`0Mara `2the Bold", 7, kFemale, 1, 2300, 9100, 8, "Mara Quillon"},
    {"`!Brother Tam", 3, 0, 0, 310, 900, 3, "Tam Ashby"},
    {"`$Wren", 1, kFemale, 0, 40, 25, 1, "Wren Holt"},
    {"`@Grimbald", 9, 0, 1, 4100, 21000, 6, "Grim Baldwin"},
    {"`#Lady Isolde", 11, kFemale, 1, 7700, 39000, 17, "Isolde Marr"},
    {"Osric", 2, 0, 0, 120, 310, 2, "Osric Fenn"},
    {"`2Fen`0wick", 5, 0, 2, 900, 4200, 5, "Fenwick Dale"},
    {"`5Briar `6Rose", 4, kFemale, 0, 560, 2100, 9, "Briar Rosen"},
    {"`3Corvin", 8, 0, 0, 3300, 15500, 4, "Corvin Hale"},
    {"`9Elspeth", 6, kFemale, 1, 1500, 6800, 11, "Elspeth Wynn"},
    {"`4Red `0Hugh", 10, 0, 0, 5800, 30500, 3, "Hugh Redd"},
};

struct WaitingMail {
  int Index;
  const char* Lines;
};
// Mail for Mara (1), Grimbald (4) and Elspeth (10). The `G50 line in the last one is a command,
// not text: reading that mail adds 50 gold.
const WaitingMail kMail[] = {
    {1, "`@Grimbald `2writes:\r\n`0Meet me at the bar tonight, and bring your purse.\r\n"},
    {4, "`#Lady Isolde `2writes:\r\n`0The dragon took my best horse. Have you seen it?\r\n"},
    {10, "`3Corvin `2writes:\r\n`0A small gift for the road, friend.\r\n`G50\r\n"},
};

const char kNews[] =
    "  `%Duskmoor `2- the day's news\r\n"
    "`.                                `2-`0=`2-`0=`2-`0=`2-\r\n"
    "  `@Grimbald `2was seen leaving the forest in a hurry.\r\n"
    "`.                                `2-`0=`2-`0=`2-`0=`2-\r\n";
const char kBar[] = "  `%Barkeep:\r\n  `0What'll it be?\r\n";
const char kModuleList[] = ";Duskmoor 3rd party data file\r\n";

void WriteNew(const std::string& path, const std::string& bytes) { ReplaceFileBytes(path, bytes); }

}  // namespace

// Returns 0 once the module is in the list, or 1 after a message on stderr. The checks on the
// directory and the program come before the first file is written, so a refusal there leaves an
// existing world as it was.
int NewWorld(const std::string& dir, const std::string& kvarnPath) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "duskhost: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // HostFile ignores case, so a player.dat in small letters also counts as a world.
  if (::access(HostFile(dir, "PLAYER.DAT").c_str(), F_OK) == 0) {
    std::fprintf(stderr, "duskhost: %s already holds a host world (PLAYER.DAT)\n", dir.c_str());
    return 1;
  }
  if (kvarnPath.empty() || ::access(kvarnPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "duskhost: the kvarn program was not found; name it with --kvarn PATH\n");
    return 1;
  }
  std::string players;
  // The records follow each other without separators, 236 bytes each, so player 4 starts at byte
  // 944.
  for (const Player& player : kPlayers) players += EncodePlayer(player);
  WriteNew(dir + "/PLAYER.DAT", players);
  for (const WaitingMail& mail : kMail) {
    WriteNew(dir + "/MAIL" + std::to_string(mail.Index) + ".DAT", mail.Lines);
  }
  WriteNew(dir + "/LOGNOW.TXT", kNews);
  WriteNew(dir + "/DARKBAR.TXT", kBar);
  WriteNew(dir + "/3RDPARTY.DAT", kModuleList);

  // A relative link target is resolved from the directory of the link, not from where duskhost was
  // started, so the link needs the absolute path.
  char* absolute = ::realpath(kvarnPath.c_str(), nullptr);
  std::string link = dir + "/kvarn";
  ::unlink(link.c_str());
  // symlink fails if the name is taken, which is why any old link is removed first.
  int linked = ::symlink(absolute != nullptr ? absolute : kvarnPath.c_str(), link.c_str());
  std::free(absolute);
  if (linked != 0) {
    std::fprintf(stderr, "duskhost: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return 1;
  }

  // INSTALL asks nothing here, since the list file exists; without a terminal of our own
  // it still gets one, and its screen is not shown.
  char* full = ::realpath(dir.c_str(), nullptr);
  // The full path is needed for the comparison with the module list below, where INSTALL's entry
  // for a world in /tmp/world has to read "/tmp/world/kvarn *".
  std::string hostDir = full != nullptr ? full : dir;
  std::free(full);
  std::vector<std::string> install = {hostDir + "/kvarn", "INSTALL"};
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    RunOnTerminal(hostDir, install);
  } else {
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    RunBridged(hostDir, install, -1, sink);
    ::close(sink);
  }
  // Success is judged by the entry in the list alone; what the two run functions return is not
  // looked at.
  bool installed = false;
  for (const ModuleEntry& entry : ReadModuleList(hostDir)) {
    if (entry.CommandLine == hostDir + "/kvarn *") installed = true;
  }
  if (!installed) {
    std::fprintf(stderr, "duskhost: kvarn INSTALL did not add the module to %s/3RDPARTY.DAT\n",
                 hostDir.c_str());
    return 1;
  }
  std::printf(
      "A Duskmoor world with %zu players is ready in %s.\n"
      "Play with: duskhost play %s\n",
      sizeof kPlayers / sizeof kPlayers[0], hostDir.c_str(), dir.c_str());
  return 0;
}

}  // namespace duskhost
