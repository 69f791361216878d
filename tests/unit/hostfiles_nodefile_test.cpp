/*
 * Checks how a node file's fourteen items end up in the globals NodeInfo and DoorState. Each row
 * starts from one valid item list, alters an item or a line end, writes the result as INFO.1 and
 * reads it back through ReadNodeFile. Both globals are reset before each row of the value test,
 * since they outlive a call. Malformed, short or missing files must end in RuntimeFailure instead
 * of values. The last two tests call StripColorCodes and NumericValue directly, without a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/state.h"
#include "fake/fixture.h"
#include "hostfiles/nodefile.h"
#include "hostfiles/programdir.h"

namespace kvarn::testing {
namespace {

// The fourteen lines a host writes for a remote caller.
std::vector<std::string> HostItems() {
  return {"3",       "3",     "unused", "unused", "15",       "`4Bob`2", "Robert",
          "Smith",   "1",     "38400",  "14400",  "INTERNAL", "unused",  "unused"};
}

// The line end follows the last item too, which is why the row for a missing final line end cuts
// two characters off the result.
std::string Lines(const std::vector<std::string>& items, const std::string& end = "\r\n") {
  std::string text;
  for (const auto& item : items) text += item + end;
  return text;
}

// The item number counts from 1, so 0 would index outside the list. The list is taken by value:
// the base stays intact and calls can be nested to change several items at once.
std::vector<std::string> With(std::vector<std::string> items, size_t item, const std::string& value) {
  items[item - 1] = value;
  return items;
}

// The defaults are what the unchanged HostItems() must give, so a row names only the fields its
// altered item affects.
struct Expected {
  int16_t PlayerIndex = 3;
  int16_t AnsiMode = 1;
  std::string MinutesLeft = "15";
  // 15 minutes are 900 seconds, added to the 36000 that rows without usable minutes end at.
  int32_t EndTime = 36000 + 900;
  std::string PlayerNameCoded = "`4Bob`2";
  std::string PlayerName = "Bob";
  std::string FirstName = "Robert";
  std::string LastName = "Smith";
  std::string PortText = "1";
  int16_t ComPort = 1;
  // Taken from item 11; the 38400 of item 10 must not show up here unless the items have shifted.
  int32_t ConnectSpeed = 14400;
  std::string CommType = "INTERNAL";
  // Stays 0 only for the exact upper-case word INTERNAL, after blanks around it are dropped;
  // "Internal" and "TELNET" both give 1.
  int16_t UseFossil = 0;
};

class NodeFileTest : public FakePlatformTest {
 protected:
  // A RuntimeFailure passes straight through to the caller, which the malformed-file test relies
  // on.
  void Read(const std::string& bytes) {
    WriteHostFile("INFO.1", bytes);
    ReadNodeFile(ProgramDir + "INFO.1");
  }
};

TEST_F(NodeFileTest, ReadsItemsIntoNodeInfoAndDoorState) {
  struct Case {
    const char* what;
    std::string bytes;
    Expected want;
  };
  auto expect = [](auto change) {
    Expected e;
    change(e);
    return e;
  };
  auto same = [](Expected&) {};
  const std::vector<Case> cases = {
      {"CR LF line ends", Lines(HostItems()), expect(same)},
      {"LF line ends", Lines(HostItems(), "\n"), expect(same)},
      {"no line end after the last item, Ctrl-Z mark", Lines(HostItems()).substr(0, Lines(HostItems()).size() - 2) + "\x1a",
       expect(same)},
      {"graphics 1 leaves ANSI off", Lines(With(HostItems(), 2, "1")), expect([](Expected& e) { e.AnsiMode = 0; })},
      {"graphics 2 sets ANSI", Lines(With(HostItems(), 2, "2")), expect(same)},
      {"INTERNAL with blanks around it", Lines(With(HostItems(), 12, " INTERNAL  ")), expect(same)},
      {"Internal in mixed case", Lines(With(HostItems(), 12, "Internal")),
       expect([](Expected& e) { e.CommType = "Internal", e.UseFossil = 1; })},
      {"another comm type", Lines(With(HostItems(), 12, "TELNET")),
       expect([](Expected& e) { e.CommType = "TELNET", e.UseFossil = 1; })},
      {"speed 0 is a local game", Lines(With(HostItems(), 11, "0")), expect([](Expected& e) { e.ConnectSpeed = 0; })},
      {"empty minutes item gives no time", Lines(With(HostItems(), 5, "")),
       expect([](Expected& e) { e.MinutesLeft = "", e.EndTime = 36000; })},
      // A stray line feed in a CR LF file is skipped wherever an item starts: no item moves.
      {"stray LF before a text, the name line and a number, CR LF file",
       Lines(With(With(With(HostItems(), 5, "\n15"), 6, "\n\n`4Bob`2"), 11, "\n 14400")),
       expect(same)},
      {"empty minutes item, LF file", Lines(With(HostItems(), 5, ""), "\n"),
       expect([](Expected& e) { e.MinutesLeft = "", e.EndTime = 36000; })},
      {"minutes with words after the number", Lines(With(HostItems(), 5, "  7 min")),
       expect([](Expected& e) { e.MinutesLeft = "7 min", e.EndTime = 36000 + 420; })},
      {"non-numeric minutes", Lines(With(HostItems(), 5, "lots")),
       expect([](Expected& e) { e.MinutesLeft = "lots", e.EndTime = 36000; })},
      {"name line kept whole, blanks and commas included", Lines(With(HostItems(), 6, "  Sir `0Bob, the ``Brave`")),
       expect([](Expected& e) {
         e.PlayerNameCoded = "  Sir `0Bob, the ``Brave`";
         // Each back quote takes the next character with it, even another back quote: "`0Bob"
         // becomes "Bob", "``Brave" becomes "Brave", and the lone one at the end simply goes.
         e.PlayerName = "  Sir Bob, the Brave";
       })},
      {"numbers with blanks around them", Lines(With(With(HostItems(), 1, "  3  "), 11, " 14400 ")), expect(same)},
      {"trailing blanks of a text item dropped", Lines(With(HostItems(), 8, "  Smith   ")), expect(same)},
      {"quoted first name keeps its comma", Lines(With(HostItems(), 7, "\"Smith, Bob\"  ")),
       expect([](Expected& e) { e.FirstName = "Smith, Bob"; })},
      {"port text that is not a number", Lines(With(HostItems(), 9, "COM1")),
       expect([](Expected& e) { e.PortText = "COM1", e.ComPort = 0; })},
      // The comma ends the first name: every later item moves up by one and the last line is
      // left unread.
      {"a comma in the first name shifts the later items", Lines(With(HostItems(), 7, "Bob,Jr")),
       expect([](Expected& e) {
         e.FirstName = "Bob";
         // What followed the comma is read as the last name, so "Smith" lands in the port text and
         // is no number. The slot for item 10 then takes "1", the speed takes 38400, and "14400"
         // becomes the comm type.
         e.LastName = "Jr";
         e.PortText = "Smith";
         e.ComPort = 0;
         e.ConnectSpeed = 38400;
         e.CommType = "14400";
         e.UseFossil = 1;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without both resets, a field that ReadNodeFile failed to set could still pass with the value
    // left by the row before.
    ResetNodeInfo();
    ResetDoorState();
    Read(c.bytes);
    EXPECT_EQ(NodeInfo.PlayerIndex, c.want.PlayerIndex);
    EXPECT_EQ(DoorState.AnsiMode, c.want.AnsiMode);
    EXPECT_EQ(NodeInfo.MinutesLeft, c.want.MinutesLeft);
    EXPECT_EQ(DoorState.EndTime, c.want.EndTime);
    EXPECT_EQ(NodeInfo.PlayerNameCoded, c.want.PlayerNameCoded);
    EXPECT_EQ(NodeInfo.PlayerName, c.want.PlayerName);
    EXPECT_EQ(NodeInfo.FirstName, c.want.FirstName);
    EXPECT_EQ(NodeInfo.LastName, c.want.LastName);
    EXPECT_EQ(NodeInfo.PortText, c.want.PortText);
    EXPECT_EQ(DoorState.ComPort, c.want.ComPort);
    EXPECT_EQ(NodeInfo.ConnectSpeed, c.want.ConnectSpeed);
    // The speed is kept in both globals and they must agree.
    EXPECT_EQ(DoorState.PortSpeed, c.want.ConnectSpeed);
    EXPECT_EQ(NodeInfo.CommType, c.want.CommType);
    EXPECT_EQ(DoorState.UseFossil, c.want.UseFossil);
    // These four do not depend on the file: no row changes them, not even the local game with
    // speed 0.
    EXPECT_EQ(DoorState.Parity, 0);
    EXPECT_EQ(DoorState.DataBits, 8);
    EXPECT_EQ(DoorState.FlowControl, 3);
    EXPECT_EQ(DoorState.IrqLine, 0);
  }
}

TEST_F(NodeFileTest, ShortOrMalformedFileIsARunTimeFailure) {
  // Dropping the last item matters although it is called unused: all fourteen must be present.
  std::vector<std::string> thirteen = HostItems();
  thirteen.pop_back();
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"13 items", Lines(thirteen)},
      {"empty file", ""},
      {"letters after the player index", Lines(With(HostItems(), 1, "3a"))},
      {"letters after the speed", Lines(With(HostItems(), 11, "14400 bps"))},
      {"no number at all", Lines(With(HostItems(), 2, "ANSI"))},
      {"empty number item", Lines(With(HostItems(), 1, ""))},
      {"player index beyond 16 bits", Lines(With(HostItems(), 1, "40000"))},
      {"characters after a quoted item", Lines(With(HostItems(), 7, "\"Bob\" Jr"))},
      {"minutes beyond 32 bits of seconds", Lines(With(HostItems(), 5, "99999999999"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Number items are strict, unlike the minutes: "3a" fails where "7 min" is accepted. 40000
    // fails because a 16-bit signed index ends at 32767. Only the throw is checked, so the globals
    // need no reset between rows.
    EXPECT_THROW(Read(c.bytes), RuntimeFailure);
  }
  // INFO.9 was not written, so a file that can't be found fails in the same way as a bad one.
  EXPECT_THROW(ReadNodeFile(ProgramDir + "INFO.9"), RuntimeFailure);
}

TEST_F(NodeFileTest, NodeFileIsFoundWithoutRegardToCase) {
  WriteHostFile("info.7", Lines(HostItems()));
  ReadNodeFile(ProgramDir + "INFO.7");
  EXPECT_EQ(NodeInfo.PlayerName, "Bob");
}

TEST(StripColorCodes, DropsEachBackQuoteWithTheCharacterAfterIt) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"`4Bob`2", "Bob"}, {"plain", "plain"}, {"end`", "end"}, {"a``b", "ab"}, {"``", ""}, {"`", ""},
  };
  for (const auto& c : cases) {
    // The starting ">" proves that the result is appended to the target and does not replace what
    // it holds.
    std::string target = ">";
    StripColorCodes(c.in, target);
    EXPECT_EQ(target, ">" + c.out) << c.in;
  }
}

// Reads the longest number at the start, after blanks or tabs, and ignores the rest. "1e" gives 1
// because an exponent without digits is not part of the number; text with no number at its start
// gives 0 and no failure.
TEST(NumericValue, NumberTheTextStartsWith) {
  const struct {
    std::string in;
    double out;
  } cases[] = {
      {"15", 15}, {"  42abc", 42}, {"-3", -3}, {"+7", 7}, {"2.5", 2.5}, {".5", 0.5}, {"1E2", 100},
      {"1e", 1},  {"", 0},         {"x1", 0},  {"-", 0},  {"\t 9", 9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(NumericValue(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kvarn::testing
