// A visit with nowhere to play ends at once with its reason in DEBUG.MUL, instead of holding
// its node to the time limit in silence: one played on the local side (no port, or a local
// game) started as a BBS starts a door, with the caller's socket on standard input and output
// and no terminal; and one whose standard descriptors were closed at start or are /dev/null.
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
    std::string players;
    for (int i = 0; i < 6; i++) players += PlayerRecordBytes(i == 3 ? "Rowan" : "Player", 2);
    host.Write("PLAYER.DAT", players);
    for (int i = 0; i < 8; i++) days += Le32(34700);
    host.Write("KVARN.DTE", days);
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

}  // namespace
}  // namespace kvarn::harness
