// `duskhost new` and `duskhost play` on a terminal: the demo world has the module installed,
// a local visit runs from the "Other Places" menu, and the host reads the player's mail and
// the news afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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

// A caller's screen driven through the host's menus and the story: each step waits for its
// text among the bytes that came since the last step, then types the keys.
class Caller {
 public:
  Caller(const std::string& world, int node)
      : run_(DUSKHOST_BINARY, {"play", world, "--node", std::to_string(node)},
             {.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}}) {}
  ::testing::AssertionResult Step(const std::string& text, const std::string& keys,
                                  double timeout = 20.0) {
    const double until = Now() + timeout;
    while (run_.Raw().find(text, mark_) == std::string::npos) {
      if (Now() > until || run_.Exited()) {
        return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n"
                                             << run_.Raw().substr(mark_);
      }
      run_.Pump(0.05);
    }
    mark_ = run_.Raw().find(text, mark_) + text.size();
    run_.Type(keys);
    return ::testing::AssertionSuccess();
  }
  PtyProgram& Run() { return run_; }

 private:
  PtyProgram run_;
  size_t mark_ = 0;
};

int32_t Gold(const HostDir& host, int index) {
  const std::string bytes = host.Read("world/PLAYER.DAT");
  int32_t gold = 0;
  for (int i = 3; i >= 0; i--)
    gold =
        gold << 8 | static_cast<unsigned char>(bytes.at(static_cast<size_t>(index * 236 + 21 + i)));
  return gold;
}

// Two BBS callers run duskhost play as their door at once, on nodes 2 and 3: each plays and
// is paid as the player picked, on the caller's own line (no status line of the local
// screen, a CP437 name as its bytes under a UTF-8 locale), and the node and the players in
// use are refused to a third, naming the node.
TEST(DuskhostPlay, TwoCallersOnTwoNodesAtOnceEachPlayAndArePaidAsTheirOwnPlayer) {
  HostDir host;
  const std::string world = host.Path("world");
  NewWorld(world);
  // Wren (record 4) becomes Bjorn with the CP437 o-umlaut, as a DOS host writes it.
  std::string players = host.Read("world/PLAYER.DAT");
  const std::string name = "`$Bj\x94rn";
  players[3 * 236] = static_cast<char>(name.size());
  players.replace(3 * 236 + 1, name.size(), name);
  host.Write("world/PLAYER.DAT", players);
  const int gold[2] = {Gold(host, 2), Gold(host, 3)};

  Caller tam(world, 2), bjorn(world, 3);
  ASSERT_TRUE(tam.Step("Which player (1-12, Q to leave)? ", "3\r"));
  ASSERT_TRUE(bjorn.Step("Which player (1-12, Q to leave)? ", "4\r"));
  ASSERT_TRUE(tam.Step("Where to? ", ""));
  ASSERT_TRUE(bjorn.Step("Where to? ", ""));
  const std::string play = std::string(DUSKHOST_BINARY) + " play " + world;
  const struct {
    const char* Options;
    const char* Refusal;
  } kRefused[] = {
      {" --node 2 --player 6", "duskhost: node 2 is in use\n"},
      {" --node 4 --player 3",
       "duskhost: Brother Tam is already on node 2. A player can be on one node at a time.\n"},
      {" --player 4",
       "duskhost: Bj\x94rn is already on node 3. A player can be on one node at a time.\n"},
  };
  for (const auto& c : kRefused) {
    Captured refused = RunCaptured(play + c.Options);
    EXPECT_EQ(refused.Status, 1) << c.Options;
    EXPECT_EQ(refused.Err, c.Refusal);
  }
  // Both go to Other Places in the same moment; the key is taken without Enter.
  tam.Run().Type("1");
  bjorn.Run().Type("1");
  for (Caller* caller : {&tam, &bjorn}) {
    ASSERT_TRUE(caller->Step("Which way, ", "h"));
  }
  EXPECT_NE(tam.Run().Raw().find("Which way, Brother Tam?"), std::string::npos);
  EXPECT_NE(bjorn.Run().Raw().find("Which way, Bj\x94rn?"), std::string::npos);
  for (Caller* caller : {&tam, &bjorn}) {
    EXPECT_EQ(caller->Run().Raw().find("\xc3\xb6"), std::string::npos);  // never as UTF-8
    EXPECT_EQ(caller->Run().Screen().Row(25), "");  // the local status line is not the caller's
    EXPECT_EQ(caller->Run().Raw().find("on port"), std::string::npos);
  }
  // The two visits go on side by side, a step of each in turn.
  const std::pair<const char*, const char*> kSteps[] = {
      {"Your wish ", "s"}, {"<MORE>", " "}, {"<MORE>", " "},          {"Your wish ", "g"},
      {"Your wish ", "p"}, {"<MORE>", " "}, {"You seem to have", ""}, {"<MORE>", ""}};
  for (const auto& [text, keys] : kSteps) {
    for (Caller* caller : {&tam, &bjorn}) ASSERT_TRUE(caller->Step(text, keys));
  }
  // Back at the host the mail has paid, and a key is waited for before the news.
  for (Caller* caller : {&tam, &bjorn}) {
    caller->Run().Pump(0.3);
    EXPECT_FALSE(caller->Run().Exited());
    EXPECT_EQ(caller->Run().Raw().find("The day's news:"), std::string::npos);
    caller->Run().Type(" ");
    ASSERT_TRUE(caller->Step("The day's news:", ""));
    ASSERT_TRUE(caller->Step("<MORE>", " "));
    EXPECT_EQ(caller->Run().WaitForExit(10.0), 0);
    // The terminal is handed back with its pen reset.
    const std::string& raw = caller->Run().Raw();
    EXPECT_EQ(raw.substr(raw.size() - 4), "\x1b[0m");
  }
  EXPECT_GT(Gold(host, 2), gold[0]);
  EXPECT_GT(Gold(host, 3), gold[1]);
  const std::string today = Le32(TodayDayNumber());
  const std::string days = host.Read("world/KVARN.DTE");
  EXPECT_EQ(days.substr(2 * 4, 4), today);
  EXPECT_EQ(days.substr(3 * 4, 4), today);
  // Each node file names its node, port 1, a speed and the standard input/output line.
  EXPECT_EQ(host.Read("world/INFO.2"),
            "2\r\n3\r\n2\r\nDUSKHOST\r\n60\r\n`!Brother Tam\r\nTam\r\nAshby\r\n1\r\n3600\r\n"
            "38400\r\nSTDIO\r\n80x25\r\nANSI\r\n");
  EXPECT_EQ(host.Read("world/INFO.3").substr(0, 9), "3\r\n3\r\n3\r\n");
  EXPECT_FALSE(host.Exists("world/INFO.0"));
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
  // The mail, a key, the news and the standing, a key.
  ASSERT_TRUE(run.WaitForBytes("<MORE>", 10.0)) << run.Screen().Text();
  run.Type(" ");
  ASSERT_TRUE(run.WaitForText("The day's news:")) << run.Screen().Text();
  run.Type(" ");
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

// The host's menus on a terminal: a cursor key's sequence and control bytes are neither
// echoed nor part of the answer, Q leaves the player list, and Other Places takes its one
// key without Enter.
TEST(DuskhostPlay, TheMenusTakeNoControlBytesAndQLeavesEither) {
  HostDir host;
  const std::string world = host.Path("world");
  NewWorld(world);
  PtyProgram run(DUSKHOST_BINARY, {"play", world});
  ASSERT_TRUE(run.WaitForText("Which player (1-12, Q to leave)?")) << run.Screen().Text();
  run.Type("\x1b[A");
  run.Pump(0.2);
  run.Type("\x1b");
  run.Pump(0.2);
  run.Type(
      "1\x01\x7f"
      "2\t\r");
  ASSERT_TRUE(run.WaitForText("Where to?")) << run.Screen().Text();
  EXPECT_TRUE(run.Screen().Contains("Other Places - Mara the Bold")) << run.Screen().Text();
  for (const char* shown : {"^[", "[A", "^A"}) EXPECT_FALSE(run.Screen().Contains(shown)) << shown;
  run.Type("q");
  EXPECT_EQ(run.WaitForExit(), 0) << run.Screen().Text();

  PtyProgram leaving(DUSKHOST_BINARY, {"play", world});
  ASSERT_TRUE(leaving.WaitForText("Which player (1-12, Q to leave)?")) << leaving.Screen().Text();
  // An answer holds 40 characters at most: those past it are neither kept nor echoed.
  leaving.Type(std::string(45, 'x'));
  ASSERT_TRUE(leaving.WaitForText("leave)? " + std::string(40, 'x'))) << leaving.Screen().Text();
  leaving.Pump(0.2);
  EXPECT_FALSE(leaving.Screen().Contains(std::string(41, 'x'))) << leaving.Screen().Text();
  leaving.Type(std::string(40, '\x7f'));
  leaving.Type("Q\r");
  EXPECT_EQ(leaving.WaitForExit(), 0) << leaving.Screen().Text();
  EXPECT_FALSE(leaving.Screen().Contains("Where to?"));
}

// duskhost play gives the terminal back as it found it (line editing and echo on) when it
// ends, and when it is told to end while its menus have the terminal in raw mode.
TEST(DuskhostPlay, TheTerminalIsGivenBackAtTheEndAndOnATermination) {
  HostDir host;
  const std::string world = host.Path("world");
  NewWorld(world);
  for (bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "terminated" : "left at Other Places");
    const std::string modes = host.Path(terminated ? "after-term" : "after-q");
    PtyProgram run("/bin/sh", {"-c", std::string(DUSKHOST_BINARY) + " play " + world +
                                         " --player 3; stty -a > " + modes});
    ASSERT_TRUE(run.WaitForText("Where to?")) << run.Screen().Text();
    if (terminated) {
      std::ifstream children("/proc/" + std::to_string(run.Pid()) + "/task/" +
                             std::to_string(run.Pid()) + "/children");
      pid_t duskhost = -1;
      children >> duskhost;
      ASSERT_GT(duskhost, 0);
      ::kill(duskhost, SIGTERM);
    } else {
      run.Type("q");
    }
    ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
    const std::string after = host.Read(terminated ? "after-term" : "after-q");
    EXPECT_NE(after.find(" icanon"), std::string::npos) << after;
    EXPECT_NE(after.find(" echo "), std::string::npos) << after;
  }
}

// As a BBS's door on a socket (standard input and output the connection, telnet on it), the
// host's menus take the client's telnet commands as no keys.
TEST(DuskhostPlay, OnASocketTelnetCommandsAreNoKeys) {
  HostDir host;
  const std::string world = host.Path("world");
  NewWorld(world);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PtyProgram door(DUSKHOST_BINARY, {"play", world, "--node", "2"},
                  {.stdinFd = pair[1], .stdoutFd = pair[1]});
  ::close(pair[1]);
  std::string received;
  auto waitFor = [&](const std::string& text) {
    for (const double until = Now() + 5.0; received.find(text) == std::string::npos;) {
      pollfd in{pair[0], POLLIN, 0};
      if (Now() > until || ::poll(&in, 1, 100) < 0) return false;
      char chunk[4096];
      if ((in.revents & POLLIN) == 0) continue;
      const ssize_t n = ::recv(pair[0], chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(waitFor("Which player")) << received;
  // An option whose byte is "3", a subnegotiation holding an escaped 255 and a "4", an
  // option command, then the answer.
  const std::string keys = std::string(
                               "\xff\xfb"
                               "3\xff\xfa\x1f\xff\xff"
                               "4\xff\xf0\xff\xf1",
                               13) +
                           "2\r";
  ASSERT_EQ(::send(pair[0], keys.data(), keys.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(keys.size()));
  ASSERT_TRUE(waitFor("Where to?")) << received;
  EXPECT_NE(received.find("Mara"), std::string::npos) << received;
  ::close(pair[0]);
  door.WaitForExit();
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
  ASSERT_TRUE(asking.WaitForText("Which player (1-12, Q to leave)?")) << asking.Screen().Text();
  asking.Type("2\r");
  ASSERT_TRUE(asking.WaitForText("Mara the Bold is already in a local game at the host."))
      << asking.Screen().Text();
  asking.Pump(0.5);
  const std::string refusal = asking.Screen().Text();
  EXPECT_NE(
      refusal.find("Which player (1-12, Q to leave)?", refusal.find("already in a local game")),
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
       " belongs to root (mode 0755), and the user nobody cannot create files in it."},
      {"a lock file of root's", 0777, true,
       "/PLAYER.DAX belongs to root (mode 0644), and the user nobody cannot write it."},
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
                               "\n  Run duskhost as the board's user (root owns the directory); "
                               "only if nobody is the board's user, give it the directory (as "
                               "root): chown -R nobody: " +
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
