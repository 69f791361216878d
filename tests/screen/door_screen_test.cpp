// The door layer on the real Linux platform, seen through a pseudo-terminal rendered by
// libvterm: colour codes, cursor moves, key questions, the time limit, the two line
// back-ends and their hang-ups, the refused speed, and the endings on signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// A probe run in a fresh host directory (its working directory).
struct Probe {
  // files: host files written before the probe starts.
  explicit Probe(std::vector<std::string> args, RunOptions options = {}, const std::string& ini = "",
                 const std::vector<std::pair<std::string, std::string>>& files = {}) {
    if (!ini.empty()) host.Write("KVARN.INI", ini);
    for (const auto& [name, bytes] : files) host.Write(name, bytes);
    options.dir = host.Path();
    run = std::make_unique<PtyProgram>(DOOR_PROBE, args, options);
  }
  HostDir host;
  std::unique_ptr<PtyProgram> run;
};

TEST(DoorScreen, EverySelectorShowsItsColourPair) {
  // Selector, PC foreground (16 = blinking), background.
  struct Pair {
    char selector;
    int foreground, background;
  } pairs[] = {
      {'0', 7, 0},  {'1', 11, 0}, {'2', 14, 0}, {'3', 5, 0},  {'4', 15, 1}, {'5', 2, 0},  {'6', 28, 0},
      {'7', 1, 0},  {'8', 15, 0}, {'9', 10, 0}, {'A', 14, 1}, {'B', 13, 1}, {'C', 11, 1}, {'D', 7, 1},
      {'E', 14, 2}, {'F', 15, 2}, {'G', 15, 3}, {'H', 14, 3}, {'I', 0, 3},  {'J', 15, 4}, {'K', 14, 4},
      {'L', 11, 4}, {'M', 10, 4}, {'N', 15, 5}, {'O', 14, 5}, {'P', 0, 5},  {'Q', 0, 6},  {'R', 11, 6},
      {'S', 14, 6}, {'T', 15, 6}, {'U', 0, 7},  {'V', 1, 7},  {'W', 14, 7}, {'X', 15, 7}, {'Y', 23, 0},
      {'Z', 30, 0}, {'[', 31, 0},
  };
  Probe probe({"colors"});
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  const TerminalScreen& screen = probe.run->Screen();
  int i = 0;
  for (const Pair& pair : pairs) {
    int row = 1 + i % 10, column = 1 + (i / 10) * 20;
    i++;
    std::string label = std::string("sel") + pair.selector;
    ASSERT_EQ(screen.Find(label), std::make_pair(row, column)) << label << "\n" << screen.Text();
    Cell cell = screen.At(row, column);
    EXPECT_EQ(cell.Foreground, pair.foreground & 15) << label;
    EXPECT_EQ(cell.Background, pair.background) << label;
    EXPECT_EQ(cell.Blink, (pair.foreground & 16) != 0) << label;
    // The colour is back to the default after the code with selector 0.
    EXPECT_EQ(screen.At(row, column + 4).Foreground, 7) << label;
  }
}

TEST(DoorScreen, LocalOutputBeforeTheLocalSideIsKnownIsShownOnceItIs) {
  Probe probe({"locate", "early=1"});
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_EQ(probe.run->Raw().rfind("early text\x1b[0m\x1b[2J", 0), 0u) << probe.run->Raw();
}

TEST(DoorScreen, LocateWithColumnZeroIsPassedOn) {
  Probe probe({"locate"});
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_NE(probe.run->Raw().find("\x1b[3;0HZ"), std::string::npos);
  EXPECT_EQ(probe.run->Screen().At(3, 1).Text, "Z");  // the terminal takes column 0 as 1
}

TEST(DoorScreen, RefusedKeysAreDroppedUnseen) {
  Probe probe({"ask:HhTt"});
  ASSERT_TRUE(probe.run->WaitForText("ready"));
  probe.run->Type("x\r1h");
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  // The prompt's blank, then the echo's blank and the line end; nothing of x, Enter or 1.
  EXPECT_NE(probe.run->Raw().find("ready  \r\nKEY=68\r\n"), std::string::npos);
  EXPECT_EQ(probe.run->Screen().Row(2), "KEY=68");
}

TEST(DoorScreen, TerminalKeySequencesArePcKeys) {
  Probe probe({"keys"});
  ASSERT_TRUE(probe.run->WaitForText("ready"));
  // Up, F1 (two forms), F12, Del, PgDn, Ctrl-Right, a plain key, a lone ESC.
  probe.run->Type("\x1b[A\x1bOP\x1b[11~\x1b[24~\x1b[3~\x1b[6~\x1b[1;5Ca\x1b");
  ASSERT_TRUE(probe.run->WaitForText("[1B]")) << probe.run->Screen().Text();
  // DEL (a Linux Backspace), Alt+A, Alt+Z, Alt+Shift+M, Alt+1, Alt+0, Alt+O; then a lone ESC
  // that a key follows only after the sequence wait: two keys.
  probe.run->Type("\x7f\033a\033z\033M\0331\0330\033O");
  ASSERT_TRUE(probe.run->WaitForText("[00 18]")) << probe.run->Screen().Text();
  probe.run->Type("\x1b");
  ASSERT_TRUE(probe.run->WaitForText("[00 18][1B]")) << probe.run->Screen().Text();
  probe.run->Type("q");
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_EQ(probe.run->Screen().Row(2) + probe.run->Screen().Row(3),
            "[00 48][00 3B][00 3B][00 86][00 53][00 51][00 4D][61][1B][08][00 1E][00 2C][00 32]"
            "[00 78][00 81][00 18][1B][71]");
}

TEST(DoorScreen, AltKeysNeverAnswerAndDelIsBackspace) {
  Probe probe({"ask:"});  // the default key set: letters, digits, Backspace, Enter
  ASSERT_TRUE(probe.run->WaitForText("ready"));
  probe.run->Type("\033h\0335");
  probe.run->Pump(0.2);
  EXPECT_FALSE(probe.run->Screen().Contains("KEY=")) << probe.run->Screen().Text();
  probe.run->Type("\x7f");
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_EQ(probe.run->Screen().Row(2), "KEY=08");
}

TEST(DoorScreen, ExpiryTextBlinksInBrightRed) {
  Probe probe({"expire"});
  ASSERT_TRUE(probe.run->WaitForText("Time Has EXPIRED"));
  auto [row, column] = probe.run->Screen().Find("Time Has EXPIRED");
  Cell cell = probe.run->Screen().At(row, column);
  EXPECT_EQ(cell.Foreground, 12);
  EXPECT_EQ(cell.Background, 0);
  EXPECT_TRUE(cell.Blink);
  // The two-second pause, then the end.
  EXPECT_EQ(probe.run->WaitForExit(4.0), 0);
  EXPECT_FALSE(probe.run->TerminalIsRaw());
}

TEST(DoorScreen, PcCharactersAndFormFeedOnAUtf8Terminal) {
  Probe probe({"text:ff"}, {.env = {"LC_ALL=C.UTF-8"}});
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_EQ(probe.run->Screen().Row(1), "\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93");  // the form feed cleared "gone"
  EXPECT_FALSE(probe.run->Screen().Contains("gone"));
}

// The caller's line on both back-ends: a tty device named by COM1, and standard input/output.
struct LineCase {
  const char* name;
  bool onStdio;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class RemoteLine : public ::testing::TestWithParam<LineCase> {
 protected:
  // Starts the probe asking one key over the caller's line.
  std::unique_ptr<Probe> Start(CallerLine& line, const std::string& keys) {
    std::vector<std::string> args = {"ask:" + keys, "speed=38400", "port=1"};
    RunOptions options;
    std::string ini = "COM1 = " + line.SlavePath() + "\n";
    if (GetParam().onStdio) {
      args.push_back("fossil=1");
      options.stdioPath = line.SlavePath();
      ini = "Console = console.log\n";
    }
    return std::make_unique<Probe>(args, options, ini);
  }
  // What the local console showed.
  std::string Local(Probe& probe) {
    return GetParam().onStdio ? probe.host.Read("console.log") : probe.run->Screen().Text();
  }
};

TEST_P(RemoteLine, CallerAnswersOverTheLine) {
  CallerLine line;
  auto probe = Start(line, "Hh");
  ASSERT_TRUE(line.WaitFor("ready ")) << line.Received();
  line.Send("xh");
  ASSERT_EQ(probe->run->WaitForExit(), 0);
  line.Pump(0.05);
  EXPECT_EQ(line.Received(), "ready  \r\nKEY=68\r\n");
  EXPECT_NE(Local(*probe).find("KEY=68"), std::string::npos) << Local(*probe);
}

TEST_P(RemoteLine, HangUpEndsTheRunWithinASecond) {
  CallerLine line;
  auto probe = Start(line, "Hh");
  ASSERT_TRUE(line.WaitFor("ready ")) << line.Received();
  double start = Now();
  line.HangUp();
  ASSERT_EQ(probe->run->WaitForExit(2.0), 0);
  EXPECT_LT(Now() - start, 1.0);
  if (!GetParam().onStdio) {
    // After a line end (the cursor stood after "ready "), at column 30, in light red.
    const TerminalScreen& screen = probe->run->Screen();
    auto [row, column] = screen.Find("(**CARRIER DROPPED**)");
    ASSERT_GT(row, 1) << screen.Text();
    EXPECT_EQ(column, 30);
    EXPECT_EQ(screen.Row(row - 1), "ready");
    EXPECT_EQ(screen.At(row, column).Foreground, 12);
    EXPECT_FALSE(probe->run->TerminalIsRaw());
  } else {
    EXPECT_NE(Local(*probe).find("\r\n" + std::string(29, ' ') + "(**CARRIER DROPPED**)\r\n"), std::string::npos)
        << Local(*probe);
  }
}

TEST(DoorScreen, XoffHoldsTheLineUntilXonOrTheEnd) {
  for (bool resume : {true, false}) {
    CallerLine line;
    Probe probe({"ask:Hh", "speed=38400", "port=1", "flow=1"}, {}, "COM1 = " + line.SlavePath() + "\n");
    ASSERT_TRUE(line.WaitFor("ready ")) << line.Received();
    line.Send("\x13h");  // XOFF, then the answer: its echo is held back
    // The local console has the echo's blank; the line does not.
    ASSERT_TRUE(probe.run->WaitForBytes("ready  ")) << probe.run->Raw();
    line.Pump(0.1);
    EXPECT_EQ(line.Received(), "ready ");
    if (resume) {
      line.Send("\x11");  // XON
      EXPECT_EQ(probe.run->WaitForExit(), 0);
      EXPECT_TRUE(line.WaitFor("ready  \r\nKEY=68\r\n")) << line.Received();
    } else {
      // Told to end while the line is held: an orderly ending, not a failed write.
      probe.run->Signal(SIGTERM);
      EXPECT_EQ(probe.run->WaitForExit(1.0), 0);
      EXPECT_FALSE(probe.run->TerminalIsRaw());
      EXPECT_FALSE(probe.host.Exists("DEBUG.MUL")) << probe.host.Read("DEBUG.MUL");
    }
  }
}

// The caller's XOFF holds the line and is never let go: the send waits no longer than the
// caller's time lasts (2 seconds here), and the visit ends there as at any question, with
// the expiry on the local screen and no write error logged.
TEST(DoorScreen, XoffHeldPastTheTimeLimitEndsTheVisitThere) {
  CallerLine line;
  Probe probe({"echo", "speed=38400", "port=1", "flow=1", "time=2"}, {}, "COM1 = " + line.SlavePath() + "\n");
  const double start = Now();
  ASSERT_TRUE(line.WaitFor("ready ")) << line.Received();
  line.Send("\x13" "a");  // XOFF, then an answer: its echo and the next question wait for room
  ASSERT_EQ(probe.run->WaitForExit(6.0), 0) << "the held send did not end";
  EXPECT_LT(Now() - start, 2.0 + 0.5 + 2.0 + 1.0);  // the limit, its rounding, the expiry pause
  EXPECT_TRUE(probe.run->Screen().Contains("Time Has EXPIRED")) << probe.run->Screen().Text();
  EXPECT_FALSE(probe.host.Exists("DEBUG.MUL")) << probe.host.Read("DEBUG.MUL");
  line.Pump(0.05);
  EXPECT_EQ(line.Received(), "ready ");
}

// The caller's XOFF holds the line while the program sends; then the caller is gone: the
// BBS signals the hang-up (the line itself keeps taking nothing, as a modem's does when its
// DCD drops), or the line is closed. The carrier abort, on from the line's opening, ends
// the held send and the run as the carrier lost: shown as such, and no write error logged
// that would send the sysop looking for a broken port.
TEST(DoorScreen, HangUpWhileXoffHoldsTheLineEndsTheRun) {
  for (bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "SIGHUP, the line still held" : "the line closed");
    CallerLine line;
    Probe probe({"ask:Hh", "speed=38400", "port=1", "flow=1"}, {}, "COM1 = " + line.SlavePath() + "\n");
    ASSERT_TRUE(line.WaitFor("ready ")) << line.Received();
    line.Send("\x13h");  // XOFF, then the answer: its echo is held back
    ASSERT_TRUE(probe.run->WaitForBytes("ready  ")) << probe.run->Raw();
    line.Pump(0.1);
    ASSERT_EQ(line.Received(), "ready ");  // sent after the opening, then held
    const double start = Now();
    if (signalled) {
      probe.run->Signal(SIGHUP);
    } else {
      line.HangUp();
    }
    ASSERT_EQ(probe.run->WaitForExit(3.0), 0) << "the held send did not end";
    EXPECT_LT(Now() - start, 2.0);
    EXPECT_FALSE(probe.run->TerminalIsRaw());
    line.Pump(0.05);
    EXPECT_EQ(line.Received(), "ready ");
    EXPECT_TRUE(probe.run->Screen().Contains("(**CARRIER DROPPED**)")) << probe.run->Screen().Text();
    EXPECT_FALSE(probe.host.Exists("DEBUG.MUL")) << probe.host.Read("DEBUG.MUL");
  }
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, RemoteLine,
                         ::testing::Values(LineCase{"TtyDevice", false}, LineCase{"StandardInputOutput", true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(DoorScreen, MissingLineDeviceEndsThroughTheFailurePath) {
  Probe probe({"ask:", "speed=2400", "port=2"}, {}, "COM2 = /nonexistent/ttyX\n");
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  std::string log = probe.host.Read("DEBUG.MUL");
  EXPECT_NE(log.find("/nonexistent/ttyX"), std::string::npos) << log;
  EXPECT_FALSE(probe.run->Screen().Contains("ready"));
}

// A FIFO named where a device or file is wanted: the open never waits for a reader, the
// run ends at once through the failure path, and the log names the setting's path.
TEST(DoorScreen, AFifoAsConsoleOrComPortEndsTheRunAtOnce) {
  for (const char* key : {"Console", "COM1"}) {
    CallerLine line;
    std::vector<std::string> args = {"ask:", "speed=2400", "port=1"};
    RunOptions options;
    if (std::string(key) == "Console") {
      args.push_back("fossil=1");
      options.stdioPath = line.SlavePath();
    }
    HostDir fifos;
    const std::string fifo = fifos.Path("named.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const double start = Now();
    Probe probe(args, options, std::string(key) + " = " + fifo + "\n");
    ASSERT_EQ(probe.run->WaitForExit(2.0), 0) << key;
    EXPECT_LT(Now() - start, 1.0) << key;
    const std::string log = probe.host.Read("DEBUG.MUL");
    EXPECT_NE(log.find(fifo), std::string::npos) << key << ": " << log;
    EXPECT_EQ(line.Received().find("ready"), std::string::npos) << key;
  }
}

TEST(DoorScreen, RefusedSpeedIsLoggedAfterOlderLines) {
  Probe probe({"ask:", "speed=600"}, {}, "", {{"DEBUG.MUL", "Older line Date >01-02-2025 03:04:05\r\n"}});
  ASSERT_EQ(probe.run->WaitForExit(), 0);
  EXPECT_TRUE(probe.run->Screen().Contains("Error Initializing Port!"));
  std::string log = probe.host.Read("DEBUG.MUL");
  EXPECT_TRUE(std::regex_match(log, std::regex("Older line Date >01-02-2025 03:04:05\r\n"
                                               "Invalid Baudrate Error!   Date >"
                                               "(0[1-9]|1[0-2])-[0-3][0-9]-20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\r\n")))
      << log;
}

TEST(DoorScreen, SignalsEndTheRunInOrder) {
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    Probe probe({"ask:"});
    ASSERT_TRUE(probe.run->WaitForText("ready"));
    EXPECT_TRUE(probe.run->TerminalIsRaw());
    probe.run->Signal(number);
    EXPECT_EQ(probe.run->WaitForExit(1.0), 0) << strsignal(number);
    const std::string& raw = probe.run->Raw();
    EXPECT_EQ(raw.substr(raw.size() - 10), "\x1b[0m\x1b[?25h") << strsignal(number);
    EXPECT_FALSE(probe.run->TerminalIsRaw()) << strsignal(number);
  }
}

}  // namespace
}  // namespace kvarn::harness
