// The carrier test, the port opening and every ending of the door layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "fake/fixture.h"

namespace kvarn::testing {
namespace {

// Each test opens the door layer on a fake line or none, breaks something (carrier, speed, driver,
// time), and checks the ending by four traces: the console text, the bytes sent, whether the line
// was closed, and DEBUG.MUL. Text for the line is held until FlushOutput or an ending sends it, so
// the tests can change the line's state between printing and sending. The clock and date are fixed
// in SetUp, which lets log lines be compared whole. Tests that loop over cases reset the door
// state, and where it matters the console and log, for each row.
class DoorEndingsTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    ASSERT_EQ(getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(chdir(dir.c_str()), 0);  // DEBUG.MUL goes to the working directory
    // The clock is in seconds since midnight: 76065 here, which the log stamps as 21:07:45.
    fake.now = 21 * 3600 + 7 * 60 + 45;
    fake.month = 3;
    fake.day = 14;
    fake.year = 1996;
    SetTimeLimit(3600);  // as the node file starts it before any line opens
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_), 0);
    FakePlatformTest::TearDown();
  }

 private:
  char oldCwd_[4096];
};

TEST_F(DoorEndingsTest, CarrierLossShowsTheMessageLocallyAndEnds) {
  OpenRemoteLine();
  fake.line->carrierLost = true;
  fake.console.clear();
  EXPECT_ENDS(DoorPrint("never"));
  // The carrier is tested before the text is shown, so the word printed is absent. The 29 blanks
  // centre the 21-character message on an 80-column row.
  EXPECT_EQ(fake.console,
            "\x1b[1;25;31m\r\n" + std::string(29, ' ') + "(**CARRIER DROPPED**)\r\n\x1b[22;25;37m");
  EXPECT_EQ(fake.line->sent, "");
  EXPECT_TRUE(fake.line->closed);
  EXPECT_FALSE(SerialPortOpen());
}

// A file service waiting out a share's outage looks at the endings: SIGTERM, a lost
// carrier and a local terminal's hang-up end the run there; a remote line's SIGHUP alone
// (its carrier still up) and a quiet moment do not.
TEST_F(DoorEndingsTest, AFileWaitEndsAtSigtermAHangUpOrALostCarrier) {
  const struct {
    const char* what;
    bool remote, terminate, carrierLost, hangup, ends;
  } cases[] = {
      {"nothing", true, false, false, false, false},
      {"SIGTERM", true, true, false, false, true},
      {"the carrier lost", true, false, true, false, true},
      {"a remote line's SIGHUP", true, false, false, true, false},
      {"the local terminal hangs up", false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remote) {
      OpenRemoteLine();
      fake.line->carrierLost = c.carrierLost;
    } else {
      DoorState.LocalMode = -1;
    }
    fake.terminate = c.terminate;
    fake.hangup = c.hangup;
    if (c.ends) {
      EXPECT_ENDS(WatchEndsWhileFilesWait());
    } else {
      EXPECT_NO_THROW(WatchEndsWhileFilesWait());
    }
    fake.terminate = fake.hangup = false;
    if (SerialPortOpen()) SerialClose();
    ResetDoorState();
  }
}

TEST_F(DoorEndingsTest, CarrierLossDuringAKeyWaitEnds) {
  OpenRemoteLine();
  SetTimeLimit(3600);
  const double start = fake.now;
  fake.After(10, [&] { fake.line->carrierLost = true; });
  std::string result;
  EXPECT_ENDS(DoorInputLine(" ", "", result, -1, "y"));
  // The wait keeps testing the carrier while no key comes, and has to notice the loss within 0.3
  // seconds.
  EXPECT_NEAR(fake.now, start + 10, 0.3);
}

TEST_F(DoorEndingsTest, AcceptedAndRefusedSpeeds) {
  for (int32_t speed : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) {
    // Without the reset, the port state left by the previous speed would carry over into this
    // opening.
    ResetDoorState();
    DoorState.PortSpeed = speed;
    DoorState.ComPort = 2;
    DoorOpen();
    EXPECT_EQ(DoorState.PortState, "OPEN") << speed;
    EXPECT_EQ(DoorState.LocalMode, 0);
    EXPECT_EQ(fake.opened.Speed, speed);
    // The carrier abort is on for the first byte sent after the opening.
    DoorPrint("x");
    FlushOutput();
    EXPECT_EQ(fake.line->sent, "x");
    EXPECT_TRUE(fake.line->carrierAbort);
    EXPECT_ENDS(DoorShutdown());
    EXPECT_TRUE(fake.line->closed);
  }
  int opens = fake.openCalls;
  // An older line is put in the log first to show that failures are appended and do not replace
  // it.
  WriteHostFile("DEBUG.MUL", "older line\r\n");
  // The sign is not dropped: -2400 is refused although 2400 is accepted.
  for (int32_t speed : {110, 600, -2400}) {
    ResetDoorState();
    DoorState.PortSpeed = speed;
    fake.console.clear();
    EXPECT_ENDS(DoorOpen());
    EXPECT_EQ(fake.console, "\r\nError Initializing Port!\r\n");
  }
  EXPECT_EQ(fake.openCalls, opens);  // the port was never touched
  const std::string line = "Invalid Baudrate Error!   Date >03-14-1996 21:07:45\r\n";
  EXPECT_EQ(ReadHostFile("DEBUG.MUL"), "older line\r\n" + line + line + line);
}

TEST_F(DoorEndingsTest, PortZeroIsOpenButSendsNowhere) {
  DoorState.PortSpeed = 2400;
  DoorState.ComPort = 0;
  DoorOpen();
  EXPECT_EQ(DoorState.PortState, "OPEN");
  EXPECT_EQ(DoorState.LocalMode, 0);
  EXPECT_EQ(fake.line, nullptr);
  DoorPrint("local only");
  FlushOutput();
  // No driver exists to ask on port 0, so the carrier has to count as present; otherwise the visit
  // would end as a dropped call.
  EXPECT_TRUE(CheckCarrier());
  EXPECT_EQ(fake.console, "local only");
}

TEST_F(DoorEndingsTest, HundredRefusalsAreFatal) {
  OpenRemoteLine();
  // A positive count refuses that many sends and then accepts; -1 refuses for good.
  fake.line->refusals = 99;
  DoorPrint("A");
  FlushOutput();  // the 100th try succeeds
  EXPECT_EQ(fake.line->sent, "A");
  fake.line->refusals = -1;
  // The record of calls is emptied so that the count of 100 below covers only the attempts for B.
  fake.line->sendCalls.clear();
  fake.console.clear();
  DoorPrint("B");
  EXPECT_ENDS(FlushOutput());
  EXPECT_EQ(fake.console, "BError Writing Character to Com Port.  \r\n");
  EXPECT_EQ(ReadHostFile("DEBUG.MUL"),
            "Error Writing Character to Com Port.   Date >03-14-1996 21:07:45\r\n");
  EXPECT_EQ(fake.line->sendCalls.size(), 100u);
}

TEST_F(DoorEndingsTest, TheEndingSendsWhatIsHeldWithTheCarrierTestAndTheRefusalRule) {
  const struct {
    const char* Name;
    bool Lost;
    int Refusals;
    const char* Sent;
    bool Logged;
  } kCases[] = {
      {"caller there", false, 0, "bye", false},
      {"caller gone", true, 0, "", false},
      {"driver refuses", false, -1, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    ResetDoorState();
    SetTimeLimit(3600);
    fake.console.clear();
    // The log outlives a row, and the last check is on its mere existence.
    std::remove(Path("DEBUG.MUL").c_str());
    OpenRemoteLine();
    DoorPrint("bye");
    // The text was printed while the line was still good. Changing the line only now makes the
    // shutdown's own sending meet the fault.
    fake.line->carrierLost = c.Lost;
    fake.line->refusals = c.Refusals;
    EXPECT_ENDS(DoorShutdown());
    EXPECT_EQ(fake.line->sent, c.Sent);
    EXPECT_TRUE(fake.line->closed);
    EXPECT_EQ(fake.console.rfind("bye", 0), 0u) << fake.console;
    EXPECT_EQ(fake.console.find("(**CARRIER DROPPED**)") != std::string::npos, c.Lost)
        << fake.console;
    EXPECT_EQ(HostFileExists("DEBUG.MUL"), c.Logged);
  }
}

// The caller's flow control holds the line and never lets go while the module waits to
// send: the caller hanging up is the carrier-lost ending (not a failed write), and a caller
// who simply stops taking bytes has the visit ended at the time limit all the same.
TEST_F(DoorEndingsTest, AHeldSendEndsAtTheHangUpOrTheTimeLimit) {
  const struct {
    const char* Name;
    double HangUpAfter;  // 0: the caller stays
    const char* Shown;
    double EndsAfter;    // seconds from the question to the end, at most
  } kCases[] = {
      {"hang-up", 5, "(**CARRIER DROPPED**)", 5.1},
      {"time limit", 0, "Time Has EXPIRED", 60 + 2.6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    ResetDoorState();
    std::remove(Path("DEBUG.MUL").c_str());
    fake.console.clear();
    OpenRemoteLine();
    // SetTimeLimit rounds the present time to a whole second, halves to even. Rounding the start
    // the same way makes the limit fall exactly 60 seconds after it.
    const double start = std::nearbyint(fake.now);
    SetTimeLimit(60);
    fake.line->held = true;
    if (c.HangUpAfter > 0) {
      // The line is captured by value, so the event acts on this row's line even if fake.line is
      // later replaced.
      fake.After(c.HangUpAfter, [line = fake.line] { line->carrierLost = true; });
    }
    std::string key;
    EXPECT_ENDS(DoorInputLine(" ", "", key, -1, "Hh"));
    EXPECT_LE(fake.now - start, c.EndsAfter);
    // The lower bound catches an ending that comes too soon: the time-limit row must end between
    // 59.6 and 62.6 seconds, which leaves room for the pause after the expiry message.
    EXPECT_GE(fake.now - start, c.EndsAfter - 3);
    EXPECT_NE(fake.console.find(c.Shown), std::string::npos) << fake.console;
    // A held line is not a refusing one, so waiting on it must not run into the hundred-refusals
    // failure and its log entry.
    EXPECT_FALSE(HostFileExists("DEBUG.MUL")) << ReadHostFile("DEBUG.MUL");
    EXPECT_EQ(fake.line->sent, "");
    EXPECT_TRUE(fake.line->closed);
  }
}

TEST_F(DoorEndingsTest, ErrorTrapLogsTheFailureAndEndsQuietly) {
  OpenRemoteLine();
  fake.console.clear();
  // Unlike the refused speed and the failed write, this ending puts its cause in the log alone;
  // neither the console nor the caller sees it.
  EXPECT_ENDS(ErrorTrap("cannot open /host/PLAYER.DAT: No such file or directory"));
  EXPECT_EQ(
      ReadHostFile("DEBUG.MUL"),
      "cannot open /host/PLAYER.DAT: No such file or directory Date >03-14-1996 21:07:45\r\n");
  EXPECT_EQ(fake.console, "");
  EXPECT_EQ(fake.line->sent, "");
  EXPECT_TRUE(fake.line->closed);
}

TEST_F(DoorEndingsTest, LocalShutdownNeverTouchesTheDriver) {
  DoorOpen();
  EXPECT_ENDS(DoorShutdown());
  EXPECT_EQ(fake.openCalls, 0);
}

}  // namespace
}  // namespace kvarn::testing
