// The caller's line on a tty device (the COMn settings name the devices; pseudo-terminals
// stand for them here): which device each port opens, and the line's set-up as the device
// reports it back (speed, raw 8-N-1, flow control), put back at the end of the visit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

// The caller's line device as the program left it set up, read on its slave side.
termios ReadBack(const CallerLine& line) {
  termios mode{};
  int fd = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::tcgetattr(fd, &mode), 0);
  ::close(fd);
  return mode;
}

void SetMode(const CallerLine& line, const termios& mode) {
  int fd = ::open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &mode), 0);
  ::close(fd);
}

// COM1 to COM4 each name a device; ports 1-4 open theirs and no other, ports 0 and 5 open
// none (the visit is local: its key comes from the terminal it was started from).
TEST(TtyLine, EachPortOpensTheDeviceItsSettingNames) {
  std::array<std::unique_ptr<CallerLine>, 4> lines;
  std::string ini;
  for (int i = 0; i < 4; i++) {
    lines[i] = std::make_unique<CallerLine>();
    ini += "COM" + std::to_string(i + 1) + " = " + lines[i]->SlavePath() + "\n";
  }
  for (int port : {1, 2, 3, 4, 0, 5}) {
    SCOPED_TRACE("port " + std::to_string(port));
    std::array<size_t, 4> had;
    for (int i = 0; i < 4; i++) had[i] = lines[i]->Received().size();
    HostDir host;
    host.Write("KVARN.INI", ini);
    PtyProgram run(DOOR_PROBE, {"ask:Hh", "speed=38400", "port=" + std::to_string(port)},
                   {.dir = host.Path()});
    if (port >= 1 && port <= 4) {
      CallerLine& line = *lines[port - 1];
      ASSERT_TRUE(line.WaitFor("ready ")) << line.Received() << run.Screen().Text();
      line.Send("h");
      ASSERT_EQ(run.WaitForExit(), 0);
      ASSERT_TRUE(line.WaitFor("KEY=68\r\n")) << line.Received();
    } else {
      ASSERT_TRUE(run.WaitForText("ready")) << run.Screen().Text();
      run.Type("h");
      ASSERT_EQ(run.WaitForExit(), 0);
    }
    EXPECT_FALSE(host.Exists("DEBUG.MUL")) << host.Read("DEBUG.MUL");
    for (int i = 0; i < 4; i++) {
      lines[i]->Pump(0.02);
      if (i + 1 != port) {
        EXPECT_EQ(lines[i]->Received().size(), had[i]) << "COM" << i + 1;
      }
    }
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(lines[i]->Received(), "ready  \r\nKEY=68\r\n");
}

// The answer to a caller's key is written to the caller's line first, then to the sysop's
// screen: the screen (and its conversion) is not on the caller's way to the answer.
TEST(TtyLine, TheAnswerGoesToTheCallersLineBeforeTheSysopsScreen) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is missing (package strace)";
  }
  CallerLine line;
  HostDir host;
  host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
  {
    PtyProgram run("/usr/bin/strace",
                   {"-o", host.Path("trace"), "-e", "trace=write", "-s", "64", DOOR_PROBE,
                    "ask:Hh", "speed=38400", "port=1"},
                   {.dir = host.Path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
    ASSERT_TRUE(line.WaitFor("ready ")) << line.Received() << run.Screen().Text();
    line.Send("h");
    ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  }
  // Each write as strace shows it: write(FD, "BYTES"..., N) = N.
  const std::string writes = host.Read("trace");
  const size_t toLine = writes.find("KEY=68");
  ASSERT_NE(toLine, std::string::npos) << writes;
  const size_t call = writes.rfind("write(", toLine);
  EXPECT_NE(writes.compare(call, 8, "write(1,"), 0) << writes;
  const size_t toScreen = writes.find("write(1, ", toLine);
  ASSERT_NE(toScreen, std::string::npos) << writes;
  EXPECT_NE(writes.find("KEY=68", toScreen), std::string::npos) << writes;
}

// Every accepted speed reaches the device for both directions, in raw 8-N-1 with the flow
// control its code asks for (0 none, 1 XON/XOFF, 2 RTS/CTS, 3 both); the device's own set-up
// is back after the visit.
TEST(TtyLine, DeviceIsSetUpAsAskedAndPutBackAfter) {
  struct {
    int speed;
    speed_t constant;
    int flow;
  } cases[] = {
      {300, B300, 0},     {1200, B1200, 1},   {2400, B2400, 2},
      {4800, B4800, 3},   {9600, B9600, 0},   {19200, B19200, 1},
      {38400, B38400, 2}, {57600, B57600, 3}, {115200, B115200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " flow " + std::to_string(c.flow));
    CallerLine line;
    // The device's set-up before the visit: cooked, 7-E-1 at 1200, no flow control.
    termios before = ReadBack(line);
    before.c_iflag = ICRNL | IXANY;
    before.c_oflag = OPOST | ONLCR;
    before.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    before.c_cflag = CS7 | PARENB | CREAD | HUPCL;
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    SetMode(line, before);
    before = ReadBack(line);

    HostDir host;
    host.Write("KVARN.INI", "COM1 = " + line.SlavePath() + "\n");
    PtyProgram run(
        DOOR_PROBE,
        {"ask:Hh", "speed=" + std::to_string(c.speed), "port=1", "flow=" + std::to_string(c.flow)},
        {.dir = host.Path()});
    ASSERT_TRUE(line.WaitFor("ready ")) << line.Received() << run.Screen().Text();
    const termios mode = ReadBack(line);
    EXPECT_EQ(cfgetospeed(&mode), c.constant);
    EXPECT_EQ(cfgetispeed(&mode), c.constant);
    EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(mode.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(mode.c_cflag & CREAD, 0u);
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(mode.c_oflag & OPOST, 0u);
    EXPECT_EQ(mode.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY), 0u);
    const bool xonXoff = c.flow == 1 || c.flow == 3, rtsCts = c.flow == 2 || c.flow == 3;
    EXPECT_EQ((mode.c_iflag & IXON) != 0, xonXoff);
    EXPECT_EQ((mode.c_iflag & IXOFF) != 0, xonXoff);
    EXPECT_EQ((mode.c_cflag & CRTSCTS) != 0, rtsCts);

    line.Send("h");
    ASSERT_EQ(run.WaitForExit(), 0);
    const termios after = ReadBack(line);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
}

// A serial driver that keeps CLOCAL set (the preloaded modem lines stand for it): a DCD drop
// hangs nothing up and wakes no wait, so the carrier is looked at on a slow look, at a key
// question and while XOFF holds a send alike. The run ends within that look (5 seconds) of
// the drop, as the carrier lost, not at the caller's time limit an hour on.
TEST(TtyLine, ADcdDropThatHangsNothingUpIsSeenOnTheSlowLook) {
  const struct {
    const char* Name;
    const char* BeforeTheDrop;  // what the caller sends first
  } kCases[] = {
      {"at a key question", ""},
      {"while XOFF holds a send", "\x13h"},
  };
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  asan += ":verify_asan_link_order=0";  // the preloaded library is no sanitizer's
  struct Call {
    std::unique_ptr<CallerLine> Line;
    std::unique_ptr<HostDir> Host;
    std::unique_ptr<PtyProgram> Run;
  };
  std::vector<Call> calls;
  for (const auto& c : kCases) {
    Call call{std::make_unique<CallerLine>(), std::make_unique<HostDir>(), nullptr};
    call.Host->Write("KVARN.INI", "COM1 = " + call.Line->SlavePath() + "\n");
    call.Host->Write("carrier", "");
    call.Run = std::make_unique<PtyProgram>(
        DOOR_PROBE, std::vector<std::string>{"ask:Hh", "speed=38400", "port=1", "flow=1"},
        RunOptions{.dir = call.Host->Path(),
                   .env = {std::string("LD_PRELOAD=") + MODEM_LINES,
                           "KVARN_TEST_MODEM_DEVICE=" + call.Line->SlavePath(),
                           "KVARN_TEST_CARRIER=" + call.Host->Path("carrier"),
                           "ASAN_OPTIONS=" + asan}});
    ASSERT_TRUE(call.Line->WaitFor("ready ")) << c.Name << ": " << call.Line->Received();
    call.Line->Send(c.BeforeTheDrop);
    calls.push_back(std::move(call));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait
  const double drop = Now();
  for (auto& call : calls) std::remove(call.Host->Path("carrier").c_str());
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(kCases[i].Name);
    EXPECT_FALSE(calls[i].Run->Exited()) << "ended before the drop";
    EXPECT_EQ(calls[i].Run->WaitForExit(5.0 + 2.0 - (Now() - drop)), 0) << "the drop went unseen";
    EXPECT_LT(Now() - drop, 5.0 + 1.0);
    EXPECT_TRUE(calls[i].Run->Screen().Contains("(**CARRIER DROPPED**)"))
        << calls[i].Run->Screen().Text();
    EXPECT_FALSE(calls[i].Host->Exists("DEBUG.MUL")) << calls[i].Host->Read("DEBUG.MUL");
  }
}

}  // namespace
}  // namespace kvarn::harness
