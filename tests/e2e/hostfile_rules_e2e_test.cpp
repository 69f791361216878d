// The host-file rules of a visit in the real program: a daily-play file the visit cannot
// write, a caller who hangs up while the node waits at a lock, and the day's end met by a
// busy lock and a hang-up. The host files are checked byte for byte afterwards.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

constexpr double kStep = 10.0;  // the longest stretch of pauses between two questions is ~6 s

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class HostFileRules : public ::testing::Test {
 protected:
  // Player 3, Rowan, level 2, no horse, in a host directory where kvarn is linked in.
  void SetUp() override {
    host.Link("kvarn", KVARN_BINARY);
    std::string players;
    for (int i = 0; i < 6; i++)
      players += PlayerRecordBytes(i == 3 ? "Rowan" : "Player" + std::to_string(i), 2);
    host.Write("PLAYER.DAT", players);
    for (int i = 0; i < 8; i++) installed += Le32(34700);
    host.Write("KVARN.DTE", installed);
    host.Write("KVARN.INI", "BBSName = Hollow Oak BBS\n");
    host.Write("INFO.0", NodeLines("0", "0"));
    host.Write("MAIL1.DAT", "a letter\r\n");
  }
  static std::string NodeLines(const std::string& port, const std::string& speed) {
    return "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n" + port + "\r\n0\r\n" + speed +
           "\r\nINTERNAL\r\nx\r\nx\r\n";
  }
  // A remote visit on node 2, the caller's line a pseudo-terminal named as COM1.
  void RemoteNode(const CallerLine& line) {
    host.Write("KVARN.INI", "BBSName = Hollow Oak BBS\nCOM1 = " + line.SlavePath() + "\n");
    host.Write("INFO.2", NodeLines("1", "2400"));
  }
  std::string TodayRecorded() const {
    std::string after = installed;
    after.replace(3 * 4, 4, Le32(TodayDayNumber()));
    return after;
  }

  HostDir host;
  std::string installed;
};

// The caller's screen, fed from the line, waited on for a text.
class CallerView {
 public:
  explicit CallerView(CallerLine& line) : line_(line) {}
  bool WaitFor(PtyProgram& run, const std::string& text) {
    const double until = Now() + kStep;
    while (Now() < until) {
      line_.Pump(0.05);
      run.Pump(0.0);
      screen_.Feed(std::string_view(line_.Received()).substr(seen_));
      seen_ = line_.Received().size();
      if (screen_.Contains(text)) return true;
    }
    return false;
  }
  const TerminalScreen& Screen() const { return screen_; }

 private:
  CallerLine& line_;
  TerminalScreen screen_;
  size_t seen_ = 0;
};

// The sysop ran INSTALL as root: KVARN.DTE is root's, mode 0644, and the BBS runs its nodes
// as another user. The visit cannot record the day, so it ends at the daily check, logged,
// before the story: nothing is paid.
TEST_F(HostFileRules, AVisitThatCannotWriteTheDailyPlayFilePaysNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the visit as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
  if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr) {
    GTEST_SKIP() << "needs the user nobody and the group nogroup";
  }
  ASSERT_EQ(chmod(host.Path().c_str(), 0777), 0);
  PtyProgram run(
      "/usr/bin/setpriv",
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", host.Path("kvarn"), "LOCAL"},
      {.dir = host.Path()});
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  EXPECT_FALSE(run.Screen().Contains("Which way, Rowan?")) << run.Screen().Text();
  const std::string log = host.Read("DEBUG.MUL");
  EXPECT_NE(log.find("KVARN.DTE"), std::string::npos) << log;
  EXPECT_FALSE(host.Exists("MAIL3.DAT"));
  EXPECT_EQ(host.Read("KVARN.DTE"), installed);
  for (const char* lock : {"KVARN.DTX", "PLAYER.DAX"}) EXPECT_FALSE(host.Exists(lock)) << lock;
}

// A caller who hangs up while the node waits at another node's lock ends the run within a
// second, as during a key wait, and leaves no lock: neither when the lock stays, nor when it
// frees at that moment and the wait would take it.
TEST_F(HostFileRules, AHangUpDuringALockWaitEndsWithinASecondAndLeavesNoLock) {
  for (bool freedThen : {false, true}) {
    SCOPED_TRACE(freedThen ? "the lock frees as the caller hangs up" : "the lock stays");
    CallerLine line;
    RemoteNode(line);
    host.Write("KVARN.DTX", "K\r\n");
    PtyProgram run(host.Path("kvarn"), {"2"}, {.dir = host.Path()});
    CallerView caller(line);
    ASSERT_TRUE(caller.WaitFor(run, "Waiting for file access...")) << caller.Screen().Text();
    if (freedThen) unlink(host.Path("KVARN.DTX").c_str());
    line.HangUp();
    const double hungUp = Now();
    ASSERT_EQ(run.WaitForExit(kStep), 0);
    EXPECT_LT(Now() - hungUp, 1.0);
    EXPECT_EQ(host.Exists("KVARN.DTX"), !freedThen);  // the other node's lock, untouched
    EXPECT_EQ(host.Read("KVARN.DTE"), installed);
    unlink(host.Path("KVARN.DTX").c_str());
  }
}

// SIGTERM (the BBS ending the node) one second into a wait at another node's lock ends the
// run at once, not after the wait and the take-over of the other node's lock.
TEST_F(HostFileRules, ATerminationDuringALockWaitEndsAtOnceAndLeavesTheOtherNodesLock) {
  host.Write("KVARN.DTX", "K\r\n");
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  ASSERT_TRUE(run.WaitForText("Waiting for file access...", kStep)) << run.Screen().Text();
  run.Pump(1.0);
  run.Signal(SIGTERM);
  const double signalled = Now();
  ASSERT_EQ(run.WaitForExit(kStep), 0);
  EXPECT_LT(Now() - signalled, 1.0);
  EXPECT_EQ(host.Read("KVARN.DTX"), "K\r\n");  // the other node's, untouched
  EXPECT_EQ(host.Read("KVARN.DTE"), installed);
}

// Another node holds KVARN.DTX when the story ends, and the caller hangs up at the waiting
// text: the rewards and the day's record are one unit, so both are written or neither, and
// the next visit that day is refused or pays; the player is paid once in all.
TEST_F(HostFileRules, AHangUpAtTheDaysEndLockWaitPaysOnceInAll) {
  {
    CallerLine line;
    RemoteNode(line);
    PtyProgram run(host.Path("kvarn"), {"2"}, {.dir = host.Path()});
    CallerView caller(line);
    auto answer = [&](const std::string& text, const std::string& key) {
      ASSERT_TRUE(caller.WaitFor(run, text)) << text << "\n" << caller.Screen().Text();
      line.Send(key);
    };
    answer("Which way, Rowan?", "H");
    answer("Your wish Rowan?", "S");
    answer("<MORE>", " ");
    answer("you found", "");
    answer("<MORE>", " ");
    answer("Your wish Rowan?", "H");
    ASSERT_TRUE(caller.WaitFor(run, "And what happens to horse thieves in this realm?"));
    ASSERT_TRUE(caller.WaitFor(run, "<MORE>"));
    host.Write("KVARN.DTX", "K\r\n");
    line.Send(" ");
    ASSERT_TRUE(caller.WaitFor(run, "Waiting for file access...")) << caller.Screen().Text();
    line.HangUp();
    ASSERT_EQ(run.WaitForExit(kStep), 0);
  }
  unlink(host.Path("KVARN.DTX").c_str());
  const std::string mail = host.Read("MAIL3.DAT");
  const bool recorded = host.Read("KVARN.DTE") == TodayRecorded();
  EXPECT_TRUE(recorded ? Count(mail, "`G") == 1
                       : mail.empty() && host.Read("KVARN.DTE") == installed)
      << "record " << recorded << ", mail: " << mail;

  // The next visit that day, on the local node.
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  auto answer = [&](const std::string& text, const std::string& key) {
    ASSERT_TRUE(run.WaitForText(text, kStep)) << text << "\n" << run.Screen().Text();
    run.Type(key);
  };
  if (recorded) {
    answer("Press a key, Rowan", "x");
  } else {
    answer("Which way, Rowan?", "h");
    answer("Your wish Rowan?", "s");
    answer("<MORE>", " ");
    answer("you found", "");
    answer("<MORE>", " ");
    answer("Your wish Rowan?", "h");
    answer("And what happens to horse thieves in this realm?", "");
    answer("<MORE>", " ");
  }
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  EXPECT_EQ(Count(host.Read("MAIL3.DAT"), "`G"), 1u) << host.Read("MAIL3.DAT");
  EXPECT_EQ(host.Read("KVARN.DTE"), TodayRecorded());
  for (const char* lock : {"KVARN.DTX", "MAIL3.DAX", "PLAYER.DAX"})
    EXPECT_FALSE(host.Exists(lock)) << lock;
}

}  // namespace
}  // namespace kvarn::harness
