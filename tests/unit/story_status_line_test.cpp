// The sysop's status line is made once and written again on every screen: a visit with
// other node values (the next run in the same process) must not get the line made before.
#include <gtest/gtest.h>

#include "door/output.h"
#include "story_fixture.h"

namespace kvarn::testing {
namespace {

TEST_F(StoryTest, TheStatusLineFollowsTheNodeValuesItWasMadeOf) {
  const struct {
    const char* First;
    const char* Last;
    const char* Name;
    const char* Port;
    int32_t Speed;
    const char* Shown;
  } visits[] = {
      {"", "", "", "", 0, "   () on port  at 0"},  // every value empty, as nothing kept yet
      {"Ada", "Quill", "Rowan", "0", 0, " Ada Quill (Rowan) on port 0 at 0"},
      {"Ada", "Quill", "Rowan", "0", 0, " Ada Quill (Rowan) on port 0 at 0"},  // again
      {"Bo", "Quill", "Rowan", "0", 0, " Bo Quill (Rowan) on port 0 at 0"},
      {"Bo", "Reed", "Rowan", "0", 0, " Bo Reed (Rowan) on port 0 at 0"},
      {"Bo", "Reed", "Sloe", "0", 0, " Bo Reed (Sloe) on port 0 at 0"},
      {"Bo", "Reed", "Sloe", "2", 0, " Bo Reed (Sloe) on port 2 at 0"},
      {"Bo", "Reed", "Sloe", "2", 9600, " Bo Reed (Sloe) on port 2 at 9600"},
  };
  for (const auto& v : visits) {
    SCOPED_TRACE(v.Shown);
    NodeInfo.FirstName = v.First;
    NodeInfo.LastName = v.Last;
    NodeInfo.PlayerName = v.Name;
    NodeInfo.PortText = v.Port;
    NodeInfo.ConnectSpeed = v.Speed;
    fake.console.clear();
    DrawLocalStatusLine();
    FlushOutput();
    TextScreen screen;
    screen.Feed(fake.console);
    const std::string shown = v.Shown;
    EXPECT_EQ(screen.Row(25), shown + std::string(64 - shown.size(), ' ') + "KESTROVAN 1.0");
  }
}

}  // namespace
}  // namespace kvarn::testing
