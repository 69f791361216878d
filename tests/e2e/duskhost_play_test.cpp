// `duskhost new` and `duskhost play` on a terminal: the demo world has the module installed,
// a local visit runs from the "Other Places" menu, and the host reads the player's mail and
// the news afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// A demo world made by duskhost new in dir.
void NewWorld(const std::string& dir) {
  ASSERT_EQ(std::system((std::string(DUSKHOST_BINARY) + " new " + dir + " --kvarn " + KVARN_BINARY +
                         " </dev/null >/dev/null")
                            .c_str()),
            0);
}

TEST(DuskhostPlay, ALocalVisitFromOtherPlacesThenTheMailAndTheNews) {
  HostDir host;
  std::string world = host.Path("world");
  std::string make = std::string(DUSKHOST_BINARY) + " new " + world + " --kvarn " + KVARN_BINARY +
                     " </dev/null >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // A second world in the same place is refused, and the first stays as it is.
  const std::string news = host.Read("world/LOGNOW.TXT") + "  a sysop's own line\r\n";
  host.Write("world/LOGNOW.TXT", news);
  EXPECT_NE(std::system((make + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(host.Read("world/LOGNOW.TXT"), news);
  EXPECT_EQ(host.Read("world/3RDPARTY.DAT"),
            ";Duskmoor 3rd party data file\r\n" + world +
                "/kvarn *\r\n`0L`2et's `0W`2ander `0T`2he `0F`2orest\r\n");

  // Mara the Bold (record 2) has a letter waiting, with colour codes in it.
  PtyProgram run(DUSKHOST_BINARY, {"play", world, "--player", "2"});
  ASSERT_TRUE(run.WaitForText("Where to?")) << run.Screen().Text();
  auto [row, column] = run.Screen().Find("Let's Wander The Forest");
  ASSERT_NE(row, 0) << run.Screen().Text();
  EXPECT_EQ(run.Screen().At(row, column).Foreground, 10);     // `0
  EXPECT_EQ(run.Screen().At(row, column + 1).Foreground, 2);  // `2
  run.Type("1\r");
  ASSERT_TRUE(run.WaitForText("Which way, Mara the Bold?")) << run.Screen().Text();
  EXPECT_EQ(run.Screen().Row(25).find("Mara Quillon (Mara the Bold) on port 0 at 0"), 1u);
  run.Type("t");
  ASSERT_EQ(run.WaitForExit(10.0), 0) << run.Screen().Text();

  const std::string& shown = run.Raw();
  EXPECT_NE(shown.find("You have mail:"), std::string::npos);
  EXPECT_NE(shown.find("Meet me at the bar tonight"), std::string::npos);
  EXPECT_NE(shown.find("The day's news:"), std::string::npos);
  EXPECT_NE(shown.find("Mara \x1b[0;32mthe Bold\x1b[0;32m: 2300 gold"), std::string::npos);
  EXPECT_FALSE(host.Exists("world/MAIL1.DAT"));
  EXPECT_TRUE(host.Exists("world/MAIL4.DAT"));  // another player's mail waits on
  // The node file of a local game: player index 1, speed 0.
  std::string node = host.Read("world/INFO.0");
  EXPECT_EQ(node.substr(0, 3), "1\r\n");
  EXPECT_NE(node.find("\r\n0\r\nLOCAL\r\n"), std::string::npos) << node;
}

// A player in a local game is refused by a second duskhost play with a clear line, while
// another player is free; when the first is killed, the player is not left stuck.
TEST(DuskhostPlay, APlayerInALocalGameIsRefusedElsewhereAndAKilledGameLeavesNoMark) {
  HostDir host;
  const std::string world = host.Path("world");
  NewWorld(world);
  const std::string play = std::string(DUSKHOST_BINARY) + " play " + world;
  PtyProgram first(DUSKHOST_BINARY, {"play", world, "--player", "2"});
  ASSERT_TRUE(first.WaitForText("Where to?")) << first.Screen().Text();
  Captured refused = RunCaptured(play + " --player 2");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Err,
            "duskhost: Mara the Bold is already in a local game at the host. A player can be "
            "on one node at a time.\n");
  EXPECT_EQ(refused.Out, "");
  // Another player is free (with no input the menu is left at once).
  Captured other = RunCaptured(play + " --player 3");
  EXPECT_EQ(other.Status, 0) << other.Err;
  EXPECT_NE(other.Out.find("Where to?"), std::string::npos);
  // Asked for a player, the refused pick is said on the screen and asked again.
  PtyProgram asking(DUSKHOST_BINARY, {"play", world});
  ASSERT_TRUE(asking.WaitForText("Which player (1-12)?")) << asking.Screen().Text();
  asking.Type("2\r");
  ASSERT_TRUE(asking.WaitForText("Mara the Bold is already in a local game at the host."))
      << asking.Screen().Text();
  asking.Pump(0.5);
  const std::string refusal = asking.Screen().Text();
  EXPECT_NE(refusal.find("Which player (1-12)?", refusal.find("already in a local game")),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("Where to?"), std::string::npos) << refusal;
  asking.Type("5\r");
  ASSERT_TRUE(asking.WaitForText("Where to?")) << asking.Screen().Text();

  first.Signal(SIGKILL);
  EXPECT_EQ(first.WaitForExit(5.0), 128 + SIGKILL);
  Captured again = RunCaptured(play + " --player 2");
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_NE(again.Out.find("Where to?"), std::string::npos);
}

// Run as a user who may not create files in the host directory, or may not write a file
// in it (a lock file that root left behind), duskhost play says the system's reason, whose
// the directory or the file is, and the command that mends it; that command does.
TEST(DuskhostPlay, AUserWhoCannotWriteTheHostDirectoryIsToldWhyAndWhatMendsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run duskhost as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
  if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr) {
    GTEST_SKIP() << "needs the user nobody and the group nogroup";
  }
  struct Case {
    const char* What;
    mode_t DirMode;
    bool RootsLock;     // a lock file of root's, mode 0644, is left in the directory
    const char* Whose;  // after the directory's path, or the lock's
  };
  const Case kCases[] = {
      {"a directory of root's", 0755, false,
       " belongs to root (mode 0755), and nobody may not create files in it."},
      {"a lock file of root's", 0777, true,
       "/PLAYER.DAX belongs to root (mode 0644), and nobody may not write it."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.What);
    HostDir host;
    ASSERT_EQ(chmod(host.Path().c_str(), 0755), 0);
    const std::string world = host.Path("world");
    NewWorld(world);
    ASSERT_EQ(chmod(world.c_str(), c.DirMode), 0);
    if (c.RootsLock) host.Write("world/PLAYER.DAX", "K\r\n");
    const std::string asNobody = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                                 std::string(DUSKHOST_BINARY) + " play " + world + " --player 2";
    Captured refused = RunCaptured(asNobody);
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Err, "duskhost: cannot create lock " + world +
                               "/PLAYER.DAX: Permission denied\n  " + world + c.Whose +
                               "\n  Run duskhost as root, or give the host directory to nobody "
                               "(as root): chown -R nobody: " +
                               world + "\n");
    const size_t command = refused.Err.rfind("chown ");
    ASSERT_NE(command, std::string::npos);
    ASSERT_EQ(std::system(refused.Err.substr(command).c_str()), 0);
    Captured played = RunCaptured(asNobody);
    EXPECT_EQ(played.Status, 0) << played.Err;
    EXPECT_NE(played.Out.find("Where to?"), std::string::npos) << played.Out;
  }
}

}  // namespace
}  // namespace kvarn::harness
