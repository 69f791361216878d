// The caller's line on standard input/output, as a BBS hands it to a door: a pseudo-terminal,
// a socket or a pair of pipes. The descriptors go back to the BBS exactly as it gave them,
// and a caller who drops while the program writes ends the run cleanly, never by SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

enum class Kind { Pty, Socket, Pipes };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::Pty:
      return "pty";
    case Kind::Socket:
      return "socket";
    case Kind::Pipes:
      return "pipes";
  }
  return "?";
}

// Both sides of the line: the BBS's descriptors the program gets as its standard input and
// output, and the caller's. Every descriptor is close-on-exec, so the program holds only
// its own two.
struct StdioLine {
  explicit StdioLine(Kind kind) {
    if (kind == Kind::Pty) {
      int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(master, 0);
      EXPECT_EQ(grantpt(master), 0);
      EXPECT_EQ(unlockpt(master), 0);
      char name[128];
      EXPECT_EQ(ptsname_r(master, name, sizeof name), 0);
      callerIn = callerOut = master;
      programIn = programOut = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(programIn, 0);
    } else if (kind == Kind::Socket) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      programIn = programOut = pair[0];
      callerIn = callerOut = pair[1];
    } else {
      int toProgram[2], fromProgram[2];
      EXPECT_EQ(::pipe2(toProgram, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(fromProgram, O_CLOEXEC), 0);
      programIn = toProgram[0];
      callerOut = toProgram[1];
      callerIn = fromProgram[0];
      programOut = fromProgram[1];
    }
  }
  ~StdioLine() {
    for (int fd : {programIn, programOut, callerIn, callerOut}) CloseOnce(fd);
  }
  void CloseOnce(int fd) {
    if (fd < 0) return;
    for (int* slot : {&programIn, &programOut, &callerIn, &callerOut}) {
      if (*slot == fd) *slot = -1;
    }
    ::close(fd);
  }

  RunOptions Options(const HostDir& host) const {
    return {.dir = host.Path(), .stdinFd = programIn, .stdoutFd = programOut};
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(callerOut, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads what the program sent until it holds the text; false after the timeout.
  bool WaitFor(const std::string& text, double timeout = kDefaultTimeout) {
    const double until = Now() + timeout;
    while (received.find(text) == std::string::npos) {
      const double left = until - Now();
      if (left <= 0 || callerIn < 0) return false;
      struct pollfd in = {callerIn, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(callerIn, chunk, sizeof chunk);
      if (n <= 0) return false;
      received.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  int programIn = -1, programOut = -1, callerIn = -1, callerOut = -1;
  std::string received;
};

// The BBS's view of its descriptors: the status flags, and a terminal's modes.
struct Seen {
  int inFlags = -1, outFlags = -1;
  bool terminal = false;
  termios mode{};
};

Seen Look(const StdioLine& line) {
  Seen seen;
  seen.inFlags = ::fcntl(line.programIn, F_GETFL);
  seen.outFlags = ::fcntl(line.programOut, F_GETFL);
  seen.terminal = ::tcgetattr(line.programIn, &seen.mode) == 0;
  return seen;
}

void ExpectSame(const Seen& before, const Seen& after) {
  EXPECT_EQ(after.inFlags, before.inFlags) << "standard input's flags";
  EXPECT_EQ(after.outFlags, before.outFlags) << "standard output's flags";
  EXPECT_EQ(after.terminal, before.terminal);
  if (before.terminal && after.terminal) {
    EXPECT_EQ(after.mode.c_iflag, before.mode.c_iflag);
    EXPECT_EQ(after.mode.c_oflag, before.mode.c_oflag);
    EXPECT_EQ(after.mode.c_cflag, before.mode.c_cflag);
    EXPECT_EQ(after.mode.c_lflag, before.mode.c_lflag);
    EXPECT_EQ(std::memcmp(after.mode.c_cc, before.mode.c_cc, sizeof before.mode.c_cc), 0);
  }
}

const std::vector<std::string> kAsk = {"ask:Hh", "speed=38400", "port=1", "fossil=1"};

// After any visit on a standard input/output line the BBS gets its descriptors back as it
// gave them (a next read of its own must not fail with EAGAIN): the caller answers, or the
// run is told to end. The flags are given blocking, and non-blocking with O_APPEND on the
// output side, so neither a cleared nor a forced flag passes.
TEST(StdioLine, DescriptorsAreHandedBackExactlyAsGiven) {
  for (Kind kind : {Kind::Pty, Kind::Socket, Kind::Pipes}) {
    for (bool answered : {true, false}) {
      SCOPED_TRACE(std::string(Name(kind)) + (answered ? ", answered" : ", told to end"));
      StdioLine line(kind);
      if (!answered) {
        ::fcntl(line.programIn, F_SETFL, ::fcntl(line.programIn, F_GETFL) | O_NONBLOCK);
        ::fcntl(line.programOut, F_SETFL, ::fcntl(line.programOut, F_GETFL) | O_APPEND);
      }
      const Seen before = Look(line);
      HostDir host;
      PtyProgram run(DOOR_PROBE, kAsk, line.Options(host));
      ASSERT_TRUE(line.WaitFor("ready ")) << line.received << run.Screen().Text();
      // During the visit a terminal line is in raw mode.
      const Seen during = Look(line);
      if (during.terminal) {
        EXPECT_EQ(during.mode.c_lflag & (ICANON | ECHO), 0u);
      }
      if (answered) {
        line.Send("h");
        ASSERT_TRUE(line.WaitFor("KEY=68")) << line.received;
      } else {
        run.Signal(SIGTERM);
      }
      ASSERT_EQ(run.WaitForExit(), 0);
      ExpectSame(before, Look(line));
    }
  }
}

// A caller whose side stops receiving (a dropped connection the program does not see on
// reading) while the program writes: the write fails with EPIPE, SIGPIPE is ignored, and
// the run ends cleanly with the BBS's descriptors restored.
TEST(StdioLine, CallerGoneWhileTheProgramWritesIsNoSigpipe) {
  StdioLine line(Kind::Socket);
  const Seen before = Look(line);
  HostDir host;
  PtyProgram run(DOOR_PROBE, kAsk, line.Options(host));
  ASSERT_TRUE(line.WaitFor("ready ")) << line.received;
  ASSERT_EQ(::shutdown(line.callerIn, SHUT_RD), 0);
  line.Send("h");  // its echo is the write that finds the caller gone
  const int status = run.WaitForExit();
  EXPECT_NE(status, 128 + SIGPIPE) << "killed by SIGPIPE";
  EXPECT_EQ(status, 0);
  ExpectSame(before, Look(line));
}

}  // namespace
}  // namespace kvarn::harness
