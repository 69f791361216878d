// Keys, the one-key question, the time limit and the pauses on the fake clock.
#include <gtest/gtest.h>

#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/serial/serial.h"
#include "door/state.h"
#include "fake/fixture.h"

namespace kvarn::testing {
namespace {

// Queues or schedules keys on the fake platform, makes one blocking call of the door layer, and
// then checks the key returned, the fake clock and what was shown. Time moves only as the fake
// moves it, so deadlines can be tested to the hundredth. SetUp gives an hour's limit after the
// base has been set up, which keeps a question from running out of time unless a test sets a
// nearer limit. Shown text is buffered, so tests that compare a question's output flush it first.
class DoorInputTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    SetTimeLimit(3600);
  }
};

TEST_F(DoorInputTest, OnlyKeysOfTheSetAreTakenAndTheKeyIsNeverShown) {
  DoorOpen();
  for (const char* key : {"x", "\r", "1", "H"}) fake.TypeLocal(key);
  // This key waits behind the accepted H, so a result of "H" shows that the question stops at the
  // first key of the set and keeps its case.
  fake.TypeLocal("h");
  std::string result;
  DoorInputLine(" ", "", result, -1, "hHtT" + std::string());
  FlushOutput();
  EXPECT_EQ(result, "H");
  EXPECT_EQ(fake.console, "  \r\n");  // prompt blank, echo blank, line end
}

TEST_F(DoorInputTest, DefaultSetTakesEnterAndBackspaceAndRefusesTheRest) {
  DoorOpen();
  // The last two entries need an explicit length, because a plain literal would end at its byte 0.
  // The first of them is an extended key: a zero byte, then a scan code.
  std::string refused[] = {"\x1b",
                           "\t",
                           "/",
                           "<",
                           ">",
                           "\"",
                           "`",
                           "~",
                           "\x7f",
                           "\x80",
                           "\xff",
                           "\x01",
                           std::string("\0H", 2),
                           std::string(1, '\0')};
  for (const auto& key : refused) {
    fake.TypeLocal(key);
    // The backspace is in the set, so getting it back proves that the key before it was read and
    // passed over.
    fake.TypeLocal("\b");
    std::string result;
    DoorInputLine(" ", "", result, -1, "");
    EXPECT_EQ(result, "\b") << "refused key "
                            << static_cast<int>(static_cast<unsigned char>(key[0]));
  }
  fake.TypeLocal("\r");
  std::string result;
  DoorInputLine(" ", "", result, -1, "");
  EXPECT_EQ(result, "\r");
  // The size pins the set as a whole, so a key added or lost shows up even if the loop above does
  // not try it.
  EXPECT_EQ(DefaultKeySet.size(), 89u);
}

TEST_F(DoorInputTest, ABareLineFeedIsEnterAndTheOneAfterACarriageReturnIsNot) {
  const struct {
    const char* Name;
    std::string Keys;  // what one side sends, then "y" to end the question
    std::string Taken;
  } kCases[] = {
      {"a bare LF", "\n", "\r"},
      {"CR LF: one Enter", "\r\n", "\r"},
      {"LF, CR LF, LF: three Enters", "\n\r\n\n", "\r\r\r"},
      {"LF LF", "\n\n", "\r\r"},
  };
  // Each case ends with "y", so none leaves a CR behind for the next.
  for (bool remote : {false, true}) {
    if (remote) OpenRemoteLine();
    if (!remote) DoorOpen();
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.Name) + (remote ? " on the line" : " on the keyboard"));
      for (char key : c.Keys + "y") {
        if (remote) {
          fake.TypeRemote(std::string(1, key));
        } else {
          fake.TypeLocal(std::string(1, key));
        }
      }
      std::string taken, result;
      // One question yields one key, so the loop collects them until "y". For LF, CR LF, LF the
      // first LF gives Enter, the CR gives Enter, the LF behind it is dropped and the last LF
      // gives Enter: three in all.
      for (;;) {
        DoorInputLine(" ", "", result, -1, "");
        if (result == "y") break;
        taken += result;
      }
      EXPECT_EQ(taken, c.Taken);
    }
  }
  // A CR of one side does not swallow the other side's LF.
  fake.TypeLocal("\r");
  // The remote visit is still open, so both sides are read. The second question can be answered
  // only if the CR is remembered for the keyboard alone.
  fake.TypeRemote("\n");
  std::string result;
  DoorInputLine(" ", "", result, -1, "");
  DoorInputLine(" ", "", result, -1, "");
  EXPECT_EQ(result, "\r");
}

TEST_F(DoorInputTest, RemoteVisitTakesTheLocalKeyFirst) {
  OpenRemoteLine();
  fake.TypeRemote("S");
  fake.TypeLocal("N");
  std::string result;
  DoorInputLine(" ", "", result, -1, "SsNn");
  EXPECT_EQ(result, "N");
  DoorInputLine(" ", "", result, -1, "SsNn");
  EXPECT_EQ(result, "S");
  FlushOutput();
  // Both questions send the prompt's blank, a blank in place of the key, and a line end.
  EXPECT_EQ(fake.line->sent, "  \r\n  \r\n");
}

TEST_F(DoorInputTest, LocalVisitNeverAsksTheLine) {
  DoorOpen();
  fake.After(5, [&] { fake.TypeLocal("y"); });
  std::string result;
  DoorInputLine(" ", "", result, -1, "y");
  EXPECT_EQ(result, "y");
  EXPECT_EQ(fake.openCalls, 0);
  EXPECT_GE(fake.now, 36005.0);
  // The wait slept in the platform instead of spinning: a handful of wakes for 5 seconds.
  EXPECT_LT(fake.waits, 100);
}

TEST_F(DoorInputTest, TimeLimitRoundsHalfToEven) {
  // 100.50 goes down to 100 and 101.50 up to 102, which gives 160 and 162. Rounding halves up
  // would make the first 161.
  fake.now = 100.50;
  SetTimeLimit(60);
  EXPECT_EQ(DoorState.EndTime, 160);
  fake.now = 101.50;
  SetTimeLimit(60);
  EXPECT_EQ(DoorState.EndTime, 162);
}

TEST_F(DoorInputTest, TimeLimitBeyond32BitsIsARunTimeFailure) {
  fake.now = 36000.0;
  EXPECT_THROW(SetTimeLimit(INT32_MAX - 100), RuntimeFailure);
  // The largest limit that still fits: 36000 plus this is exactly INT32_MAX, so the bound itself
  // is allowed.
  SetTimeLimit(INT32_MAX - 36000);
  EXPECT_EQ(DoorState.EndTime, INT32_MAX);
}

TEST_F(DoorInputTest, ClockReadsTheHundredthItIsAt) {
  // Readings whose double times 100 falls just below the whole hundredth.
  const struct {
    double Now;
    int32_t EndTime;
  } kCases[] = {{2.51, 63}, {0.29, 60}, {36000.52, 36061}, {2.50, 62}};
  // Cutting 2.51 down to 2.50 would round to 2 and end at 62. Read correctly it rounds to 3, hence
  // 63.
  for (const auto& c : kCases) {
    fake.now = c.Now;
    EXPECT_DOUBLE_EQ(Clock(), c.Now);
    SetTimeLimit(60);
    EXPECT_EQ(DoorState.EndTime, c.EndTime) << c.Now;
  }
  DoorOpen();
  fake.now = 2.51;
  // The pause counts from the rounded second: 2.51 becomes 3, so it lasts until 5.
  DoorPause(2);
  EXPECT_GE(fake.now, 5.0);
}

TEST_F(DoorInputTest, ExpiryEndsAtTheSecondWithTheBlinkingRedText) {
  DoorState.AnsiMode = 1;
  DoorOpen();
  fake.now = 100.0;
  SetTimeLimit(60);
  // 159.99 would round to 160, but expiry compares the unrounded clock with the end time.
  fake.now = 159.99;
  CheckTimeLeft();  // time is left
  fake.now = 160.0;
  fake.console.clear();
  fake.TypeLocal("k");  // taken and dropped by the pause
  EXPECT_ENDS(CheckTimeLeft());
  // 42 characters are two line ends (4), the colour (14), the words (16), the reset (4) and two
  // more line ends (4).
  EXPECT_EQ(fake.console.substr(0, 42), "\r\n\r\n\x1b[0;1;5;31;40mTime Has EXPIRED\x1b[0m\r\n\r\n");
  EXPECT_NE(fake.console.find("\x1b[25;1H" + std::string(80, ' ')), std::string::npos);
  EXPECT_TRUE(fake.localKeys.empty());
  EXPECT_GE(fake.now, 162.0);
}

TEST_F(DoorInputTest, ZeroMinutesEndsTheFirstQuestion) {
  DoorOpen();
  fake.now = 200.3;
  // The end time is 200, already behind the clock at 200.3, so the question ends without waiting
  // for a key of its set.
  SetTimeLimit(0);
  fake.TypeLocal("a");
  std::string result;
  EXPECT_ENDS(DoorInputLine(" ", "", result, -1, "zZ"));
  EXPECT_LE(fake.now, 203.0);
}

TEST_F(DoorInputTest, PauseEndsOnTheRoundedSecond) {
  DoorOpen();
  // 100.49 rounds to 100 and the pause ends at 102, after 1.51 seconds. 100.51 rounds to 101 and
  // ends at 103, after 2.49. The key typed in the second pause is dropped and does not shorten it.
  fake.now = 100.49;
  DoorPause(2);
  EXPECT_GE(fake.now, 102.0);
  EXPECT_LT(fake.now, 102.3);
  fake.now = 100.51;
  fake.TypeLocal("x");
  DoorPause(2);
  EXPECT_GE(fake.now, 103.0);
  EXPECT_LT(fake.now, 103.3);
  EXPECT_TRUE(fake.localKeys.empty());
}

TEST_F(DoorInputTest, PauseAndTimeLimitCarryOnAcrossMidnight) {
  DoorOpen();
  fake.now = 86399.0;  // 23:59:59
  // The end time is 86519, past the day's 86400 seconds. The clock must keep counting rather than
  // return to 0, or neither the pause nor the limit would be reached.
  SetTimeLimit(120);
  DoorPause(2);
  EXPECT_GE(fake.now, 86401.0);
  CheckTimeLeft();  // 00:00:01 of the next day, still inside the limit
  fake.now = 86519.0;
  EXPECT_ENDS(CheckTimeLeft());
}

TEST_F(DoorInputTest, DelayCountsTicks) {
  fake.now = 1000.0;
  Delay(0);
  EXPECT_EQ(fake.now, 1000.0);
  uint32_t start = TickCount();
  Delay(18);
  // The unsigned difference stays correct even if the tick counter wraps between the two readings.
  EXPECT_EQ(TickCount() - start, 18u);
  start = TickCount();
  Delay(648);
  EXPECT_EQ(TickCount() - start, 648u);
}

TEST_F(DoorInputTest, NewLinesWriteAtLeastOne) {
  DoorOpen();
  // A count of 0 still writes one line end, so these two calls make four.
  DoorNewLines(0);
  DoorNewLines(3);
  FlushOutput();
  EXPECT_EQ(fake.console, "\r\n\r\n\r\n\r\n");
}

TEST_F(DoorInputTest, TerminationEndsAWait) {
  DoorOpen();
  fake.After(3, [&] { fake.terminate = true; });
  std::string result;
  EXPECT_ENDS(DoorInputLine(" ", "", result, -1, "y"));
}

}  // namespace
}  // namespace kvarn::testing
