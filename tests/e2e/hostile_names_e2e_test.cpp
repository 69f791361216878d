// Player names are host data that players fill: a name holding terminal controls must not act
// on the sysop's terminal or the caller's. Each name is tried in a real visit on both kinds of
// line (a tty device with the local screen on the program's terminal, and a socket on standard
// input/output with the local screen on the Console terminal), both sides rendered by libvterm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

constexpr double kStep = 20.0;  // eight visits at once on a loaded machine

struct HostileName {
  const char* What;
  const char* Name;      // as the node file holds it
  const char* Caller;    // as the caller must see it
  const char* Local;     // as the sysop must see it (the PC's glyphs, UTF-8)
  const char* Sequence;  // what must reach neither terminal
};

const HostileName kNames[] = {
    {"window title", "Ro\x1b]0;owned\x07wan", "Ro]0;ownedwan", "Ro\u2190]0;owned\u2022wan",
     "\x1b]0;"},
    {"clipboard", "Ro\x1b]52;c;aGk=\x07wan", "Ro]52;c;aGk=wan", "Ro\u2190]52;c;aGk=\u2022wan",
     "\x1b]52"},
    {"cursor report", "Ro\x1b[6nwan", "Ro[6nwan", "Ro\u2190[6nwan", "\x1b[6n"},
    {"clear", "Ro\x1b[2J\x1b[Hwan", "Ro[2J[Hwan", "Ro\u2190[2J\u2190[Hwan", "\x1b[2J\x1b[Hwan"},
};

// A side that a test reads and renders: a pty master or a socket end.
struct Side {
  int Fd = -1;
  std::string Raw;
  TerminalScreen Screen;
  void Pump() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(Fd, chunk, sizeof chunk);
      if (n <= 0) return;
      Raw.append(chunk, static_cast<size_t>(n));
      Screen.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    }
  }
};

// One visit of player Rowan under a hostile name, up to the first question.
struct Visit {
  Visit(const HostileName& name, bool onSocket) : Name(name), OnSocket(onSocket) {
    host.Link("kvarn", KVARN_BINARY);
    WriteVisitHostFiles(host);
    const std::string commType = onSocket ? "TELNET" : "INTERNAL";
    host.Write("INFO.1", std::string("3\r\n3\r\nx\r\nx\r\n30\r\n`0") + name.Name +
                             "\r\nAda\r\nQuill\r\n1\r\n0\r\n38400\r\n" + commType + "\r\nx\r\nx\r\n");
    // Both terminals are pty masters or socket ends the test reads; the one the program runs
    // on stays the PtyProgram's own.
    RunOptions options{.dir = host.Path(), .env = {"LC_ALL=C.UTF-8"}};
    if (onSocket) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      caller.Fd = pair[0];
      program = pair[1];
      options.stdinFd = options.stdoutFd = program;
      host.Write("KVARN.INI", "Telnet = off\nConsole = " + consoleLine.SlavePath() + "\n");
    } else {
      host.Write("KVARN.INI", "COM1 = " + callerLine.SlavePath() + "\n");
    }
    ::fcntl(onSocket ? caller.Fd : callerLine.Master(), F_SETFL, O_NONBLOCK);
    run = std::make_unique<PtyProgram>(host.Path("kvarn"), std::vector<std::string>{"1"}, options);
    if (onSocket) ::close(program);
    console.Fd = consoleLine.Master();
    ::fcntl(console.Fd, F_SETFL, O_NONBLOCK);
    if (!onSocket) caller.Fd = callerLine.Master();
  }
  ~Visit() {
    if (OnSocket && caller.Fd >= 0) ::close(caller.Fd);
  }
  // The sysop's screen: the program's terminal, or the Console terminal beside a socket.
  const TerminalScreen& Local() const { return OnSocket ? console.Screen : run->Screen(); }
  const std::string& LocalRaw() const { return OnSocket ? console.Raw : run->Raw(); }
  void Pump() {
    run->Pump(0.0);
    caller.Pump();
    if (OnSocket) console.Pump();
  }
  bool Asked() const {
    return caller.Screen.Contains("Which way, ") && Local().Contains("Which way, ");
  }

  const HostileName& Name;
  bool OnSocket;
  HostDir host;
  CallerLine callerLine, consoleLine;
  int program = -1;
  Side caller, console;
  std::unique_ptr<PtyProgram> run;
};

TEST(HostileNames, NoNameActsOnEitherTerminalAndEveryNameIsShown) {
  std::vector<std::unique_ptr<Visit>> visits;
  for (const HostileName& name : kNames) {
    for (bool onSocket : {false, true}) visits.push_back(std::make_unique<Visit>(name, onSocket));
  }
  // Every visit runs at once, up to its first question on both sides.
  const double until = Now() + kStep;
  for (bool all = false; !all && Now() < until;) {
    ::usleep(20000);
    all = true;
    for (auto& visit : visits) {
      visit->Pump();
      all = all && visit->Asked();
    }
  }
  for (auto& visit : visits) {
    const std::string label =
        std::string(visit->Name.What) + (visit->OnSocket ? " on a socket" : " on a tty line");
    const TerminalScreen& local = visit->Local();
    const TerminalScreen& caller = visit->caller.Screen;
    ASSERT_TRUE(visit->Asked()) << label << "\nlocal:\n" << local.Text() << "\ncaller:\n"
                                << caller.Text();
    // Nothing of the name's sequence reached either side; the caller's terminal was asked
    // nothing (libvterm answers a cursor report), and no clear wiped the title.
    EXPECT_EQ(visit->caller.Raw.find(visit->Name.Sequence), std::string::npos) << label;
    EXPECT_EQ(visit->LocalRaw().find(visit->Name.Sequence), std::string::npos) << label;
    EXPECT_EQ(visit->caller.Raw.find("\x1b]"), std::string::npos) << label;
    EXPECT_EQ(visit->LocalRaw().find("\x1b]"), std::string::npos) << label;
    EXPECT_EQ(visit->caller.Screen.TakeReplies(), "") << label;
    for (const TerminalScreen* screen : {&local, &caller}) {
      EXPECT_EQ(screen->Row(1), std::string(31, ' ') + "THE KESTROVAN") << label;
    }
    // The name is shown: the control bytes as the PC's glyphs on the sysop's screen (the
    // question and the status line), left out on the caller's.
    EXPECT_TRUE(caller.Contains(std::string("Which way, ") + visit->Name.Caller + "?"))
        << label << "\n" << caller.Text();
    EXPECT_TRUE(local.Contains(std::string("Which way, ") + visit->Name.Local + "?"))
        << label << "\n" << local.Text();
    EXPECT_EQ(local.Row(25).rfind(std::string(" Ada Quill (") + visit->Name.Local + ") on port 1",
                                  0),
              0u)
        << label << "\n" << local.Row(25);
  }
}

}  // namespace
}  // namespace kvarn::harness
