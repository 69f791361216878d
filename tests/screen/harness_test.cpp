// The harness's reading of colours: what every later screen test's colour checks rest on.
#include <gtest/gtest.h>

#include "harness/harness.h"

namespace kvarn::harness {
namespace {

TEST(TerminalScreen, ReadsAnsiColoursBackAsPcColours) {
  struct Case {
    const char* sequence;
    int foreground, background;
    bool blink;
  } cases[] = {
      {"\x1b[0m", 7, 0, false},
      {"\x1b[0;34;40m", 1, 0, false},     // ANSI blue is PC 1
      {"\x1b[0;1;31;46m", 12, 3, false},  // bright red on cyan
      {"\x1b[0;1;5;33;41m", 14, 4, true},
      {"\x1b[0;7m", 0, 7, false},         // reverse of the default pair
      {"\x1b[0;95;104m", 13, 9, false},   // bright colours given directly
  };
  for (const auto& c : cases) {
    TerminalScreen screen;
    screen.Feed(std::string(c.sequence) + "X");
    Cell cell = screen.At(1, 1);
    EXPECT_EQ(cell.Text, "X");
    EXPECT_EQ(cell.Foreground, c.foreground) << c.sequence + 1;
    EXPECT_EQ(cell.Background, c.background) << c.sequence + 1;
    EXPECT_EQ(cell.Blink, c.blink) << c.sequence + 1;
  }
}

TEST(TerminalScreen, RowsColumnsAndFind) {
  TerminalScreen screen;
  screen.Feed("\x1b[3;10Habc \xe2\x96\x91x\x1b[25;80HZ");
  EXPECT_EQ(screen.Row(3), "         abc \xe2\x96\x91x");
  EXPECT_EQ(screen.Find("\xe2\x96\x91x"), std::make_pair(3, 14));
  EXPECT_EQ(screen.At(25, 80).Text, "Z");
  EXPECT_FALSE(screen.Contains("abcd"));
}

}  // namespace
}  // namespace kvarn::harness
