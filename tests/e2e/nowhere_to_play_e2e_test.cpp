// A visit with nowhere to play ends at once with its reason in DEBUG.MUL, instead of holding
// its node to the time limit in silence: one played on the local side (no port, or a local
// game) started as a BBS starts a door, with the caller's socket on standard input and output
// and no terminal; and one whose standard descriptors were closed at start or are /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness/commands.h"
#include "harness/harness.h"

namespace kvarn::harness {
namespace {

constexpr double kStep = 10.0;

const std::string kNobody =
    ": the visit is played on the local side, where neither standard input nor standard output "
    "is a terminal: nobody can play Date >";

class NowhereToPlay : public ::testing::Test {
 protected:
  // Player 3, Rowan, in a host directory where kvarn is linked in; 12 seconds left, so a
  // visit that waits for a key ends at its time limit instead of hanging the test.
  void SetUp() override {
    host.Link("kvarn", KVARN_BINARY);
    WriteVisitHostFiles(host);
    days = host.Read("KVARN.DTE");
  }
  void NodeFile(const std::string& name, const std::string& port, const std::string& speed,
                const std::string& commType) {
    host.Write(name, "3\r\n3\r\nx\r\nx\r\n0.2\r\nRowan\r\nAda\r\nQuill\r\n" + port + "\r\n0\r\n" +
                         speed + "\r\n" + commType + "\r\nx\r\nx\r\n");
  }
  // The run's one log line starts with the reason, and nothing of the day was written.
  void ExpectEndedFor(const std::string& reason) {
    const std::string log = host.Read("DEBUG.MUL");
    EXPECT_EQ(log.rfind(reason, 0), 0u) << log;
    EXPECT_EQ(log.find("\r\n"), log.size() - 2) << log;
    EXPECT_EQ(host.Read("KVARN.DTE"), days);
    EXPECT_FALSE(host.Exists("MAIL3.DAT"));
    std::remove(host.Path("DEBUG.MUL").c_str());
  }

  HostDir host;
  std::string days;
};

// Started as a BBS starts it: the caller's connection is a socket on standard input and
// output, and the program has no terminal but the pseudo-terminal its errors go to.
TEST_F(NowhereToPlay, ALocalSideWithoutATerminalEndsAtOnce) {
  const struct {
    const char* Port;
    const char* Speed;
    const char* CommType;
    const char* Why;
  } cases[] = {
      {"0", "38400", "TELNET", "Port 0 opens no line"},
      {"5", "38400", "TELNET", "Port 5 opens no line"},
      {"-1", "38400", "TELNET", "Port -1 opens no line"},
      {"abc", "38400", "TELNET", "Port 0 opens no line"},
      {"0", "2400", "INTERNAL", "Port 0 opens no line"},
      {"1", "0", "TELNET", "Speed 0 is a local game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("port ") + c.Port + ", speed " + c.Speed + ", " + c.CommType);
    NodeFile("INFO.1", c.Port, c.Speed, c.CommType);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PtyProgram run(host.Path("kvarn"), {"1"},
                   {.dir = host.Path(), .stdinFd = pair[1], .stdoutFd = pair[1]});
    ::close(pair[1]);
    EXPECT_EQ(run.WaitForExit(kStep), 0) << "still running";
    ::close(pair[0]);
    ExpectEndedFor(std::string(c.Why) + kNobody);
  }
}

// A keyboard alone (the screen a socket) or a screen alone (the keyboard /dev/null) is a
// terminal to play at: the visit goes on as before.
TEST_F(NowhereToPlay, AKeyboardOrAScreenAloneIsEnough) {
  NodeFile("INFO.1", "0", "38400", "TELNET");
  {
    SCOPED_TRACE("a keyboard, the screen a socket");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PtyProgram run(host.Path("kvarn"), {"1"}, {.dir = host.Path(), .stdoutFd = pair[1]});
    ::close(pair[1]);
    run.Type("t");  // kept for the first question: slink away, and the day is over
    EXPECT_EQ(run.WaitForExit(3 * kStep), 0) << "still running";
    ::close(pair[0]);
    EXPECT_FALSE(host.Exists("DEBUG.MUL")) << host.Read("DEBUG.MUL");
    EXPECT_NE(host.Read("KVARN.DTE"), days);  // today recorded
    host.Write("KVARN.DTE", days);
  }
  {
    SCOPED_TRACE("a screen, the keyboard /dev/null");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    PtyProgram run(host.Path("kvarn"), {"1"}, {.dir = host.Path(), .stdinFd = null});
    ::close(null);
    EXPECT_TRUE(run.WaitForText("Which way, Rowan?", kStep)) << run.Screen().Text();
    EXPECT_FALSE(host.Exists("DEBUG.MUL")) << host.Read("DEBUG.MUL");
  }
}

// Standard input and output closed at start (a careless script or daemon) get /dev/null
// before anything is opened, so no file of the program's takes their place; a visit then
// finds no line to play on. Standard input /dev/null carries no caller either.
TEST_F(NowhereToPlay, ClosedOrEmptyStandardDescriptorsEndTheVisitAtOnce) {
  NodeFile("INFO.1", "1", "38400", "TELNET");
  NodeFile("INFO.0", "0", "0", "INTERNAL");
  const struct {
    const char* Start;
    std::string Why;
  } cases[] = {
      {"./kvarn 1 <&- >&-",
       "the caller's line is standard input and output, but standard input is closed at start "
       "(given /dev/null): nobody can play Date >"},
      {"./kvarn 1 <&- >&- 2>&-",
       "the caller's line is standard input and output, but standard input is closed at start "
       "(given /dev/null): nobody can play Date >"},
      {"./kvarn 1 </dev/null",
       "the caller's line is standard input and output, but standard input is /dev/null: nobody "
       "can play Date >"},
      {"./kvarn LOCAL <&- >&-", "Speed 0 is a local game" + kNobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Start);
    const Captured run =
        RunCaptured("sh -c " + Quoted("cd " + host.Path() + " && exec " + c.Start));
    EXPECT_EQ(run.Status, 0) << run.Err;
    ExpectEndedFor(c.Why);
  }
}

// --check marks a node file whose visit has nowhere to play: a caller's speed with no port
// is a PROBLEM; a local game is fine where it is started from a terminal, and says so.
TEST_F(NowhereToPlay, CheckMarksANodeFileWithNoPort) {
  const struct {
    const char* Node;
    const char* Port;
    const char* Speed;
    const char* Line;
  } cases[] = {
      {"INFO.1", "0", "38400",
       "PROBLEM  INFO.1: player 3 (Rowan), speed 38400 accepted, port 0 opens no line: the visit "
       "is played on the local side, unseen by the caller, and started as a BBS starts a door "
       "(no terminal) it ends at once (DEBUG.MUL: \"nobody can play\")\n"},
      {"INFO.2", "5", "38400", "PROBLEM  INFO.2: player 3 (Rowan), speed 38400 accepted, port 5 "},
      {"INFO.3", "-1", "38400", "PROBLEM  INFO.3: player 3 (Rowan), speed 38400 accepted, port -1 "},
      {"INFO.4", "abc", "38400",
       "PROBLEM  INFO.4: player 3 (Rowan), speed 38400 accepted, port abc "},
      {"INFO.0", "0", "0",
       "ok       INFO.0: player 3 (Rowan), a local game (speed 0): no line is opened, it is "
       "played at the terminal it is started from (started without one, it ends at once)\n"},
  };
  for (const auto& c : cases) NodeFile(c.Node, c.Port, c.Speed, "TELNET");
  const Captured check = RunCaptured("cd " + Quoted(host.Path()) + " && ./kvarn --check");
  EXPECT_EQ(check.Status, 1) << check.Out;
  for (const auto& c : cases) EXPECT_NE(check.Out.find(c.Line), std::string::npos) << c.Line;
}

// Console = /dev/tty opens the terminal of whoever starts the visit: a BBS run as a daemon has
// none, and each of its visits ends at once. --check says so, run from a terminal or not.
TEST_F(NowhereToPlay, CheckSaysConsoleDevTtyEndsADaemonsVisits) {
  host.Write("KVARN.INI", "Console = /dev/tty\n");
  const std::string finding =
      "KVARN.INI line 1: Console /dev/tty cannot be opened: it is the terminal of "
      "whoever starts the visit, and a BBS run as a daemon has none: every visit it starts ends "
      "at once";
  const std::string advice = ". Name the terminal itself (what `tty` prints there)\n";
  // No controlling terminal, as a daemon's child has none.
  const Captured daemon =
      RunCaptured("cd " + Quoted(host.Path()) + " && setsid -w ./kvarn --check");
  EXPECT_EQ(daemon.Status, 1) << daemon.Out;
  EXPECT_NE(daemon.Out.find("PROBLEM  " + finding + " (this run has none either)" + advice),
            std::string::npos)
      << daemon.Out;
  // From the sysop's terminal, where /dev/tty opens (the label is coloured there).
  PtyProgram typed(host.Path("kvarn"), {"--check"}, {.dir = host.Path()});
  EXPECT_EQ(typed.WaitForExit(kStep), 1) << typed.Screen().Text();
  EXPECT_NE(typed.Raw().find("PROBLEM  \x1b[0m" + finding + advice.substr(0, advice.size() - 1)),
            std::string::npos)
      << typed.Raw();
  // What --check warns of: the visit a daemon starts ends at once.
  NodeFile("INFO.1", "1", "38400", "TELNET");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // the shell inherits pair[1]
  ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(pair[1]);
  const Captured visit = RunCaptured(
      "sh -c " + Quoted("cd " + host.Path() + " && exec setsid -w ./kvarn 1 <&" + fd + " >&" + fd));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(visit.Status, 0) << visit.Err;
  EXPECT_EQ(host.Read("DEBUG.MUL").rfind("cannot open Console /dev/tty: ", 0), 0u)
      << host.Read("DEBUG.MUL");
}

}  // namespace
}  // namespace kvarn::harness
