// A key question that no key reaches for the KVARN.INI Inactivity minutes ends the visit
// as the time limit does; any key, taken or not, starts the minutes again.
#include <gtest/gtest.h>

#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/state.h"
#include "fake/fixture.h"
#include "platform/settings.h"

namespace kvarn::testing {
namespace {

class DoorInactivityTest : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    SetTimeLimit(3600);
    DoorState.AnsiMode = 1;
  }
  std::string Ask() {
    std::string result;
    DoorInputLine(" ", "", result, -1, "yY");
    return result;
  }
};

TEST_F(DoorInactivityTest, AMinuteWithoutAKeyEndsWithTheTimeLimitsWords) {
  OpenRemoteLine();
  Settings.Inactivity = 1;
  const double start = fake.now;
  // A refused key at 50 seconds counts as the caller's presence: the minute starts again.
  fake.After(50, [&] { fake.TypeRemote("x"); });
  fake.line->sent.clear();
  EXPECT_ENDS(Ask());
  EXPECT_GE(fake.now, start + 110.0);  // the minute from the refused key, then the pause
  EXPECT_LT(fake.now, start + 113.0);
  // The prompt's blank, then the time limit's ending.
  EXPECT_EQ(fake.line->sent, " \r\n\r\n\x1b[0;1;5;31;40mTime Has EXPIRED\x1b[0m\r\n\r\n");
  EXPECT_NE(fake.console.find("\x1b[25;1H" + std::string(80, ' ')), std::string::npos);
  EXPECT_LT(fake.waits, 100);  // it slept until the minute was up, it did not spin
}

TEST_F(DoorInactivityTest, AKeyInTimeIsTakenAndZeroTurnsTheLimitOff) {
  const struct {
    int Minutes;
    double KeyAfter;  // seconds into the wait
  } kCases[] = {{1, 59.5}, {4, 239.0}, {0, 3000.0}};
  DoorOpen();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Minutes);
    Settings.Inactivity = c.Minutes;
    fake.After(c.KeyAfter, [&] { fake.TypeLocal("y"); });
    EXPECT_EQ(Ask(), "y");
  }
  // The default: four minutes.
  Settings = {};
  const double start = fake.now;
  EXPECT_ENDS(Ask());
  EXPECT_GE(fake.now, start + 240.0);
  EXPECT_LT(fake.now, start + 243.0);
}

}  // namespace
}  // namespace kvarn::testing
