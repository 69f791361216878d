// kvarn started with no command tail on a terminal: the usage screen, exit status 0, and the
// terminal left as it was found.
#include <gtest/gtest.h>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

TEST(Usage, ShowsTheUsageLinesAndExitsZero) {
  HostDir host;
  PtyProgram run(KVARN_BINARY, {}, {.dir = host.Path()});
  ASSERT_EQ(run.WaitForExit(), 0) << run.Screen().Text();
  const TerminalScreen& screen = run.Screen();
  EXPECT_EQ(screen.Row(1), "KVARN - ver 1.0 - compiled March, 1996");
  EXPECT_EQ(screen.Row(5), "KESTROVAN can't be run from the command line..(other than to install,");
  EXPECT_EQ(screen.Row(6), "or to uninstall with KVARN UNINSTALL)");
  EXPECT_EQ(screen.Row(8), "To install it, copy KVARN.EXE to your DUSKMOOR directory, and type");
  EXPECT_EQ(screen.Row(9), "KVARN INSTALL <ENTER>");
  EXPECT_EQ(screen.Row(11), "KVARN will then be controlled automagically by DUSKMOOR.");
  EXPECT_EQ(screen.Row(13), "If you _really_ want to remove KESTROVAN, type KVARN UNINSTALL <ENTER>");
  for (int row : {2, 3, 4, 7, 10, 12}) EXPECT_EQ(screen.Row(row), "") << row;
  // Attributes reset and the cursor visible at the end; the keyboard mode given back.
  const std::string& raw = run.Raw();
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(raw.substr(raw.size() - 10), "\x1b[0m\x1b[?25h");
  EXPECT_FALSE(run.TerminalIsRaw());
  EXPECT_FALSE(host.Exists("DEBUG.MUL"));
}

}  // namespace
}  // namespace kvarn::harness
