// The door layer's output on the fake platform: colour codes, ANSI sequences, both sides.
#include <gtest/gtest.h>

#include "door/input.h"
#include "door/open.h"
#include "door/output.h"
#include "door/state.h"
#include "fake/fixture.h"

namespace kvarn::testing {
namespace {

// Writes text, colour codes and cursor moves through the door layer and compares the exact bytes
// that reach the fake console and the fake line. Output is held back until FlushOutput or a wait,
// so a test must flush before it looks, and clear what has gathered before the next case. On a
// remote visit both sides get the same bytes; on a local one there is no line at all.
// DoorState.AnsiMode decides whether colours are written, so tests set it themselves.
class DoorOutputTest : public FakePlatformTest {
 protected:
  // A remote ANSI visit on port 1.
  void OpenRemote() {
    DoorState.AnsiMode = 1;
    OpenRemoteLine();
    ASSERT_NE(fake.line, nullptr);
  }
};

TEST_F(DoorOutputTest, EverySelectorGivesItsColourSequence) {
  // From ':' on, the rows follow the character code less 55: 'A' is 65 and gives 10, ':' is 58 and
  // gives 3, '[' is 91 and gives 36. '\\' gives 37, past the last row, and falls back to the plain
  // reset.
  const struct {
    char Selector;
    const char* Sequence;
  } kTable[] = {
      {'0', "\x1b[0m"},
      {'1', "\x1b[0;1;36;40m"},
      {'2', "\x1b[0;1;33;40m"},
      {'3', "\x1b[0;35;40m"},
      {'4', "\x1b[0;1;37;44m"},
      {'5', "\x1b[0;32;40m"},
      {'6', "\x1b[0;1;5;31;40m"},
      {'7', "\x1b[0;34;40m"},
      {'8', "\x1b[0;1;37;40m"},
      {'9', "\x1b[0;1;32;40m"},
      {'A', "\x1b[0;1;33;44m"},
      {'B', "\x1b[0;1;35;44m"},
      {'C', "\x1b[0;1;36;44m"},
      {'D', "\x1b[0;37;44m"},
      {'E', "\x1b[0;1;33;42m"},
      {'F', "\x1b[0;1;37;42m"},
      {'G', "\x1b[0;1;37;46m"},
      {'H', "\x1b[0;1;33;46m"},
      {'I', "\x1b[0;30;46m"},
      {'J', "\x1b[0;1;37;41m"},
      {'K', "\x1b[0;1;33;41m"},
      {'L', "\x1b[0;1;36;41m"},
      {'M', "\x1b[0;1;32;41m"},
      {'N', "\x1b[0;1;37;45m"},
      {'O', "\x1b[0;1;33;45m"},
      {'P', "\x1b[0;30;45m"},
      {'Q', "\x1b[0;30;43m"},
      {'R', "\x1b[0;1;36;43m"},
      {'S', "\x1b[0;1;33;43m"},
      {'T', "\x1b[0;1;37;43m"},
      {'U', "\x1b[0;7m"},
      {'V', "\x1b[0;34;47m"},
      {'W', "\x1b[0;1;33;47m"},
      {'X', "\x1b[0;1;37;47m"},
      {'Y', "\x1b[0;5;37;40m"},
      {'Z', "\x1b[0;1;5;33;40m"},
      {'[', "\x1b[0;1;5;37;40m"},
      // Codes 58-64 repeat the rows of 3-9; a lower-case letter is outside 1-36.
      {':', "\x1b[0;35;40m"},
      {'@', "\x1b[0;1;32;40m"},
      {'a', "\x1b[0m"},
      {'/', "\x1b[0m"},
      {'\\', "\x1b[0m"},
  };
  OpenRemote();
  for (const auto& row : kTable) {
    fake.console.clear();
    fake.line->sent.clear();
    DoorPrint(std::string("a\x03") + row.Selector + "b");
    FlushOutput();
    EXPECT_EQ(fake.console, std::string("a") + row.Sequence + "b") << row.Selector;
    EXPECT_EQ(fake.line->sent, fake.console) << row.Selector;
  }
}

TEST_F(DoorOutputTest, AnsiColorSequenceSpecialPairsAndLimits) {
  DoorState.AnsiMode = 1;
  // The foreground is a colour from 0 to 7, plus 8 for bright and 16 for blinking. 14 is 8 + 6,
  // bright yellow; 28 is 16 + 8 + 4, bright blinking red. The PC numbers red 4 and blue 1, ANSI
  // the other way round, so 4 becomes 31 here and background 1 becomes 44.
  EXPECT_EQ(AnsiColorSequence(14, 0), "\x1b[0;1;33;40m");
  EXPECT_EQ(AnsiColorSequence(28, 0), "\x1b[0;1;5;31;40m");
  // The edges of bright and blink: 8 is the first bright colour, 16 the first blinking one,
  // 24 both, 31 the longest sequence there is.
  EXPECT_EQ(AnsiColorSequence(8, 0), "\x1b[0;1;30;40m");
  EXPECT_EQ(AnsiColorSequence(16, 0), "\x1b[0;5;30;40m");
  EXPECT_EQ(AnsiColorSequence(24, 1), "\x1b[0;1;5;30;44m");
  EXPECT_EQ(AnsiColorSequence(31, 7), "\x1b[0;1;5;37;47m");
  EXPECT_EQ(AnsiColorSequence(7, 1), "\x1b[0;37;44m");
  // Three pairs have short forms of their own: 7 on 0 is the plain reset, 0 on 0 is concealed text
  // and 0 on 7 is reverse video.
  EXPECT_EQ(AnsiColorSequence(7, 0), "\x1b[0m");
  EXPECT_EQ(AnsiColorSequence(0, 0), "\x1b[0;8m");
  EXPECT_EQ(AnsiColorSequence(0, 7), "\x1b[0;7m");
  // Foregrounds outside 0-31 and backgrounds outside 0-7 give an empty string, not a wrapped
  // colour.
  EXPECT_EQ(AnsiColorSequence(32, 0), "");
  EXPECT_EQ(AnsiColorSequence(1, 8), "");
  EXPECT_EQ(AnsiColorSequence(-1, 0), "");
  DoorState.AnsiMode = 0;
  EXPECT_EQ(AnsiColorSequence(14, 0), "");
}

TEST_F(DoorOutputTest, CodeWalkEdges) {
  DoorState.AnsiMode = 1;
  DoorPrint("");
  FlushOutput();
  EXPECT_EQ(fake.console, "");
  DoorPrint("end\x03");  // a code at the very end is dropped, no colour change
  FlushOutput();
  EXPECT_EQ(fake.console, "end");
  fake.console.clear();
  DoorPrint("\x03\x03X");  // the second byte 3 is the selector: default pair, then X
  FlushOutput();
  EXPECT_EQ(fake.console, "\x1b[0mX");
  // Stripping does not walk a doubled byte 3 as DoorPrint does: the X shown above is removed here.
  EXPECT_EQ(StripDoorCodes("\x03\x03X"), "");
  EXPECT_EQ(StripDoorCodes("a\x03"
                           "1b\x03"),
            "ab");
}

TEST_F(DoorOutputTest, WithoutAnsiOnlyTheCursorSequenceRemains) {
  OpenRemote();
  DoorState.AnsiMode = 0;
  // The literal is split because a hex escape runs on through following hex digits: "\x034" would
  // be read as one character.
  DoorPrint(
      "x\x03"
      "4y");
  DoorColor(14, 0);
  DoorClearScreen();
  DoorLocate(3, 7);
  FlushOutput();
  // The colour code and DoorColor leave nothing, clearing the screen becomes a form feed, and the
  // cursor sequence is sent all the same.
  EXPECT_EQ(fake.line->sent, "xy\x0c\x1b[3;7H");
  EXPECT_EQ(fake.console, fake.line->sent);
}

TEST_F(DoorOutputTest, ColorAndLocateAndNewLine) {
  OpenRemote();
  // AnsiColorSequence has a concealing sequence for this pair, but DoorColor writes nothing for
  // it, and the flush makes no empty send.
  DoorColor(0, 0);  // nothing at all
  FlushOutput();
  EXPECT_EQ(fake.line->sent, "");
  EXPECT_TRUE(fake.line->sendCalls.empty());
  DoorColor(7, 0);
  DoorColor(7, 0);  // no memory of the previous pair
  // Column 0 is passed on as it is, not raised to 1.
  DoorLocate(2, 0);
  DoorClearScreen();
  DoorNewLine();
  FlushOutput();
  EXPECT_EQ(fake.line->sent, "\x1b[0m\x1b[0m\x1b[2;0H\x1b[2J\r\n");
}

TEST_F(DoorOutputTest, LocalVisitSendsNothingButShowsEverything) {
  DoorState.AnsiMode = 1;
  DoorOpen();  // speed 0
  EXPECT_EQ(DoorState.LocalMode, -1);
  EXPECT_EQ(fake.openCalls, 0);
  DoorPrint(
      "\x03"
      "2hi");
  DoorLocate(1, 1);
  FlushOutput();
  EXPECT_EQ(fake.console, "\x1b[0;1;33;40mhi\x1b[1;1H");
  EXPECT_EQ(fake.line, nullptr);
}

TEST_F(DoorOutputTest, WhatIsShownUntilAWaitGoesOutInOneWritePerSide) {
  OpenRemote();
  DoorPrint(
      "You follow the path...\x03"
      "5and on");
  DoorLocate(3, 1);
  DoorNewLine();
  EXPECT_TRUE(fake.line->sendCalls.empty());
  EXPECT_TRUE(fake.console.empty());
  // The pause is the first wait, and so it is what sends the buffer. One entry of the full size in
  // sendCalls shows that the pieces were joined before sending.
  DoorPause(1);
  const std::string shown = "You follow the path...\x1b[0;32;40mand on\x1b[3;1H\r\n";
  EXPECT_EQ(fake.line->sent, shown);
  EXPECT_EQ(fake.line->sendCalls, (std::vector<size_t>{shown.size()}));
  EXPECT_EQ(fake.console, shown);
  EXPECT_EQ(fake.consoleTimes.size(), 1u);
}

TEST_F(DoorOutputTest, PartialWritesGoOnInOrder) {
  OpenRemote();
  // The line takes at most 3 bytes a call, so the sender must offer the rest again: 10, then 7, 4
  // and 1. Going on from the count taken neither repeats nor loses a byte.
  fake.line->maxChunk = 3;
  DoorPrint("0123456789");
  FlushOutput();
  EXPECT_EQ(fake.line->sent, "0123456789");
  EXPECT_EQ(fake.line->sendCalls, (std::vector<size_t>{10, 7, 4, 1}));
}

TEST_F(DoorOutputTest, CenterTextCountsVisibleCharactersOnly) {
  // The padding is half of 79 less the visible length, rounded down: 0 characters give 39 blanks,
  // 21 give 29, and 78 give none.
  EXPECT_EQ(CenterText(""), std::string(39, ' '));
  EXPECT_EQ(CenterText("(**CARRIER DROPPED**)"), std::string(29, ' ') + "(**CARRIER DROPPED**)");
  EXPECT_EQ(CenterText(std::string(78, 'x')), std::string(78, 'x'));
  EXPECT_EQ(CenterText(std::string(79, 'x')), std::string(79, 'x'));
  // The colour code's two bytes are not counted: "ab" is 2 visible characters, and half of 77
  // rounds down to 38.
  EXPECT_EQ(CenterText("\x03"
                       "6ab"),
            std::string(38, ' ') +
                "\x03"
                "6ab");
  EXPECT_EQ(CenterText(std::string(100, 'x')), std::string(100, 'x'));  // never negative
}

}  // namespace
}  // namespace kvarn::testing
