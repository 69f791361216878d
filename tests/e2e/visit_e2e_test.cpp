// Whole visits of the real program in a temporary host directory: the sysop's terminal and
// a caller's line are pseudo-terminals rendered by libvterm; the host files are checked byte
// for byte afterwards. Each story visit takes its ~25 seconds of pauses in real time, so
// each is a test of its own and they run in parallel.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

constexpr double kStep = 10.0;  // the longest stretch of pauses between two questions is ~6 s

class VisitRun : public ::testing::Test {
 protected:
  // Player 3, Rowan, in a host directory where kvarn is linked in, as the host starts it.
  void SetUp() override {
    host.Link("kvarn", KVARN_BINARY);
    SetPlayer(2, 0, 0);
    installed = "";
    for (int i = 0; i < 8; i++) installed += Le32(34700);
    host.Write("KVARN.DTE", installed);
    host.Write("KVARN.INI", "BBSName = Hollow Oak BBS\n");
  }
  void SetPlayer(int16_t level, uint8_t sex, int16_t horse) {
    std::string all;
    for (int i = 0; i < 6; i++) {
      all += i == 3 ? PlayerRecordBytes("Rowan", level, sex, horse)
                    : PlayerRecordBytes("`%Player" + std::to_string(i), 1, 0, 0);
    }
    host.Write("PLAYER.DAT", all);
  }
  void NodeFile(const std::string& name, const std::string& port, const std::string& speed,
                const std::string& commType = "INTERNAL") {
    host.Write(name, "3\r\n3\r\nx\r\nx\r\n30\r\n`0Rowan\r\nAda\r\nQuill\r\n" + port + "\r\n0\r\n" +
                         speed + "\r\n" + commType + "\r\nx\r\nx\r\n");
  }
  std::string TodayRecorded() const {
    std::string after = installed;
    after.replace(3 * 4, 4, Le32(TodayDayNumber()));
    return after;
  }
  // Waits for the text, then types the key.
  void Answer(PtyProgram& run, const std::string& text, const std::string& key) {
    ASSERT_TRUE(run.WaitForText(text, kStep)) << text << "\n" << run.Screen().Text();
    run.Type(key);
  }

  HostDir host;
  std::string installed;
};

TEST_F(VisitRun, ALocalVisitHeadsHomeAndIsPaidThroughTheMail) {
  NodeFile("INFO.0", "0", "0");
  host.Write("MAIL1.DAT", "a letter\r\n");
  host.Write("MAIL4.DAT", "another\r\n");
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  const TerminalScreen& screen = run.Screen();

  ASSERT_TRUE(run.WaitForText("Which way, Rowan?", kStep)) << screen.Text();
  EXPECT_EQ(screen.Row(1), std::string(31, ' ') + "THE KESTROVAN");
  EXPECT_EQ(screen.At(1, 32).Foreground, 15);
  EXPECT_EQ(screen.At(2, 1).Foreground, 10);
  EXPECT_EQ(screen.Row(13), "A trickle of blood oozes down the path...");
  EXPECT_EQ(screen.At(16, 6).Foreground, 10);
  EXPECT_EQ(screen.Row(25),
            " Ada Quill (Rowan) on port 0 at 0" + std::string(31, ' ') + "KESTROVAN 1.0");
  EXPECT_EQ(screen.At(25, 2).Foreground, 11);
  EXPECT_EQ(screen.At(25, 2).Background, 13);
  EXPECT_EQ(screen.At(25, 65).Foreground, 10);
  run.Type("h");
  Answer(run, "Your wish Rowan?", "s");
  ASSERT_TRUE(run.WaitForText("be extra careful with the romantic mail!", kStep)) << screen.Text();
  ASSERT_TRUE(run.WaitForText("<MORE>", kStep)) << screen.Text();
  const std::string payLine = screen.Row(10);
  ASSERT_EQ(payLine.rfind("    \"You get ", 0), 0u) << payLine;
  const int pay = std::stoi(payLine.substr(12));
  EXPECT_EQ(pay % 4, 0);
  EXPECT_GE(pay / 4, 5);
  EXPECT_LE(pay / 4, 10);
  EXPECT_EQ(screen.At(10, 14).Foreground, 14);
  run.Type(" ");
  ASSERT_TRUE(run.WaitForText("you found a few messages to deliver...", kStep)) << screen.Text();
  ASSERT_TRUE(run.WaitForText("<MORE>", kStep)) << screen.Text();
  EXPECT_NE(screen.Row(8).find("Player1"), std::string::npos) << screen.Text();
  EXPECT_NE(screen.Row(9).find("Player4"), std::string::npos);
  auto [row, column] = screen.Find("Player1");
  EXPECT_EQ(screen.At(row, column).Foreground, 15);
  EXPECT_EQ(screen.At(row, 5).Foreground, 2);
  EXPECT_EQ(screen.Row(12), "After thoroughly searching the pouch,");
  EXPECT_EQ(screen.Row(16), "<MORE>");
  run.Type(" ");
  Answer(run, "Your wish Rowan?", "h");
  ASSERT_TRUE(run.WaitForText("And what happens to horse thieves in this realm?", kStep))
      << screen.Text();
  Answer(run, "<MORE>", " ");
  ASSERT_TRUE(run.WaitForText("Escorting you back to Other Places on Hollow Oak BBS", kStep));
  ASSERT_EQ(run.WaitForExit(kStep), 0) << screen.Text();
  EXPECT_FALSE(run.TerminalIsRaw());

  EXPECT_EQ(host.Read("MAIL3.DAT"),
            "You seem to have a nice days pay....\r\n`G" + std::to_string(2 * pay) + "\r\n");
  EXPECT_EQ(host.Read("KVARN.DTE"), TodayRecorded());
  EXPECT_EQ(host.Read("MAIL1.DAT"), "a letter\r\n");
  for (const char* lock : {"KVARN.DTX", "MAIL3.DAX", "PLAYER.DAX", "LogNow.TXX"})
    EXPECT_FALSE(host.Exists(lock));
}

// The caller gets every screen of the story over the line, never the sysop's status line.
TEST_F(VisitRun, ARemoteCallerWalksAwayFromTheHealer) {
  CallerLine line;
  host.Write("KVARN.INI", "BBSName = Hollow Oak BBS\nCOM1 = " + line.SlavePath() + "\n");
  NodeFile("INFO.2", "1", "2400");
  host.Write("MAIL0.DAT", "a letter\r\n");
  PtyProgram run(host.Path("kvarn"), {"2"}, {.dir = host.Path()});
  TerminalScreen caller;
  size_t seen = 0;
  // Waits until the caller's screen shows the text, then the caller types the key.
  auto answer = [&](const std::string& text, const std::string& key) {
    const double until = Now() + kStep;
    for (;;) {
      line.Pump(0.05);
      run.Pump(0.0);
      caller.Feed(std::string_view(line.Received()).substr(seen));
      seen = line.Received().size();
      if (caller.Contains(text)) break;
      if (Now() > until) {
        ADD_FAILURE() << "the caller never saw " << text << "\n" << caller.Text();
        return;
      }
    }
    EXPECT_EQ(caller.Row(25), "");
    if (!key.empty()) line.Send(key);
  };
  answer("Which way, Rowan?", "H");
  EXPECT_EQ(caller.Row(1), std::string(31, ' ') + "THE KESTROVAN");
  EXPECT_EQ(caller.At(1, 32).Foreground, 15);
  EXPECT_EQ(run.Screen().Row(25),
            " Ada Quill (Rowan) on port 1 at 2400" + std::string(28, ' ') + "KESTROVAN 1.0");
  answer("Your wish Rowan?", "S");
  EXPECT_EQ(caller.Row(17), "         \"Can you finish my rounds for me?\"");
  EXPECT_EQ(caller.At(17, 10).Foreground, 5);
  answer("<MORE>", " ");
  answer("you found just one message to deliver...", "");
  EXPECT_NE(caller.Row(8).find("Player0"), std::string::npos) << caller.Text();
  answer("<MORE>", " ");
  answer("Your wish Rowan?", "G");
  answer("(W)alk away", "");
  answer("Your wish Rowan?", "W");
  answer("FOLLOWING MESSAGE", "");
  EXPECT_EQ(caller.Row(13),
            "** YOU'RE STOPPED BY THE KESTROVANS WIFE WITH THE FOLLOWING MESSAGE: **");
  answer("<MORE>", " ");
  answer("Escorting you back to Other Places on Hollow Oak BBS", "");
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  line.Pump(0.1);
  EXPECT_EQ(line.Received().find("KESTROVAN 1.0"), std::string::npos);
  EXPECT_EQ(line.Received().find("\x1b"
                                 "7"),
            std::string::npos);

  const std::string mail = host.Read("MAIL3.DAT");
  ASSERT_EQ(mail.rfind("You seem to have a nice days pay....\r\n`G", 0), 0u) << mail;
  EXPECT_EQ(host.Read("KVARN.DTE"), TodayRecorded());
}

// A node file naming no port (0, or above 4) opens no line, whatever its comm type: the
// visit plays on the terminal it was started from, and the sysop's keys answer.
TEST_F(VisitRun, ANodeFileWithoutAPortPlaysOnTheSysopsTerminal) {
  for (const char* port : {"0", "5"}) {
    SCOPED_TRACE(std::string("port ") + port);
    NodeFile("INFO.2", port, "38400", "TELNET");
    host.Write("KVARN.DTE", installed);
    PtyProgram run(host.Path("kvarn"), {"2"}, {.dir = host.Path()});
    Answer(run, "Which way, Rowan?", "t");
    ASSERT_TRUE(run.WaitForText("Escorting you back to Other Places on Hollow Oak BBS", kStep))
        << run.Screen().Text();
    ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
    EXPECT_FALSE(run.TerminalIsRaw());
    EXPECT_FALSE(host.Exists("DEBUG.MUL")) << host.Read("DEBUG.MUL");
  }
}

TEST_F(VisitRun, APlayerWhoPlayedTodayIsSentToRest) {
  NodeFile("INFO.0", "0", "0");
  installed.replace(3 * 4, 4, Le32(TodayDayNumber()));
  host.Write("KVARN.DTE", installed);
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  Answer(run, "Press a key, Rowan", "x");
  EXPECT_EQ(run.Screen().Row(5), "Perhaps you're a little too weary...");
  EXPECT_EQ(run.Screen().At(10, 14).Foreground, 10);
  ASSERT_EQ(run.WaitForExit(kStep), 0);
  EXPECT_EQ(host.Read("KVARN.DTE"), installed);
  EXPECT_FALSE(host.Exists("MAIL3.DAT"));
}

// The same player started on two nodes at once: both pass the daily check before either
// has written the day, both play to the end, and only the first to reach the day's end is
// paid. The other ends as a visit does, with nothing more written.
TEST_F(VisitRun, OnePlayerOnTwoNodesAtOnceIsPaidOnce) {
  NodeFile("INFO.1", "0", "0");
  NodeFile("INFO.2", "0", "0");
  host.Write("MAIL1.DAT", "a letter\r\n");
  host.Write("MAIL4.DAT", "another\r\n");
  PtyProgram first(host.Path("kvarn"), {"1"}, {.dir = host.Path()});
  PtyProgram second(host.Path("kvarn"), {"2"}, {.dir = host.Path()});
  PtyProgram* const runs[] = {&first, &second};
  // Both wait at the same question before either is answered, so that neither has read the
  // other's record; each then gets the key.
  auto answerBoth = [&](const std::string& text, const std::string& key) {
    for (PtyProgram* run : runs) {
      const double until = Now() + kStep;
      while (!run->Screen().Contains(text)) {
        ASSERT_LT(Now(), until) << text << "\n" << run->Screen().Text();
        for (PtyProgram* each : runs) each->Pump(0.02);
      }
    }
    for (PtyProgram* run : runs) run->Type(key);
  };
  answerBoth("Which way, Rowan?", "h");
  answerBoth("Your wish Rowan?", "s");
  answerBoth("<MORE>", " ");
  answerBoth("you found a few messages to deliver...", "");
  answerBoth("<MORE>", " ");
  answerBoth("Your wish Rowan?", "h");
  answerBoth("And what happens to horse thieves in this realm?", "");
  answerBoth("<MORE>", " ");
  answerBoth("Escorting you back to Other Places on Hollow Oak BBS", "");
  for (PtyProgram* run : runs) EXPECT_EQ(run->WaitForExit(kStep), 0) << run->Screen().Text();
  const std::string mail = host.Read("MAIL3.DAT");
  EXPECT_TRUE(std::regex_match(mail, std::regex("You seem to have a nice days pay\\.\\.\\.\\.\r\n"
                                                "`G[0-9]+\r\n")))
      << mail;
  EXPECT_EQ(host.Read("KVARN.DTE"), TodayRecorded());
  EXPECT_FALSE(host.Exists("DEBUG.MUL")) << host.Read("DEBUG.MUL");
  for (const char* lock : {"KVARN.DTX", "MAIL3.DAX"}) EXPECT_FALSE(host.Exists(lock));
}

// A level no host writes: the pay does not fit 16 bits, the run ends through the failure
// path with its log line, and nothing of the visit is written.
TEST_F(VisitRun, ACorruptLevelEndsTheVisitWithNothingWritten) {
  NodeFile("INFO.0", "0", "0");
  SetPlayer(30000, 0, 0);
  PtyProgram run(host.Path("kvarn"), {"LOCAL"}, {.dir = host.Path()});
  Answer(run, "Which way, Rowan?", "h");
  Answer(run, "Your wish Rowan?", "s");
  ASSERT_EQ(run.WaitForExit(kStep), 0) << run.Screen().Text();
  EXPECT_FALSE(run.Screen().Contains("gold pieces for each message"));
  EXPECT_NE(host.Read("DEBUG.MUL").find("story amount"), std::string::npos)
      << host.Read("DEBUG.MUL");
  EXPECT_EQ(host.Read("KVARN.DTE"), installed);
  EXPECT_FALSE(host.Exists("MAIL3.DAT"));
}

}  // namespace
}  // namespace kvarn::harness
