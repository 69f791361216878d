// The door layer's waits on the fake platform: they sleep to the deadline that matters, not
// on a tick, and a lost carrier ends them within the bound the line gives.
#include <gtest/gtest.h>

#include <string>

#include "door/input.h"
#include "door/state.h"
#include "fake/fixture.h"

namespace kvarn::testing {
namespace {

class DoorWaitsTest : public FakePlatformTest {};

TEST_F(DoorWaitsTest, AnIdleKeyQuestionAndAPauseSleepInOneWait) {
  OpenRemoteLine();
  SetTimeLimit(3600);
  // Ten idle seconds at a key question, then the caller's key.
  fake.After(10, [&] { fake.TypeRemote("h"); });
  std::string key;
  DoorInputLine(" ", "", key, -1, "Hh");
  EXPECT_EQ(key, "h");
  EXPECT_EQ(fake.waits, 1);

  fake.waits = 0;
  fake.now = 36100.0;
  DoorPause(10);
  EXPECT_EQ(fake.now, 36110.0);
  EXPECT_EQ(fake.waits, 1);
}

TEST_F(DoorWaitsTest, ALostCarrierEndsTheWaitWithinTheLinesBound) {
  const struct {
    const char* Name;
    double Look;  // the line's carrier look: 0 = its loss wakes the wait
    bool Pause;   // a 30-second pause instead of a key question
  } kCases[] = {
      {"hang-up event at a key question", 0, false},
      {"hang-up event in a pause", 0, true},
      {"unreported drop at a key question", 5, false},
      {"unreported drop in a pause", 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    ResetDoorState();
    fake.console.clear();
    OpenRemoteLine();
    SetTimeLimit(3600);
    fake.line->carrierLook = c.Look;
    const double start = fake.now;
    auto drop = [line = fake.line] { line->carrierLost = true; };
    if (c.Look == 0) {
      fake.After(1, drop);
    } else {
      fake.AfterQuietly(1, drop);
    }
    std::string key;
    if (c.Pause) {
      EXPECT_ENDS(DoorPause(30));
    } else {
      EXPECT_ENDS(DoorInputLine(" ", "", key, -1, "Hh"));
    }
    const double end = fake.now - start;
    EXPECT_GE(end, 1.0);
    EXPECT_LE(end, 1.0 + c.Look);
    EXPECT_NE(fake.console.find("(**CARRIER DROPPED**)"), std::string::npos);
  }
}

}  // namespace
}  // namespace kvarn::testing
