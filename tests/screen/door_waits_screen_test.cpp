// The waits on the real Linux platform through pseudo-terminals: an idle key question sleeps
// without a tick, and a hang-up during a key question or a pause ends the run at once, on
// the local terminal and on both line back-ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// A field of the process's /proc status ("State", "voluntary_ctxt_switches"), without its
// name and the blanks after it; "" when the process is gone.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// The process's voluntary context switches so far: each sleep that ends is one.
long Wakeups(pid_t pid) {
  const std::string switches = StatusField(pid, "voluntary_ctxt_switches");
  return switches.empty() ? -1 : std::stol(switches);
}

// The kernel function a process sleeps in ("" when it runs or is gone).
std::string SleepsIn(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string function;
  std::getline(wchan, function);
  return function == "0" ? "" : function;
}

// Bytes as a failure message shows them: controls and bytes above 126 as \xNN.
std::string Shown(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return shown;
}

enum class Side { LocalTerminal, TtyDevice, StandardInputOutput };

struct WaitCase {
  const char* Name;
  Side Where;
};
void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.Name; }

// The door probe running one command on the side: the caller's line is a pty pair whose
// master the test holds, or (a local visit) the probe's own terminal.
class DoorWaits : public ::testing::TestWithParam<WaitCase> {
 protected:
  void Start(const std::string& command) {
    run.reset();
    line = std::make_unique<CallerLine>();
    std::vector<std::string> args = {command};
    RunOptions options;
    options.dir = host.Path();
    switch (GetParam().Where) {
      case Side::LocalTerminal:
        args.push_back("speed=0");
        break;
      case Side::TtyDevice:
        args.insert(args.end(), {"speed=38400", "port=1"});
        host.Write("KVARN.INI", "COM1 = " + line->SlavePath() + "\n");
        break;
      case Side::StandardInputOutput:
        args.insert(args.end(), {"speed=38400", "port=1", "fossil=1"});
        options.stdioPath = line->SlavePath();
        host.Write("KVARN.INI", "Console = console.log\n");
        break;
    }
    run = std::make_unique<PtyProgram>(DOOR_PROBE, args, options);
  }
  bool WaitForReady() {
    if (GetParam().Where == Side::LocalTerminal) return run->WaitForText("ready");
    return line->WaitFor("ready");
  }
  // What the probe had done when a wait for it ran out, for the failure's message: what
  // reached the caller's line and its terminal, and how it ended or where it sleeps.
  std::string WhatTheProbeDid() {
    std::string what;
    if (GetParam().Where != Side::LocalTerminal) {
      what += "the caller's line got \"" + Shown(line->Received()) + "\"\n";
    }
    const int status = run->WaitForExit(0.2);  // takes in what the terminal still holds
    what += "its terminal got \"" + Shown(run->Raw()) + "\"\n";
    if (status >= 0) return what + "it ended with status " + std::to_string(status);
    const std::string state = StatusField(run->Pid(), "State");
    const std::string sleeping = SleepsIn(run->Pid());
    return what + "it still runs: " + state + (sleeping.empty() ? "" : " in " + sleeping);
  }
  void HangUp() {
    if (GetParam().Where == Side::LocalTerminal) {
      run->HangUp();
    } else {
      line->HangUp();
    }
  }

  HostDir host;
  std::unique_ptr<CallerLine> line;
  std::unique_ptr<PtyProgram> run;
};

TEST_P(DoorWaits, AnIdleKeyQuestionDoesNotTick) {
  Start("ask:Hh");
  ASSERT_TRUE(WaitForReady()) << WhatTheProbeDid();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  long before = Wakeups(run->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long after = Wakeups(run->Pid());
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2);
  EXPECT_FALSE(run->Exited());
}

TEST_P(DoorWaits, AHangUpEndsAKeyQuestionAndAPauseAtOnce) {
  for (const char* command : {"ask:Hh", "pause:30"}) {
    SCOPED_TRACE(command);
    Start(command);
    ASSERT_TRUE(WaitForReady()) << WhatTheProbeDid();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double start = Now();
    HangUp();
    EXPECT_EQ(run->WaitForExit(2.0), 0);
    EXPECT_LT(Now() - start, 1.0);
  }
}

TEST(DoorWaitsHeldLine, AHangUpWhileXoffHoldsTheLineEndsTheRunAtOnce) {
  HostDir host;
  CallerLine line;
  host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
  PtyProgram run(DOOR_PROBE, {"ask:Hh", "speed=38400", "port=1", "flow=1"}, {.dir = host.Path()});
  ASSERT_TRUE(line.WaitFor("ready "));
  line.Send("\x13h");  // XOFF, then the answer: its echo waits for room on the line
  ASSERT_TRUE(run.WaitForBytes("KEY=68"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double start = Now();
  line.HangUp();
  EXPECT_EQ(run.WaitForExit(2.0), 0);
  EXPECT_LT(Now() - start, 1.0);
}

// The caller's line on standard input/output as a BBS hands it to a door: a socket the
// caller closes, or two pipes of which only the reader of the module's output goes away.
TEST(DoorWaitsStdioConnection, TheCallerGoingAwayEndsAKeyQuestionAndAPauseAtOnce) {
  for (bool socket : {true, false}) {
    for (const char* command : {"ask:Hh", "pause:30"}) {
      SCOPED_TRACE(std::string(socket ? "socket, " : "pipes, ") + command);
      HostDir host;
      host.Write("KVARN.INI", "Console = console.log\n");
      int in[2], out[2];  // [0]: the module's side of the input, the test's of the output
      if (socket) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        in[0] = pair[1];
        in[1] = -1;
        out[0] = pair[0];
        out[1] = pair[1];
      } else {
        int a[2], b[2];
        ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
        in[0] = a[0];
        in[1] = a[1];  // kept open by the test: the input never ends
        out[0] = b[0];
        out[1] = b[1];
      }
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (::chdir(host.Path().c_str()) != 0) _exit(126);
        ::execl(DOOR_PROBE, DOOR_PROBE, command, "speed=38400", "port=1", "fossil=1", nullptr);
        _exit(127);
      }
      ::close(out[1]);
      if (!socket) ::close(in[0]);
      std::string received;
      const double until = Now() + kDefaultTimeout;
      while (received.find("ready") == std::string::npos && Now() < until) {
        pollfd ready{out[0], POLLIN, 0};
        char buffer[256];
        if (::poll(&ready, 1, 100) > 0) {
          ssize_t n = ::read(out[0], buffer, sizeof buffer);
          if (n <= 0) break;
          received.append(buffer, static_cast<size_t>(n));
        }
      }
      ASSERT_NE(received.find("ready"), std::string::npos) << received;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double start = Now();
      ::close(out[0]);
      int status = -1;
      while (::waitpid(pid, &status, WNOHANG) == 0 && Now() - start < 2.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double took = Now() - start;
      if (took >= 2.0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      if (!socket) ::close(in[1]);
      EXPECT_LT(took, 1.0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EverySide, DoorWaits,
                         ::testing::Values(WaitCase{"LocalTerminal", Side::LocalTerminal},
                                           WaitCase{"TtyDevice", Side::TtyDevice},
                                           WaitCase{"StandardInputOutput",
                                                    Side::StandardInputOutput}),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace kvarn::harness
